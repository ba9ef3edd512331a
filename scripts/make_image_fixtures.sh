#!/usr/bin/env bash
# Regenerates the small image fixtures of tests/data/images/ with ImageMagick (convert, with its
# AVIF coder) and python3. The files are committed: tests never run this script.
# Most pictures are 32 x 16 (64 x 32 for the rotated JPEG): left half red, right half blue, so a
# test can tell the orientation and the colours apart.
set -euo pipefail
out=$(cd "$(dirname "$0")/.." && pwd)/tests/data/images
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

halves() {  # halves WIDTH HEIGHT FILE
  convert -size "$1x$2" xc:red -fill blue -draw "rectangle $(($1 / 2)),0 $(($1 - 1)),$(($2 - 1))" "$3"
}

halves 32 16 "$tmp/halves.png"
halves 64 32 "$tmp/wide.png"

# JPEG whose EXIF orientation asks for a 90-degree turn (6); the pixels are stored unturned.
convert "$tmp/wide.png" -strip -quality 95 "$tmp/wide.jpg"
python3 - "$tmp/wide.jpg" "$out/orient6.jpg" <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()
# Big-endian TIFF header, one IFD entry: Orientation (0x0112), SHORT, count 1, value 6.
tiff = b'MM\x00\x2a' + struct.pack('>I', 8) + struct.pack('>H', 1) + \
       struct.pack('>HHIHH', 0x0112, 3, 1, 6, 0) + struct.pack('>I', 0)
exif = b'Exif\x00\x00' + tiff
app1 = b'\xff\xe1' + struct.pack('>H', len(exif) + 2) + exif
open(sys.argv[2], 'wb').write(data[:2] + app1 + data[2:])
PY

# CMYK JPEG (Adobe inverted CMYK, as Photoshop writes it).
convert "$tmp/halves.png" -colorspace CMYK -quality 95 "$out/cmyk.jpg"
# A photo-like JPEG to cut short.
convert -size 96x64 -seed 7 plasma:red-blue -quality 85 "$out/photo.jpg"
convert "$tmp/halves.png" -quality 95 "$out/halves.jpg"
# Lossless WebP, TIFF, BMP and an 8-bit run-length encoded BMP.
convert "$tmp/halves.png" -define webp:lossless=true "$out/halves.webp"
convert "$tmp/halves.png" -compress zip "$out/halves.tiff"
convert "$tmp/halves.png" -type truecolor "bmp3:$out/halves.bmp"
convert "$tmp/halves.png" -type palette -compress rle "bmp3:$out/halves_rle.bmp"
# AVIF (lossy: colours come back close, not exact).
convert "$tmp/halves.png" -quality 90 "$out/halves.avif"
# Formats that must be refused even when a reader for them is installed.
# ImageMagick's policy forbids writing PDF here: a one-page PDF with a red square, by hand.
python3 - "$out/halves.pdf" <<'PY'
import sys
objs = [b'<< /Type /Catalog /Pages 2 0 R >>',
        b'<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
        b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 32 16] /Contents 4 0 R >>']
stream = b'1 0 0 rg 0 0 16 16 re f'
objs.append(b'<< /Length %d >>\nstream\n' % len(stream) + stream + b'\nendstream')
out = b'%PDF-1.4\n'
offsets = []
for i, body in enumerate(objs, 1):
    offsets.append(len(out))
    out += b'%d 0 obj\n' % i + body + b'\nendobj\n'
xref = len(out)
out += b'xref\n0 %d\n0000000000 65535 f \n' % (len(objs) + 1)
out += b''.join(b'%010d 00000 n \n' % o for o in offsets)
out += b'trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n' % (len(objs) + 1, xref)
open(sys.argv[1], 'wb').write(out)
PY
convert "$tmp/halves.png" "$out/halves.ico"
convert "$tmp/halves.png" "$out/halves.tga"
ls -l "$out"

# Seeds of the image fuzzer: one tiny file per format and variant the decoder handles.
seeds=$(dirname "$out")/../../fuzz/seeds/fuzz_image
mkdir -p "$seeds"
halves 8 4 "$tmp/s.png"
convert "$tmp/s.png" -quality 80 "$seeds/tiny.jpg"
convert "$tmp/s.png" -quality 80 -interlace JPEG "$seeds/tiny_progressive.jpg"
convert "$tmp/s.png" "$seeds/tiny.png"
convert "$tmp/s.png" -interlace PNG "$seeds/tiny_interlaced.png"
convert "$tmp/s.png" -alpha set -channel A -evaluate set 50% +channel "$seeds/tiny_rgba.png"
convert "$tmp/s.png" "$seeds/tiny.gif"
convert "$tmp/s.png" -interlace GIF "$seeds/tiny_interlaced.gif"
convert -delay 10 "$tmp/s.png" \( "$tmp/s.png" -negate \) -loop 0 "$seeds/tiny_animated.gif"
convert "$tmp/s.png" -define webp:lossless=true "$seeds/tiny_lossless.webp"
convert "$tmp/s.png" "$seeds/tiny_lossy.webp"
convert "$tmp/s.png" -compress zip "$seeds/tiny.tiff"
convert "$tmp/s.png" -type truecolor "bmp3:$seeds/tiny.bmp"
convert "$tmp/s.png" -type palette -compress rle "bmp3:$seeds/tiny_rle.bmp"
convert "$tmp/s.png" -type palette "bmp2:$seeds/tiny_os2.bmp"
convert "$tmp/s.png" -type truecolor -define bmp:subtype=RGB565 "bmp:$seeds/tiny_565.bmp"
cp "$out/halves.avif" "$seeds/tiny.avif"
cp "$out/cmyk.jpg" "$seeds/cmyk.jpg"
# Not made here: tiny_grey.jpg, tiny_refined_scans.jpg, tiny_16bit_interlaced.png,
# tiny_unassociated_alpha.tiff, tiny_animated.webp and tiny_alpha.avif were written with the
# writers of tests/preview/image_writers.h (make_jpeg, make_png, make_rgba_tiff,
# make_animated_webp, make_avif_with_alpha), which control what ImageMagick would not.
