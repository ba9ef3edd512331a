#!/usr/bin/env bash
# Peak memory of quorvane-pilot-check reading a large sitemap index: 16 gzip sitemaps of 25,000
# addresses of about 2,000 characters each (400,000 pages, 800 MB of addresses), served from
# loopback. The pages themselves are on a port where nothing listens, so each check ends at once
# and the figure is the sitemap reading's and the address flow's. Before addresses flowed to the
# workers, the same index took 895 MB before the first page was checked.
# Usage: bench/run_sitemap_memory.sh BUILD_DIR [CHILDREN] [ADDRESSES_PER_CHILD]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
children=${2:-16}
per_child=${3:-25000}
checker="$build/src/check/cli/quorvane-pilot-check"
python=/usr/bin/python3
[[ -x "$checker" ]] || { echo "missing $checker (build the quorvane-pilot-check target)"; exit 1; }

work=$(mktemp -d)
server=
cleanup() {
  [[ -n "$server" ]] && kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

"$python" -m http.server 0 --bind 127.0.0.1 --directory "$work" >"$work/server.log" 2>&1 &
server=$!
for _ in $(seq 100); do
  port=$(grep -o 'port [0-9]*' "$work/server.log" | head -1 | cut -d' ' -f2 || true)
  [[ -n "$port" ]] && break
  sleep 0.1
done

"$python" - "$work" "$port" "$children" "$per_child" <<'PY'
import gzip, sys
work, port, children, per_child = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
with open(f"{work}/index.xml", "w") as index:
    index.write('<?xml version="1.0" encoding="UTF-8"?>\n'
                '<sitemapindex xmlns="http://www.sitemaps.org/schemas/sitemap/0.9">\n')
    for c in range(children):
        index.write(f"<sitemap><loc>http://127.0.0.1:{port}/child-{c}.xml.gz</loc></sitemap>\n")
        with gzip.open(f"{work}/child-{c}.xml.gz", "wt", compresslevel=9) as child:
            child.write('<?xml version="1.0" encoding="UTF-8"?>\n'
                        '<urlset xmlns="http://www.sitemaps.org/schemas/sitemap/0.9">\n')
            for a in range(per_child):
                # Port 9 (discard): nothing listens on loopback, the connection is refused.
                child.write(f"<url><loc>http://127.0.0.1:9/{c}/{a}/{'x' * 1980}</loc></url>\n")
            child.write("</urlset>\n")
    index.write("</sitemapindex>\n")
PY
size=$(du -b "$work/child-0.xml.gz" | cut -f1)
echo "index of $children sitemaps, $per_child addresses each (each sitemap $size bytes gzipped)"

"$python" - "$checker" "http://127.0.0.1:$port/index.xml" <<'PY'
import resource, subprocess, sys, time
start = time.perf_counter()
first = None
lines = 0
with subprocess.Popen([sys.argv[1], "--json", "--sitemap", sys.argv[2]],
                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL) as run:
    for line in run.stdout:
        if first is None:
            first = time.perf_counter() - start
        lines += 1
status = run.returncode
total = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
print(f"reports: {lines}, exit status {status}")
print(f"first report after {first:.2f} s, all after {total:.1f} s")
print(f"peak resident memory: {peak:.1f} MiB (before: 895 MB before the first page was checked)")
PY
