#!/usr/bin/env bash
# Extreme shapes within the pixel limit, decoded and resampled to the card (640 x 334) by us and
# by Pillow (Image.open + convert('RGB') + resize(BICUBIC)) on the same files: CPU seconds and
# the process's peak resident memory, and our share of Pillow's. The files are made in a
# temporary folder: a 50,000,000 x 1 deflated TIFF in RGB, 8-bit RGBA and 16-bit RGBA (in a
# strip, and in tiles of 4096 x 16), a 1 x 50,000,000 one, a 65535 x 762 one, a GIF of a few
# dozen bytes declaring a 65535 x 762 screen, a 100-byte animated WebP declaring a 16383 x 3051
# canvas, and a 50-megapixel JPEG.
# Aim: every one within 2 s and 250 MiB.
# Usage: [FILES="name ..."] run_image_shapes.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

if ! "$python" -c 'import PIL' 2>/dev/null; then
  echo "skipped: needs python3-pil (scripts/deps.sh bench)"
  exit 0
fi
"$python" "$here/pil_shapes.py" make "$tmp"

printf "%-26s %9s %10s   %9s %10s   %8s %8s\n" file "ours cpu" "ours peak" "PIL cpu" \
  "PIL peak" "cpu x" "mem x"
files=${FILES:-"wide_50M_x_1.tif wide_50M_x_1_rgba.tif wide_50M_x_1_rgba16.tif
  wide_50M_x_1_rgba16_tiled.tif tall_1_x_50M.tif
  banner_65535_x_762.tif screen_65535_x_762.gif canvas_16383_x_3051.webp photo_50MP.jpg"}
for file in $files; do
  us=$("$build/bench/bench_image_shapes" "$tmp/$file" || echo "failed")
  # Pillow's bicubic filter tables for 1 x 50,000,000 run into tens of gigabytes: its run is
  # capped at 8 GB of address space so that it fails instead of starving the machine.
  them=$( (ulimit -v 8000000 && "$python" "$here/pil_shapes.py" run "$tmp/$file") 2>/dev/null ||
    echo "failed")
  echo "$us|$them" | awk -v f="$file" -v bytes="$(stat -c %s "$tmp/$file")" -F'|' '{
    split($1, a, " "); split($2, b, " ")
    if (a[1] == "failed" || b[1] == "failed") { printf "%-26s ours: %s   Pillow: %s\n", f, $1, $2; next }
    printf "%-26s %8.2fs %8.1fMB   %8.2fs %8.1fMB   %7.2fx %7.2fx   (%d bytes)\n",
           f, a[1], a[2], b[1], b[2], a[1] / (b[1] > 0 ? b[1] : 0.001), a[2] / b[2], bytes }'
done
