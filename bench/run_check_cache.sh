#!/usr/bin/env bash
# quorvane-pilot-check --cache over the saved real pages of ../shared/corpus (93 pages), each page's
# og:image pointed at a 1200x630 PNG of its own and og:url at the copy itself, served from loopback
# by a server that sends ETag and Last-Modified and answers conditional requests with 304. The
# checker runs once without a cache, then twice on one new cache file; reported: each run's wall time, the bytes the server
# wrote (headers included) and its 304 answers, and whether the reports agree (elapsed_ms aside).
# Aim: the second run downloads under 5 % of the first's bytes, with the same reports.
# Usage: bench/run_check_cache.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
corpus="$here/../../shared/corpus"
checker="$build/src/check/cli/quorvane-pilot-check"
python=/usr/bin/python3
[[ -x "$checker" ]] || { echo "missing $checker (build the quorvane-pilot-check target)"; exit 1; }
[[ -d "$corpus" ]] || { echo "skipped: $corpus is missing"; exit 0; }

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost

mkdir "$work/site"
"$python" "$here/cache/serve_validated.py" "$work/site" >"$work/port" &
pids+=($!)
for _ in $(seq 100); do [[ -s "$work/port" ]] && break; sleep 0.1; done
port=$(cat "$work/port")
base="http://127.0.0.1:$port"

# The pages, with og:image and og:url made local, and one image per page (a PNG with some texture,
# so that it weighs what a photo of that size might).
"$python" - "$corpus" "$work/site" "$base" >"$work/urls" <<'PY'
import os, re, struct, sys, zlib
source, folder, base = sys.argv[1], sys.argv[2], sys.argv[3]

def png(width, height, seed):
    rows = bytearray()
    state = seed * 2654435761 % 2**32
    for y in range(height):
        rows.append(0)
        line = bytearray()
        for x in range(0, width, 8):
            state = (state * 1103515245 + 12345) % 2**31
            line += bytes((state >> 8 & 255, (x + y + seed) & 255, (y * 3) & 255)) * 8
        rows += line[: width * 3]
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b""))

meta = re.compile(rb"""<meta\b[^>]*\bproperty\s*=\s*["']?og:(image|url)["'\s>][^>]*>""", re.I)
content = re.compile(rb"""\bcontent\s*=\s*("[^"]*"|'[^']*'|[^\s>]+)""", re.I)
names = sorted(n for n in os.listdir(source) if n.endswith(".html"))
for n, name in enumerate(names):
    image = "image-%03d.png" % n
    def local(m):
        target = image if m.group(1).lower() == b"image" else name
        return content.sub(b'content="' + ("%s/%s" % (base, target)).encode() + b'"', m.group(0), 1)
    data = meta.sub(local, open(os.path.join(source, name), "rb").read())
    open(os.path.join(folder, name), "wb").write(data)
    if b"/" + image.encode() in data:
        open(os.path.join(folder, image), "wb").write(png(1200, 630, n))
    print("%s/%s" % (base, name))
PY

served() { curl -s "$base/__bytes"; }

run() {  # run OUT [OPTIONS...]: one checker run; prints its seconds
  local out=$1; shift
  "$python" - "$out" "$checker" --json --no-progress "$@" --input "$work/urls" <<'PY'
import subprocess, sys, time
start = time.perf_counter()
with open(sys.argv[1], "wb") as f:
    subprocess.run(sys.argv[2:], stdout=f, check=False)
print("%.2f" % (time.perf_counter() - start))
PY
}

same() {  # same A B: do two JSON reports agree, elapsed_ms aside?
  "$python" - "$1" "$2" <<'PY'
import json, sys
def load(path):
    out = []
    for line in open(path):
        r = json.loads(line); r.pop("elapsed_ms"); out.append(r)
    return out
a, b = load(sys.argv[1]), load(sys.argv[2])
print("%d of %d reports identical" % (sum(x == y for x, y in zip(a, b)), len(a)) if len(a) == len(b)
      else "different numbers of reports: %d and %d" % (len(a), len(b)))
PY
}

read -r bx rx nx < <(served)
t0=$(run "$work/plain.jsonl")
read -r b0 r0 n0 < <(served)
t1=$(run "$work/first.jsonl" --cache "$work/cache.sqlite")
read -r b1 r1 n1 < <(served)
t2=$(run "$work/second.jsonl" --cache "$work/cache.sqlite")
read -r b2 r2 n2 < <(served)
pages=$(wc -l <"$work/urls")
images=$(ls "$work/site" | grep -c '^image-' || true)
cache_size=$(stat -c %s "$work/cache.sqlite")
echo "$pages corpus pages, $images with a 1200x630 PNG og:image, served with ETag/Last-Modified (-j 8):"
printf '  without --cache           %6.2f s  %10d bytes  %4d requests\n' "$t0" $((b0 - bx)) $((r0 - rx))
printf '  first run (empty cache)   %6.2f s  %10d bytes  %4d requests  %3d answered 304\n' \
  "$t1" $((b1 - b0)) $((r1 - r0)) $((n1 - n0))
printf '  second run                %6.2f s  %10d bytes  %4d requests  %3d answered 304\n' \
  "$t2" $((b2 - b1)) $((r2 - r1)) $((n2 - n1))
"$python" -c "print('  second/first bytes        %8.4f   (aim < 0.05)' % ($((b2 - b1)) / $((b1 - b0))))"
echo "  cache file: $cache_size bytes; $(same "$work/first.jsonl" "$work/second.jsonl")"
