#!/usr/bin/env bash
# The image step beside Pillow, in one run, on the same 4000 x 3000 photo-like picture:
#  1. decode time of the JPEG and of the PNG (ours through libjpeg-turbo / libpng, Pillow's
#     Image.open + load), their ratio, and whether the decoded pixels are identical;
#  2. a whole preview through the real window over loopback (1 MB page + the JPEG), from the
#     selection to "Preview updated.", beside requests + BeautifulSoup + Pillow doing the same;
#  3. peak memory of decoding and resampling the JPEG above the idle process, against one
#     full-size RGB buffer plus the compressed bytes: as the program does it (rows resampled
#     while they are decoded), from the whole decoded picture, and Pillow's figure beside them.
# Usage: run_image.sh BUILD_DIR [REPEATS]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
repeats=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

if ! "$python" -c 'import PIL, bs4, requests' 2>/dev/null; then
  echo "skipped: needs python3-pil, python3-bs4 and python3-requests (scripts/deps.sh bench)"
  exit 0
fi
"$python" "$here/pil_image.py" make "$tmp/photo.jpg" "$tmp/photo.png"

ours="$build/bench/bench_image_decode"
echo "decode, 4000 x 3000, best of $repeats"
for file in photo.jpg photo.png; do
  us=$("$ours" time "$tmp/$file" "$repeats")
  them=$("$python" "$here/pil_image.py" time "$tmp/$file" "$repeats")
  "$ours" dump "$tmp/$file" "$tmp/ours.rgb"
  "$python" "$here/pil_image.py" dump "$tmp/$file" "$tmp/pil.rgb"
  same=$(cmp -s "$tmp/ours.rgb" "$tmp/pil.rgb" && echo identical || echo DIFFERENT)
  awk -v f="$file" -v a="$us" -v b="$them" -v s="$same" 'BEGIN {
    printf "  %-10s ours %8.1f ms   Pillow %8.1f ms   ratio %.2f x (aim <= 1.1)   pixels %s\n",
           f, a, b, a / b, s }'
done

# A 1 MiB article, and a 4 MiB one (pages with inline data run that large): the script's share
# grows with the page, ours hardly does.
for mib in 1 4; do
  QT_QPA_PLATFORM=offscreen "$build/bench/bench_preview_window" "$tmp/photo.jpg" "$repeats" \
    "$here/py_preview.py" "$mib" 2>/dev/null
done

us=$("$ours" memory "$tmp/photo.jpg")
whole=$("$ours" memory "$tmp/photo.jpg" whole)
them=$("$python" "$here/pil_image.py" memory "$tmp/photo.jpg")
bytes=$(stat -c %s "$tmp/photo.jpg")
awk -v a="$us" -v w="$whole" -v b="$them" -v c="$bytes" 'BEGIN {
  budget = 4000 * 3000 * 3 + c
  printf "peak memory of decode + resample above idle (RGB buffer + file = %.1f MB)\n", budget / 1e6
  printf "  ours, rows resampled while decoded %6.1f MB = %.2f x (aim <= 1.2)\n", a / 1e6, a / budget
  printf "  ours, from the whole picture       %6.1f MB = %.2f x\n", w / 1e6, w / budget
  printf "  Pillow                             %6.1f MB = %.2f x\n", b / 1e6, b / budget }'
