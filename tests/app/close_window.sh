# Sourced by the Xvfb tests: close_window WINDOW_ID PID asks the window to close the way a window
# manager's close button does (WM_DELETE_WINDOW), once, and fails unless the program has ended
# within 3 s. wm_close makes a round trip to the server before it disconnects, so the request is
# delivered; a program that does not end at once is wrong, not slow.
close_window() {
  local wid=$1 pid=$2
  "$wm_close" "$wid" || return 1
  for _ in $(seq 60); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.05
  done
  echo "still running 3 s after the close request" >&2
  kill -9 "$pid"
  return 1
}
