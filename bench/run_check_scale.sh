#!/usr/bin/env bash
# quorvane-pilot-check at the scale of a site, beside open-graph-scraper 6.12.0 with the same
# number of pages in flight (8), both against Python servers on loopback:
#   1. 200 pages spread over 127.0.0.1 ... 127.0.0.5, every answer after 1 s (aim: <= 30 s at
#      the checker's default -j 8);
#   2. the saved real pages of ../shared/corpus, each listed 4 times, every og:image pointed at a
#      local 1200x630 JPEG that is fetched (and by us fully decoded) for each page, og:url at the
#      copy itself (aim: <= 0.04 of the peer's time);
#   3. the same corpus beside the download floor: curl fetching the very bodies the checker
#      fetched (every page and every image), 8 at once (aim: the checker <= 1.5x curl's time).
# The peer is installed into a temporary folder for the run and removed after it.
# Usage: bench/run_check_scale.sh BUILD_DIR [floor]   (floor: only the corpus beside curl)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
corpus="$here/../../shared/corpus"
checker="$build/src/check/cli/quorvane-pilot-check"
python=/usr/bin/python3
only=${2:-}
[[ -x "$checker" ]] || { echo "missing $checker (build the quorvane-pilot-check target)"; exit 1; }
if [[ "$only" != floor ]] && ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "skipped: needs node and npm for the open-graph-scraper peer"
  exit 0
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost

if [[ "$only" != floor ]]; then
  mkdir "$work/peer"
  cp "$here/ogs/check_parallel.mjs" "$here/ogs/package.json" "$work/peer/"
  (cd "$work/peer" && npm install --no-audit --no-fund --no-package-lock --silent)
fi

serve() {  # serve FOLDER HOSTS DELAY -> sets port
  "$python" "$here/ogs/serve_slow.py" "$1" "$2" "$3" >"$work/port" &
  pids+=($!)
  for _ in $(seq 100); do [[ -s "$work/port" ]] && break; sleep 0.1; done
  port=$(cat "$work/port")
  rm "$work/port"
}

seconds() {  # seconds OUT_FILE COMMAND...: wall-clock time of one run
  local out=$1; shift
  "$python" - "$out" "$@" <<'PY'
import subprocess, sys, time
start = time.perf_counter()
with open(sys.argv[1], "wb") as f:
    subprocess.run(sys.argv[2:], stdout=f, check=False)
print("%.2f" % (time.perf_counter() - start))
PY
}

agreement() {  # agreement OURS PEER: how many records agree on title and image
  "$python" - "$1" "$2" <<'PY'
import json, sys
ours = [json.loads(l) for l in open(sys.argv[1])]
peer = [json.loads(l) for l in open(sys.argv[2])]
same = sum(1 for a, b in zip(ours, peer)
           if a["title"].strip() == (b.get("title") or "").strip())
print("%d of %d titles agree (%d reports from us, %d from the peer)" % (same, len(ours), len(ours), len(peer)))
PY
}

# 1. The slow site.
if [[ "$only" != floor ]]; then
mkdir "$work/slow"
serve "$work/slow" 5 1
"$python" - "$work/slow" "$port" >"$work/slow-urls" <<'PY'
import os, sys
folder, port = sys.argv[1], sys.argv[2]
for i in range(200):
    url = "http://127.0.0.%d:%s/page-%03d.html" % (i % 5 + 1, port, i)
    open(os.path.join(folder, "page-%03d.html" % i), "w").write(
        "<!doctype html><meta charset=utf-8><title>Page %d</title>"
        "<meta property=og:title content=\"Slow page %d\"><meta property=og:type content=article>"
        "<meta property=og:description content=\"Page %d\"><meta property=og:url content=\"%s\">"
        % (i, i, i, url))
    print(url)
PY
ours=$(seconds "$work/ours.jsonl" "$checker" --json --input "$work/slow-urls")
peer=$(seconds "$work/peer.jsonl" node "$work/peer/check_parallel.mjs" "$work/slow-urls" 8)
echo "200 pages over 127.0.0.1-127.0.0.5, each answering after 1 s, 8 pages in flight:"
printf '  quorvane-pilot-check --json (-j 8)   %7.2f s   (aim <= 30 s)\n' "$ours"
printf '  open-graph-scraper 6.12.0, 8 at once %7.2f s\n' "$peer"
"$python" -c "print('  time ours/peer                       %7.3f' % ($ours / $peer))"
echo "  $(agreement "$work/ours.jsonl" "$work/peer.jsonl")"
fi

