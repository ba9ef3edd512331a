#!/usr/bin/env bash
# The checker's HTML report at the size of a site (5,000 pages with a card each): its size, and
# how long headless Chromium takes to draw its first screen, beside the same browser drawing an
# empty page. Best of 3.
# Usage: bench/run_report.sh BUILD_DIR [PAGES]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
pages=${2:-5000}
bench="$build/bench/bench_report"
[[ -x "$bench" ]] || { echo "missing $bench (build the bench_report target)"; exit 1; }
command -v chromium >/dev/null || { echo "skipped: needs chromium (scripts/deps.sh)"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
QT_QPA_PLATFORM=offscreen "$bench" "$work/report.html" "$pages"
echo "<!DOCTYPE html><title>empty</title><p>One line of text.</p>" > "$work/empty.html"

# Seconds from the page's navigation to its first contentful paint, from Chromium's own trace
# (what the first screen costs), and the seconds until the screenshot of the loaded page is
# written (start-up and the whole file included).
measure() {
  local profile trace start end
  profile=$(mktemp -d "$work/profile.XXXXXX")
  trace="$work/trace.json"
  start=$(date +%s.%N)
  chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$profile" --window-size=1280,900 --screenshot="$work/shot.png" \
    --trace-startup=loading,blink.user_timing --trace-startup-format=json \
    --trace-startup-file="$trace" --trace-startup-duration=60 "file://$1" >/dev/null 2>&1
  end=$(date +%s.%N)
  /usr/bin/python3 - "$trace" "$(echo "$end - $start" | bc)" <<'PY'
import json, sys
events = json.load(open(sys.argv[1]))["traceEvents"]
navigation = [e["ts"] for e in events if e.get("name") == "navigationStart"
              and "file://" in json.dumps(e.get("args", {}))]
paint = [e["ts"] for e in events if e.get("name") == "firstContentfulPaint"]
print(f"{(paint[0] - navigation[-1]) / 1e6:.3f} {float(sys.argv[2]):.3f}")
PY
}
for page in empty report; do
  best_paint=999
  best_total=999
  for _ in 1 2 3; do
    read -r paint total < <(measure "$work/$page.html")
    best_paint=$(echo "if ($paint < $best_paint) $paint else $best_paint" | bc)
    best_total=$(echo "if ($total < $best_total) $total else $best_total" | bc)
  done
  echo "chromium_${page}_first_contentful_paint_seconds $best_paint"
  echo "chromium_${page}_screenshot_written_seconds $best_total"
done
