#!/usr/bin/python3
"""The same OpenGraph extraction as extract_og, done with BeautifulSoup's html.parser, timed.

Usage: bs4_extract.py FILE...   prints "<file> <bytes> <seconds per pass> <MB/s>" per file.
       bs4_extract.py --records FILE...   prints each file's record as JSON.
Bytes are decoded (UTF-8, bad bytes replaced) before timing, as our extraction also gets text.
"""
import json
import sys
import time

from bs4 import BeautifulSoup

KEYS = {"og:title": "title", "og:description": "description", "og:image": "image", "og:url": "url"}


def extract(text, requested_url):
    soup = BeautifulSoup(text, "html.parser")
    record = {"title": "", "description": "", "image": "", "url": requested_url}
    description_meta = None
    for meta in soup.find_all("meta"):
        field = KEYS.get(meta.get("property", ""))
        if field is not None:
            record[field] = meta.get("content", "")
        if description_meta is None and meta.get("name") == "description":
            description_meta = meta
    if not record["title"]:
        title = soup.find("title")
        if title is not None and title.get_text().strip():
            record["title"] = title.get_text().strip()
    if not record["description"] and description_meta is not None:
        content = description_meta.get("content", "")
        if content:
            record["description"] = content.strip()
    return record


def main():
    if sys.argv[1:2] == ["--records"]:
        for path in sys.argv[2:]:
            with open(path, "rb") as f:
                record = extract(f.read().decode("utf-8", "replace"), "https://example.test/")
            print(json.dumps([path, record["title"], record["description"], record["image"], record["url"]],
                             ensure_ascii=False))
        return
    for path in sys.argv[1:]:
        with open(path, "rb") as f:
            data = f.read()
        text = data.decode("utf-8", "replace")
        passes = 0
        start = time.perf_counter()
        while True:
            extract(text, "https://example.test/")
            passes += 1
            elapsed = time.perf_counter() - start
            if elapsed >= 0.5 or passes >= 3:
                break
        seconds = elapsed / passes
        print("%s %d %.9f %.2f" % (path, len(data), seconds, len(data) / seconds / 1e6), flush=True)


if __name__ == "__main__":
    main()
