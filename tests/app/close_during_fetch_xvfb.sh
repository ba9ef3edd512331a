#!/usr/bin/env bash
# Closing the window while a page is loading ends the program at once with status 0: it does
# not wait for the server (which here never answers) or for any time-out.
set -euo pipefail
binary=$(readlink -f "$1")
wm_close=$(readlink -f "$2")
helpers=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
cd "$work"

# A server that reads the request, says so in the file "requested", and then answers nothing for a
# minute.
cat > silent_server.py <<'PY'
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(8)
print(s.getsockname()[1], flush=True)
conns = []
end = time.time() + 60
s.settimeout(1)
while time.time() < end:
    try:
        c, _ = s.accept()
    except socket.timeout:
        continue
    conns.append(c)
    c.settimeout(10)
    request = b""
    while b"\r\n\r\n" not in request:
        chunk = c.recv(4096)
        if not chunk:
            break
        request += chunk
    if b"\r\n\r\n" in request:
        with open("requested", "a") as f:
            f.write(request.split(b"\r\n", 1)[0].decode("latin-1") + "\n")
PY
/usr/bin/python3 silent_server.py > port.txt &
for _ in $(seq 50); do [[ -s port.txt ]] && break; sleep 0.1; done
port=$(cat port.txt)
printf '{"links": [{"name": "slow", "url": "http://127.0.0.1:%s/"}]}' "$port" > config.json

cat > inner.sh <<'INNER'
#!/usr/bin/env bash
set -euo pipefail
binary=$1
wm_close=$2
source "$3/close_window.sh"
unset QT_QPA_PLATFORM
"$binary" &
pid=$!
wid=$(timeout 30 xdotool search --sync --onlyvisible --name '^Quorvane Pilot 1\.0$' | head -n 1)
sleep 0.5
# Press on the first row: the fetch starts and hangs on the silent server. Close only once the
# server holds the request, so that the close really lands during the fetch.
xdotool mousemove --window "$wid" 60 48 click 1
for _ in $(seq 300); do [[ -s requested ]] && break; sleep 0.1; done
if [[ ! -s requested ]]; then
  echo "the page was never requested: the click did not start a fetch" >&2
  kill "$pid"
  exit 1
fi
echo "server received: $(head -n 1 requested)"
start=$(date +%s.%N)
close_window "$wid" "$pid" || exit 1
set +e
wait "$pid"
status=$?
end=$(date +%s.%N)
echo "exit status $status after $(python3 -c "print(round($end - $start, 2))") s"
exit "$status"
INNER
chmod +x inner.sh
xvfb-run -a -s "-screen 0 1280x1024x24" ./inner.sh "$binary" "$wm_close" "$helpers"
