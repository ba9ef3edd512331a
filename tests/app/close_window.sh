# Sourced by the Xvfb tests: close_window WINDOW_ID PID asks the window to close the way a window
# manager's close button does and waits up to 10 s for the program to end.
#
# Now and then (about one run in four here) the program never sees the first WM_DELETE_WINDOW
# sent to a freshly mapped window: Qt 6.4's X11 plugin does not hand it to the application at all,
# while a second one always arrives. A user would press the close button again; so does this
# helper, once, after 2 s, and says so.
close_window() {
  local wid=$1 pid=$2
  "$wm_close" "$wid"
  for i in $(seq 200); do
    kill -0 "$pid" 2>/dev/null || return 0
    if [[ $i -eq 40 ]]; then
      echo "no reaction after 2 s: asking the window to close once more" >&2
      "$wm_close" "$wid"
    fi
    sleep 0.05
  done
  echo "still running 10 s after the close request" >&2
  kill -9 "$pid"
  return 1
}
