# Sourced by the Xvfb tests: close_window WINDOW_ID PID asks the window to close the way a window
# manager's close button does (WM_DELETE_WINDOW) and waits for the program to end.
#
# On a loaded machine the program can take seconds to answer a close request sent right after its
# window appeared, and now and then one request goes unanswered while a later one is answered. A
# user would press the close button again; so does this helper, every 1.5 s, for up to 60 s, and
# says so. Only a program that never ends fails.
close_window() {
  local wid=$1 pid=$2
  "$wm_close" "$wid"
  for i in $(seq 1200); do
    kill -0 "$pid" 2>/dev/null || return 0
    if (( i % 30 == 0 )); then
      echo "no reaction after $((i / 20)) s: asking the window to close again" >&2
      "$wm_close" "$wid"
    fi
    sleep 0.05
  done
  echo "still running 60 s after the close request" >&2
  kill -9 "$pid"
  return 1
}
