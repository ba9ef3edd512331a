#!/usr/bin/env bash
# Our resampler against Pillow's Image.resize(..., BICUBIC) on the same photo-like pixels
# (4000 x 3000 and 600 x 315 to 640 x 334): best times, their ratio and the largest per-channel
# difference between the two results; then the peak memory of decoding and resampling a
# 4000 x 3000 JPEG. Usage: run_resample.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
bench="$build/bench/bench_resample"
python=/usr/bin/python3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

if ! command -v convert >/dev/null || ! "$python" -c 'import PIL' 2>/dev/null; then
  echo "skipped: needs ImageMagick's convert and python3-pil"
  exit 0
fi

# A fractal "photo" with fine noise, so every filter tap matters.
convert -size 4000x3000 -seed 42 plasma:fractal -attenuate 0.3 +noise Gaussian "$tmp/big.png"
convert "$tmp/big.png" -depth 8 "rgb:$tmp/big.rgb"
convert "$tmp/big.png" -quality 90 "$tmp/big.jpg"
convert "$tmp/big.png" -resize 600x315! -depth 8 "rgb:$tmp/small.rgb"

compare() {  # compare NAME IN.rgb W H REPEATS
  read -r ours ours_one < <("$bench" raw "$2" "$3" "$4" 640 334 "$tmp/ours.rgb" "$5")
  pillow=$("$python" "$here/pil_resample.py" "$2" "$3" "$4" 640 334 "$tmp/pil.rgb" "$5")
  "$python" - "$1" "$ours" "$ours_one" "$pillow" "$tmp/ours.rgb" "$tmp/pil.rgb" <<'PY'
import sys
name, ours, ours_one, pillow = sys.argv[1], *map(float, sys.argv[2:5])
a, b = open(sys.argv[5], 'rb').read(), open(sys.argv[6], 'rb').read()
diff = max(abs(x - y) for x, y in zip(a, b))
print(f'{name:>22}: ours {ours:8.2f} ms (one thread {ours_one:8.2f} ms), Pillow {pillow:8.2f} ms, '
      f'time ratio ours/Pillow {ours / pillow:5.2f} (one thread {ours_one / pillow:5.2f}), '
      f'largest difference {diff}')
PY
}

echo "resample to 640x334, best of several runs, $(nproc) cores"
compare "4000x3000 -> 640x334" "$tmp/big.rgb" 4000 3000 10
compare "600x315 -> 640x334" "$tmp/small.rgb" 600 315 50
echo "decode + resample of a 4000x3000 JPEG ($(stat -c %s "$tmp/big.jpg") bytes):"
"$bench" peak "$tmp/big.jpg"
