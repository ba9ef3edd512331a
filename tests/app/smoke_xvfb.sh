#!/usr/bin/env bash
# Starts the real program in a fresh X server, waits for its window, checks the size, asks the
# window to close the way a window manager does, and expects exit status 0.
set -euo pipefail
binary=$(readlink -f "$1")
wm_close=$(readlink -f "$2")
helpers=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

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
geometry=$(xdotool getwindowgeometry "$wid" | sed -n 's/.*Geometry: //p')
echo "window $wid geometry $geometry"
if [[ "$geometry" != "980x750" ]]; then
  echo "unexpected size $geometry" >&2
  kill "$pid"
  exit 1
fi
# WM_DELETE_WINDOW, as a window manager's close button sends it.
close_window "$wid" "$pid" || exit 1
set +e
wait "$pid"
status=$?
echo "exit status $status"
exit "$status"
INNER
chmod +x inner.sh
xvfb-run -a -s "-screen 0 1280x1024x24" ./inner.sh "$binary" "$wm_close" "$helpers"
