#!/usr/bin/python3
"""Pillow's side of run_image_shapes.sh, and the files it measures.

  pil_shapes.py make DIR      the extreme shapes, written into DIR
  pil_shapes.py run FILE      decode FILE to RGB and resize it to 640 x 334 (bicubic); prints
                              "cpu_s peak_mb width height" as bench_image_shapes does
"""
import io
import resource
import struct
import sys
import zlib

from PIL import Image


def le16(v):
    return struct.pack("<H", v)


def le24(v):
    return struct.pack("<I", v)[:3]


def chunk(kind, data):
    return kind + struct.pack("<I", len(data)) + data + (b"\0" if len(data) % 2 else b"")


def tiny_gif(width, height):
    # A screen of width x height around one red pixel; the rest is the background (green).
    return (b"GIF89a" + le16(width) + le16(height) + bytes([0x80, 1, 0]) +
            bytes([255, 0, 0, 0, 255, 0]) + b"\x2c" + le16(0) + le16(0) + le16(1) + le16(1) +
            b"\0" + b"\x02\x02\x44\x01\x00" + b"\x3b")


def tiny_animated_webp(width, height):
    one = io.BytesIO()
    Image.new("RGBA", (1, 1), (255, 0, 0, 255)).save(one, "WEBP", lossless=True)
    frame = one.getvalue()[12:]  # the VP8L chunk
    body = b"WEBP"
    body += chunk(b"VP8X", bytes([0x12, 0, 0, 0]) + le24(width - 1) + le24(height - 1))
    body += chunk(b"ANIM", struct.pack("<I", 0xFFFFFFFF) + le16(0))
    body += chunk(b"ANMF", le24(0) + le24(0) + le24(0) + le24(0) + le24(100) + b"\x02" + frame)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def rgba16_row_tiff(path, width, tile_width=0):
    """One row of 16-bit RGBA, little-endian, deflated, written by hand (Pillow has no 16-bit RGBA
    mode): a grey ramp under opaque alpha in one strip, or with tile_width, one flat colour in
    tiles of tile_width x 16 that all point at the same deflated tile (the same bytes to decode
    at every tile, a file of a few kilobytes)."""
    if tile_width:
        tiles = (width + tile_width - 1) // tile_width
        tile = (struct.pack("<4H", 30000, 40000, 50000, 65535) * tile_width +
                bytes(8 * tile_width * 15))
        data = zlib.compress(tile, 6)
        layout = [(322, 4, 1, tile_width), (323, 4, 1, 16), (324, 4, tiles, "offsets"),
                  (325, 4, tiles, "counts")]
    else:
        tiles = 1
        deflate = zlib.compressobj(6)
        pieces = []
        step = width / 65536
        done = 0
        for level in range(65536):
            end = width if level == 65535 else int((level + 1) * step)
            pixel = struct.pack("<4H", level, level, level, 65535)
            pieces.append(deflate.compress(pixel * (end - done)))
            done = end
        pieces.append(deflate.flush())
        data = b"".join(pieces)
        layout = [(273, 4, 1, "offsets"), (278, 4, 1, 1), (279, 4, 1, "counts")]
    entries = sorted([(256, 4, 1, width), (257, 4, 1, 1), (258, 3, 4, "bits"), (259, 3, 1, 8),
                      (262, 3, 1, 2), (277, 3, 1, 4), (338, 3, 1, 2)] + layout)
    bits_at = 8 + 2 + 12 * len(entries) + 4
    offsets_at = bits_at + 8
    counts_at = offsets_at + 4 * tiles
    data_at = counts_at + 4 * tiles
    places = {"bits": bits_at, "offsets": data_at if tiles == 1 else offsets_at,
              "counts": len(data) if tiles == 1 else counts_at}
    out = b"II*\0" + struct.pack("<IH", 8, len(entries))
    for tag, kind, count, value in entries:
        value = places.get(value, value)
        out += struct.pack("<HHI", tag, kind, count)
        out += struct.pack("<HH", value, 0) if kind == 3 and count == 1 else struct.pack("<I", value)
    out += struct.pack("<I", 0) + struct.pack("<4H", 16, 16, 16, 16)
    out += struct.pack(f"<{tiles}I", *[data_at] * tiles)
    out += struct.pack(f"<{tiles}I", *[len(data)] * tiles)
    with open(path, "wb") as f:
        f.write(out + data)


def make(folder):
    ramp = Image.linear_gradient("L")
    # 50,000,000 x 1 and 1 x 50,000,000: a ramp, deflated (a few hundred KB).
    wide = Image.merge("RGB", [ramp.resize((50_000_000, 1))] * 3)
    wide.save(f"{folder}/wide_50M_x_1.tif", compression="tiff_adobe_deflate")
    wide.transpose(Image.Transpose.ROTATE_90).save(f"{folder}/tall_1_x_50M.tif",
                                                   compression="tiff_adobe_deflate")
    Image.merge("RGBA", [ramp.resize((50_000_000, 1))] * 3 + [Image.new("L", (50_000_000, 1), 255)]
                ).save(f"{folder}/wide_50M_x_1_rgba.tif", compression="tiff_adobe_deflate")
    del wide
    rgba16_row_tiff(f"{folder}/wide_50M_x_1_rgba16.tif", 50_000_000)
    rgba16_row_tiff(f"{folder}/wide_50M_x_1_rgba16_tiled.tif", 50_000_000, 4096)
    Image.merge("RGB", [ramp.resize((65535, 762))] * 3).save(
        f"{folder}/banner_65535_x_762.tif", compression="tiff_adobe_deflate")
    with open(f"{folder}/screen_65535_x_762.gif", "wb") as f:
        f.write(tiny_gif(65535, 762))
    with open(f"{folder}/canvas_16383_x_3051.webp", "wb") as f:
        f.write(tiny_animated_webp(16383, 3051))
    photo = Image.merge("RGB", (ramp.resize((8660, 5773)), ramp.rotate(90).resize((8660, 5773)),
                                Image.effect_noise((8660, 5773), 40)))
    photo.save(f"{folder}/photo_50MP.jpg", quality=90)


def run(path):
    with open(path, "rb") as f:
        data = f.read()
    before = resource.getrusage(resource.RUSAGE_SELF)
    Image.MAX_IMAGE_PIXELS = None
    im = Image.open(io.BytesIO(data))
    size = im.size
    im = im.convert("RGB").resize((640, 334), Image.BICUBIC)
    after = resource.getrusage(resource.RUSAGE_SELF)
    cpu = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
    print(f"{cpu:.3f} {after.ru_maxrss / 1024:.1f} {size[0]} {size[1]}")


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    else:
        run(sys.argv[2])
