#!/usr/bin/env bash
# quorvane-pilot-check on 200 local pages in one call (no --card) against a Node script doing the
# same work with open-graph-scraper 6.12.0, one page after another, in two rounds: pages alone
# (no og:image), then pages whose og:image is fetched too (the checker decodes it fully, as the
# window does; the peer reads only the PNG header for the size). Both talk to the same Python
# server on 127.0.0.1. Prints the best of three wall-clock runs of each and their ratio.
# Usage: bench/run_check_vs_ogs.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
checker="$build/src/check/cli/quorvane-pilot-check"
python=/usr/bin/python3
pages=200
[[ -x "$checker" ]] || { echo "missing $checker (build the quorvane-pilot-check target)"; exit 1; }
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "skipped: needs node and npm for the open-graph-scraper peer"
  exit 0
fi

# The peer is installed here and now, never by the build or the tests.
(cd "$here/ogs" && npm install --no-audit --no-fund --no-package-lock --silent)

work=$(mktemp -d)
server_pid=""
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/site"
# Loopback only: no proxy may stand between the clients and the server.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost

"$python" "$here/ogs/serve.py" "$work/site" >"$work/port" &
server_pid=$!
for _ in $(seq 50); do [[ -s "$work/port" ]] && break; sleep 0.1; done
port=$(cat "$work/port")
base="http://127.0.0.1:$port"

# 200 pages of about 20 KB with a full OpenGraph record and one shared 1200 x 630 PNG, and the
# same 200 without og:image.
"$python" - "$work/site" "$base" "$pages" "$work/urls-image" "$work/urls-page" <<'PY'
import os, struct, sys, zlib
site, base, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
with_image, page_only = open(sys.argv[4], "w"), open(sys.argv[5], "w")
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
width, height = 1200, 630
raw = b"".join(b"\0" + bytes(v for x in range(width) for v in (x % 256, y % 256, 90)) for y in range(height))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b"")
open(os.path.join(site, "card.png"), "wb").write(png)
text = ("<p>Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor "
        "incididunt ut labore et dolore magna aliqua.</p>\n") * 150
page = ("<!doctype html><html><head><meta charset=\"utf-8\"><title>Page %d</title>"
        "<meta property=\"og:title\" content=\"Benchmark page %d\">"
        "<meta property=\"og:description\" content=\"Page %d of the check benchmark\">%s"
        "<meta property=\"og:url\" content=\"%s\"></head><body>%s</body></html>")
image = "<meta property=\"og:image\" content=\"%s/card.png\">" % base
for i in range(count):
    for name, extra, listing in (("page-%03d.html", image, with_image),
                                 ("bare-%03d.html", "", page_only)):
        url = "%s/%s" % (base, name % i)
        open(os.path.join(site, name % i), "w").write(page % (i, i, i, extra, url, text))
        print(url, file=listing)
PY

# Best of three wall-clock runs of a command; its output of the last run is kept.
best_of_three() {  # best_of_three OUT_FILE COMMAND...
  local out=$1; shift
  "$python" - "$out" "$@" <<'PY'
import subprocess, sys, time
out, cmd = sys.argv[1], sys.argv[2:]
best = None
for _ in range(3):
    start = time.perf_counter()
    with open(out, "wb") as f:
        subprocess.run(cmd, stdout=f, check=False)
    elapsed = time.perf_counter() - start
    best = elapsed if best is None else min(best, elapsed)
print("%.3f" % best)
PY
}

compare() {  # compare LABEL URL_FILE
  local urls
  mapfile -t urls <"$2"
  local ours peer
  ours=$(best_of_three "$work/ours.jsonl" "$checker" --json "${urls[@]}")
  peer=$(best_of_three "$work/peer.jsonl" node "$here/ogs/check.mjs" "$2")
  "$python" - "$work/ours.jsonl" "$work/peer.jsonl" "$ours" "$peer" "$1" <<'PY'
import json, sys
ours = [json.loads(l) for l in open(sys.argv[1])]
peer = [json.loads(l) for l in open(sys.argv[2])]
ours_s, peer_s, label = float(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
def agree(a, b):
    return (a["title"] == b.get("title") and a["image"] == b.get("image")
            and a["image_status"]["width"] == b.get("image_status", {}).get("width"))
same = sum(1 for a, b in zip(ours, peer) if agree(a, b))
pages = len(ours)
print("%d local pages, %s; best of 3 wall-clock runs of one process each:" % (pages, label))
print("  quorvane-pilot-check --json    %7.3f s  (%6.1f pages/s)" % (ours_s, pages / ours_s))
print("  open-graph-scraper 6.12.0      %7.3f s  (%6.1f pages/s)" % (peer_s, pages / peer_s))
print("  time ratio peer/ours           %7.2f" % (peer_s / ours_s))
print("  records that agree (title, image, image width): %d of %d" % (same, pages))
PY
}

compare "page only (no og:image)" "$work/urls-page"
compare "page and its 1200x630 og:image" "$work/urls-image"
