#!/usr/bin/python3
"""Pillow's bicubic resize on raw RGB pixels, timed the same way as bench_resample raw.

Usage: pil_resample.py IN.rgb W H OUT_W OUT_H OUT.rgb [REPEATS]
Prints the best time in milliseconds and writes the result as raw RGB.
"""
import sys
import time

from PIL import Image


def main():
    src, w, h, ow, oh, dst = sys.argv[1], *map(int, sys.argv[2:6]), sys.argv[6]
    repeats = int(sys.argv[7]) if len(sys.argv) > 7 else 10
    with open(src, 'rb') as f:
        image = Image.frombytes('RGB', (w, h), f.read())
    best = float('inf')
    for _ in range(repeats):
        start = time.perf_counter()
        out = image.resize((ow, oh), Image.BICUBIC)
        best = min(best, (time.perf_counter() - start) * 1000)
    with open(dst, 'wb') as f:
        f.write(out.tobytes())
    print('%.3f' % best)


if __name__ == '__main__':
    main()
