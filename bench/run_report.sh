#!/usr/bin/env bash
# The checker's HTML report at the size of a site (5,000 pages with a card each): its size, and
# how long headless Chromium takes to open it and draw the first screen, beside the same browser
# drawing an empty page (its own start-up). Best of 3.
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
echo "cards_bytes $(du -sb "$work/report-cards" | cut -f1)"
echo "<!DOCTYPE html><title>empty</title>" > "$work/empty.html"

shot() {  # prints the seconds chromium takes to open $1 and write a screenshot of the first screen
  local profile
  profile=$(mktemp -d "$work/profile.XXXXXX")
  local start end
  start=$(date +%s.%N)
  chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$profile" --window-size=1280,900 --screenshot="$work/shot.png" \
    "file://$1" >/dev/null 2>&1
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}
best() {
  local best=999
  for _ in 1 2 3; do
    local t
    t=$(shot "$1")
    best=$(echo "if ($t < $best) $t else $best" | bc)
  done
  echo "$best"
}
echo "chromium_empty_page_seconds $(best "$work/empty.html")"
echo "chromium_report_first_screen_seconds $(best "$work/report.html")"
