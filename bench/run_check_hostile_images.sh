#!/usr/bin/env bash
# The checker at -j 8 over pages whose og:images are hostile but valid: tiny files declaring huge
# canvases (a GIF screen of 65535 x 762, an animated WebP canvas of 16383 x 3051) and extreme
# shapes (50,000,000 x 1 and 65535 x 762 TIFFs, a 50-megapixel JPEG), each page with an image of
# its own. Reports the checker's peak resident memory with and without --card; aim: under 1 GiB.
# Every decode over the small-image size waits for its share of the process's decode budget, so
# eight of them never run at once. Usage: run_check_hostile_images.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3
tmp=$(mktemp -d)
server=""
trap '[[ -n "$server" ]] && kill "$server" 2>/dev/null; rm -rf "$tmp"' EXIT

if ! "$python" -c 'import PIL' 2>/dev/null; then
  echo "skipped: needs python3-pil (scripts/deps.sh bench)"
  exit 0
fi
mkdir -p "$tmp/site"
"$python" "$here/pil_shapes.py" make "$tmp/site"

# A server on a port the OS picks, telling the port through a file.
"$python" - "$tmp/site" "$tmp/port" <<'PY' &
import functools, http.server, sys
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
handler = functools.partial(Quiet, directory=sys.argv[1])
httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
open(sys.argv[2], "w").write(str(httpd.server_address[1]))
httpd.serve_forever()
PY
server=$!
for _ in $(seq 100); do [[ -s "$tmp/port" ]] && break; sleep 0.1; done
port=$(cat "$tmp/port")

files=(screen_65535_x_762.gif canvas_16383_x_3051.webp wide_50M_x_1.tif banner_65535_x_762.tif
  photo_50MP.jpg)
: >"$tmp/urls.txt"
for n in $(seq 1 16); do
  file=${files[$(((n - 1) % ${#files[@]}))]}
  copy="image-$n.${file##*.}"
  cp "$tmp/site/$file" "$tmp/site/$copy"
  printf '<meta property="og:title" content="Page %d"><meta property="og:image" content="http://127.0.0.1:%s/%s">\n' \
    "$n" "$port" "$copy" >"$tmp/site/page-$n.html"
  echo "http://127.0.0.1:$port/page-$n.html" >>"$tmp/urls.txt"
done

for mode in "" "--card $tmp/cards/"; do
  # shellcheck disable=SC2086
  /usr/bin/time -f "%M %e %U %S" -o "$tmp/time" "$build/src/check/cli/quorvane-pilot-check" -j 8 --json $mode \
    --input "$tmp/urls.txt" >"$tmp/out.jsonl" || true
  # The last line: time puts "Command exited with non-zero status 1" (warnings found) before it.
  read -r peak_kb wall user sys < <(tail -n 1 "$tmp/time")
  label=metadata
  [[ -n "$mode" ]] && label="with --card"
  loaded=$(grep -c '"state":"loaded"' "$tmp/out.jsonl" || true)
  awk -v mode="$label" -v loaded="$loaded" -v kb="$peak_kb" -v wall="$wall" \
    -v cpu="$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')" 'BEGIN {
    printf "%-12s 16 pages, %2d images loaded: peak %7.1f MiB (aim < 1024), %5.2f s wall, %5.2f s CPU\n",
           mode, loaded, kb / 1024, wall, cpu }'
done
