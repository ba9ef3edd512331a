#!/usr/bin/env bash
# Makes the README's screenshots from the real program under Xvfb: a local demo site on
# 127.0.0.1, a few saved links, a preview, some post text, then the light theme.
# Usage: screenshots.sh BUILD_DIR  (writes docs/screenshots/main-dark.png and main-light.png)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
binary=$(readlink -f "${1:-build}/quorvane-pilot")
out="$root/docs/screenshots"
mkdir -p "$out"
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
cd "$work"
mkdir site

/usr/bin/python3 - > port.txt <<'PY' &
import functools, http.server, socketserver, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory="site")
handler.log_message = lambda *a: None
with socketserver.TCPServer(("127.0.0.1", 0), handler) as httpd:
    print(httpd.server_address[1], flush=True)
    httpd.serve_forever()
PY
for _ in $(seq 50); do [[ -s port.txt ]] && break; sleep 0.1; done
port=$(cat port.txt)
base="http://127.0.0.1:$port"

convert -size 1200x628 gradient:'#0f2027'-'#2c5364' \
  -fill '#ffd700' -draw 'circle 980,150 1040,150' \
  -fill white -font Liberation-Sans-Bold -pointsize 84 -gravity center -annotate +0-20 'Field Notes' \
  -font Liberation-Sans -pointsize 40 -annotate +0+70 'shipping desktop software in 2026' \
  site/hero.png
cat > site/index.html <<HTML
<!doctype html><html><head><title>Field Notes</title>
<meta property="og:title" content="Ten things we learned shipping a desktop app this year">
<meta property="og:description" content="From high-density screens to hostile web pages: what it took to make a small Linux tool feel finished, and what we would do again.">
<meta property="og:image" content="$base/hero.png">
<meta property="og:url" content="https://fieldnotes.example/ten-things">
</head><body>Field Notes</body></html>
HTML
cat > config.json <<JSON
{"links": [
  {"name": "Field Notes: ten things", "url": "$base/index.html"},
  {"name": "Product page", "url": "$base/product"},
  {"name": "Release notes 1.0", "url": "$base/releases"},
  {"name": "Support centre", "url": "$base/support"}
]}
JSON

cat > inner.sh <<'INNER'
#!/usr/bin/env bash
set -euo pipefail
binary=$1
out=$2
unset QT_QPA_PLATFORM
"$binary" &
pid=$!
wid=$(timeout 30 xdotool search --sync --onlyvisible --name '^Quorvane Pilot 1\.0$' | head -n 1)
sleep 1
xdotool mousemove --window "$wid" 60 43 click 1   # first row: the Field Notes page
sleep 2
xdotool mousemove --window "$wid" 500 80 click 1  # the post text box
xdotool type --delay 5 'New on the blog: ten lessons from a year of shipping.'
xdotool key Return
xdotool type --delay 5 'Which one surprised you?'
xdotool mousemove --window "$wid" 970 760          # pointer out of the way
sleep 0.5
import -window "$wid" "$out/main-dark.png"
xdotool mousemove --window "$wid" 705 636 click 1  # "Toggle Theme"
xdotool mousemove --window "$wid" 970 760
sleep 0.5
import -window "$wid" "$out/main-light.png"
kill "$pid"
INNER
chmod +x inner.sh
xvfb-run -a -s "-screen 0 1000x770x24" ./inner.sh "$binary" "$out"
echo "wrote $out/main-dark.png and $out/main-light.png"
