#!/usr/bin/env bash
# Makes the README's screenshot of the checker's HTML report: a small demo site on 127.0.0.1
# (pages with a good, a small, a badly shaped and no image, and a missing page) checked with
# --report, then the report drawn by headless Chromium.
# Usage: report_screenshot.sh BUILD_DIR  (writes docs/screenshots/check-report.png)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
checker=$(readlink -f "${1:-build}/src/check/cli/quorvane-pilot-check")
out="$root/docs/screenshots"
mkdir -p "$out"
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
cd "$work"
mkdir site

/usr/bin/python3 - > port.txt <<'PY' &
import functools, http.server, socketserver
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory="site")
handler.log_message = lambda *a: None
with socketserver.TCPServer(("127.0.0.1", 0), handler) as httpd:
    print(httpd.server_address[1], flush=True)
    httpd.serve_forever()
PY
for _ in $(seq 50); do [[ -s port.txt ]] && break; sleep 0.1; done
base="http://127.0.0.1:$(cat port.txt)"

convert -size 1200x628 gradient:'#0f2027'-'#2c5364' \
  -fill '#ffd700' -draw 'circle 980,150 1040,150' \
  -fill white -font Liberation-Sans-Bold -pointsize 84 -gravity center -annotate +0-20 'Field Notes' \
  -font Liberation-Sans -pointsize 40 -annotate +0+70 'shipping desktop software in 2026' \
  site/hero.png
convert -size 400x400 gradient:'#614385'-'#516395' -fill white -font Liberation-Sans-Bold \
  -pointsize 60 -gravity center -annotate +0+0 'Kettle' site/square.png
page() {  # file title description image [extra]
  local description="" image=""
  [[ -n $3 ]] && description="<meta property=\"og:description\" content=\"$3\">"
  [[ -n $4 ]] && image="<meta property=\"og:image\" content=\"$4\">"
  cat > "site/$1" <<HTML
<!doctype html><html><head><title>$2</title>
<meta property="og:title" content="$2">
<meta property="og:type" content="article">
$description
$image
$5
</head><body>$2</body></html>
HTML
}
page ten-things.html "Ten things we learned shipping a desktop app this year" \
  "From high-density screens to hostile web pages: what it took to make a small Linux tool feel finished." \
  "$base/hero.png" '<meta property="og:image:width" content="1200"><meta property="og:image:height" content="628">'
page kettle.html "The Kettle, in brushed steel" "Boils a litre in ninety seconds." "$base/square.png" ""
page about.html "About us" "" "" ""
cat > urls.txt <<URLS
$base/ten-things.html
$base/kettle.html
$base/about.html
$base/old-post.html
URLS
status=0
"$checker" --input urls.txt --report "$work/report.html" --no-progress >/dev/null || status=$?
[[ $status -le 2 ]] || { echo "checker failed with $status"; exit 1; }
chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync \
  --user-data-dir="$work/profile" --hide-scrollbars --window-size=1280,1400 \
  --screenshot="$out/check-report.png" "file://$work/report.html" 2>/dev/null
echo "wrote $out/check-report.png"
