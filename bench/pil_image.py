#!/usr/bin/python3
"""Pillow's side of the image benchmarks, on the same files as bench_image_decode.

  pil_image.py time FILE REPEATS    best wall time of decoding FILE to RGB, in ms
  pil_image.py dump FILE OUT        the decoded RGB pixels, packed
  pil_image.py memory FILE          peak resident memory of reading, decoding and resampling FILE
                                    to 640 x 334 (bicubic), above the idle process, in bytes
  pil_image.py make JPEG PNG        a 4000 x 3000 photo-like test picture in both formats
"""
import io
import sys
import time

from PIL import Image, ImageFilter


def decode(data):
    im = Image.open(io.BytesIO(data))
    im.load()
    return im if im.mode == "RGB" else im.convert("RGB")


def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def main():
    mode, path = sys.argv[1], sys.argv[2]
    if mode == "make":
        # Smooth shapes with fine noise on top: compresses like a photograph, not like a flat fill.
        base = Image.radial_gradient("L").resize((4000, 3000))
        noise = Image.effect_noise((4000, 3000), 40)
        mandel = Image.effect_mandelbrot((4000, 3000), (-2.0, -1.2, 1.0, 1.2), 60)
        im = Image.merge("RGB", (base, noise.filter(ImageFilter.GaussianBlur(1)), mandel))
        im.save(path, quality=90)
        im.save(sys.argv[3], compress_level=6)
        return
    if mode == "memory":
        idle = status_kb("VmRSS")
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        with open(path, "rb") as f:
            data = f.read()
        decode(data).resize((640, 334), Image.BICUBIC)
        print((status_kb("VmHWM") - idle) * 1024)
        return
    with open(path, "rb") as f:
        data = f.read()
    if mode == "dump":
        with open(sys.argv[3], "wb") as out:
            out.write(decode(data).tobytes())
        return
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        decode(data)
        best = min(best, time.perf_counter() - start)
    print("%.2f" % (best * 1000))


main()
