#!/usr/bin/python3
"""The preview as a short Python script would do it: fetch the page, read og:image with
BeautifulSoup, fetch the image, decode it with Pillow, convert to RGB and resize to 640 x 334
(bicubic). Usage: py_preview.py PAGE_URL REPEATS; prints the best wall time in ms."""
import io
import sys
import time

import requests
from bs4 import BeautifulSoup
from PIL import Image

HEADERS = {"User-Agent": "Mozilla/5.0 (compatible; benchmark)"}


def preview(url):
    page = requests.get(url, headers=HEADERS, timeout=12)
    page.raise_for_status()
    soup = BeautifulSoup(page.text, "html.parser")
    image_url = soup.find("meta", property="og:image")["content"]
    image = requests.get(image_url, headers=HEADERS, timeout=12)
    image.raise_for_status()
    im = Image.open(io.BytesIO(image.content)).convert("RGB")
    return im.resize((640, 334), Image.BICUBIC)


def main():
    url, repeats = sys.argv[1], int(sys.argv[2])
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        preview(url)
        best = min(best, time.perf_counter() - start)
    print("%.2f" % (best * 1000))


main()
