#!/usr/bin/env bash
# A whole preview over loopback against the sum of its parts. Usage: run_preview_pipeline.sh BUILD
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if ! command -v convert >/dev/null; then
  echo "skipped: needs ImageMagick's convert"
  exit 0
fi
convert -size 4000x3000 -seed 7 plasma:fractal -quality 90 "$tmp/photo.jpg"
QT_QPA_PLATFORM=offscreen "$build/bench/bench_preview_pipeline" "$tmp/photo.jpg" 5