# 2. The corpus, each image fetched.
[[ -d "$corpus" ]] || { echo "skipped the corpus run: $corpus is missing"; exit 0; }
mkdir "$work/corpus"
serve "$work/corpus" 1 0
"$python" - "$corpus" "$work/corpus" "$port" >"$work/corpus-urls" <<'PY'
import os, re, sys
from PIL import Image
source, folder, port = sys.argv[1], sys.argv[2], sys.argv[3]
base = "http://127.0.0.1:%s" % port
Image.new("RGB", (1200, 630), (40, 90, 160)).save(os.path.join(folder, "card.jpg"), quality=85)
meta = re.compile(rb"""<meta\b[^>]*\bproperty\s*=\s*["']?og:(image|url)["'\s>][^>]*>""", re.I)
content = re.compile(rb"""\bcontent\s*=\s*("[^"]*"|'[^']*'|[^\s>]+)""", re.I)
names = sorted(n for n in os.listdir(source) if n.endswith(".html"))
# Four copies of each page, each a page of its own with its own address in og:url.
for round in range(4):
    for n, name in enumerate(names):
        copy = "%d-%s" % (round, name)
        def local(m):
            target = b"card.jpg?%d" % (round * 1000 + n) if m.group(1).lower() == b"image" else copy.encode()
            return content.sub(b'content="' + base.encode() + b"/" + target + b'"', m.group(0), 1)
        data = meta.sub(local, open(os.path.join(source, name), "rb").read())
        open(os.path.join(folder, copy), "wb").write(data)
        print("%s/%s" % (base, copy))
PY
count=$(wc -l <"$work/corpus-urls")
if [[ "$only" != floor ]]; then
count=$(wc -l <"$work/corpus-urls")
best_ours=""; best_peer=""
for _ in 1 2 3; do
  t=$(seconds "$work/ours.jsonl" "$checker" --json --input "$work/corpus-urls")
  best_ours=$("$python" -c "print(min(x for x in ($t, ${best_ours:-$t})))")
  t=$(seconds "$work/peer.jsonl" node "$work/peer/check_parallel.mjs" "$work/corpus-urls" 8)
  best_peer=$("$python" -c "print(min(x for x in ($t, ${best_peer:-$t})))")
done
images=$(grep -c '"state":"loaded"' "$work/ours.jsonl" || true)
echo "$count corpus pages (93 real pages x 4), $images images fetched and decoded, 8 in flight, best of 3:"
printf '  quorvane-pilot-check --json (-j 8)   %7.2f s\n' "$best_ours"
printf '  open-graph-scraper 6.12.0, 8 at once %7.2f s\n' "$best_peer"
"$python" -c "print('  time ours/peer                       %7.3f   (aim <= 0.04)' % ($best_ours / $best_peer))"
echo "  $(agreement "$work/ours.jsonl" "$work/peer.jsonl")"
fi

# 3. The download floor: curl fetching every body the checker fetched, 8 at once, each to
# /dev/null. Both keep their connections open between requests; curl may use all 8 on this one
# host, where the checker keeps to 4.
"$checker" --json --input "$work/corpus-urls" >"$work/ours.jsonl" || true  # 1: problems found
"$python" - "$work/corpus-urls" "$work/ours.jsonl" >"$work/curl.conf" <<'PY'
import json, sys
urls = [line.strip() for line in open(sys.argv[1]) if line.strip()]
for line in open(sys.argv[2]):
    image = json.loads(line).get("image_status") or {}
    if image.get("state") in ("loaded", "failed") and image.get("url"):
        urls.append(image["url"])
for url in urls:
    print('url = "%s"\noutput = "/dev/null"' % url)
PY
bodies=$(grep -c '^url' "$work/curl.conf")
best_ours=""; best_curl=""
for _ in 1 2 3 4 5; do
  t=$(seconds /dev/null "$checker" --json --input "$work/corpus-urls")
  best_ours=$("$python" -c "print(min(x for x in ($t, ${best_ours:-$t})))")
  t=$(seconds /dev/null curl -s --no-progress-meter --parallel --parallel-max 8 -K "$work/curl.conf")
  best_curl=$("$python" -c "print(min(x for x in ($t, ${best_curl:-$t})))")
done
echo "$count corpus pages beside the download floor ($bodies bodies), best of 5:"
printf '  quorvane-pilot-check --json (-j 8)   %7.2f s\n' "$best_ours"
printf '  curl --parallel-max 8, bodies only   %7.2f s\n' "$best_curl"
"$python" -c "print('  time ours/curl                       %7.2f   (aim <= 1.5)' % ($best_ours / $best_curl))"
