#!/usr/bin/env python3
"""Keeps the arrows between the folders of src/ pointing one way.

Each folder below is one layer and may include only itself and the folders it names (and what
those may include in turn). A quoted #include that reaches any other folder of src/ fails the
check, as does a folder of src/ that the table does not know. The README's layout map is held
against the table too: it names every folder once.

  check_layers.py SRC_DIR [--readme README.md]
  check_layers.py SRC_DIR --self-test   (a wrong include must be caught)
"""

import argparse
import os
import re
import shutil
import sys
import tempfile

# Folder (below src/) -> the folders it may include besides itself.
LAYERS = {
    "base": [],
    "text": ["base"],
    "links": ["text"],
    "share": ["text"],
    "look": ["text"],
    "preview/net": ["text"],
    "preview/html": ["text"],
    "preview/image": ["base"],
    "preview/image/formats": ["preview/image"],
    # The card reads the page's record (preview/html/page_meta.h) and draws with the theme.
    "preview/card": ["preview/html", "look"],
    # The preview's own files compose its layers for the window and the checker.
    "preview": ["preview/net", "preview/html", "preview/image/formats", "preview/card"],
    "app": ["preview", "links", "share", "look"],
    "check/judge": ["preview"],
    "check/sources": ["preview/net"],
    "check/run": ["check/judge", "check/sources"],
    "check/report": ["check/judge"],
    "check/cli": ["check/report", "check/run"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_ENDINGS = (".h", ".cpp", ".inc")


def allowed_folders(folder):
    """The folder itself and everything below it in the table."""
    seen = set()
    stack = [folder]
    while stack:
        current = stack.pop()
        if current in seen:
            continue
        seen.add(current)
        stack.extend(LAYERS[current])
    return seen


def folder_of(path):
    """The table's folder for a path below src/ (its own folder), or None."""
    folder = os.path.dirname(path).replace(os.sep, "/")
    return folder if folder in LAYERS else None


def check(src):
    faults = []
    for root, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith(SOURCE_ENDINGS):
                continue
            path = os.path.relpath(os.path.join(root, name), src).replace(os.sep, "/")
            folder = folder_of(path)
            if folder is None:
                if "/" in path:
                    faults.append(f"{path}: its folder is not in the layer table")
                continue
            allowed = allowed_folders(folder)
            with open(os.path.join(src, path), encoding="utf-8") as text:
                for number, line in enumerate(text, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    included = match.group(1)
                    if not os.path.exists(os.path.join(src, included)):
                        continue  # generated headers and the like live outside src/
                    target = folder_of(included)
                    if target is None:
                        faults.append(f"{path}:{number}: includes {included}, outside every layer")
                    elif target not in allowed:
                        faults.append(f"{path}:{number}: {folder} may not include {included} "
                                      f"({target})")
    return faults


def check_readme(readme):
    with open(readme, encoding="utf-8") as text:
        lines = text.read().split("\n")
    try:
        start = next(i for i, line in enumerate(lines) if line.startswith("Layout, a map"))
    except StopIteration:
        return [f"{readme}: no layout map"]
    end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("#")), len(lines))
    named = []
    for line in lines[start:end]:
        match = re.match(r"\s*- `src/([a-z_/]+)/?`", line)
        if match:
            named.append(match.group(1))
    faults = [f"{readme}: the layout map names src/{f} twice" for f in set(named)
              if named.count(f) > 1]
    faults += [f"{readme}: the layout map does not name src/{f}" for f in LAYERS if f not in named]
    faults += [f"{readme}: the layout map names src/{f}, which is no layer" for f in named
               if f not in LAYERS]
    return faults


def self_test(src):
    """Each deliberate wrong include must be reported; a clean tree must not be."""
    wrong = [
        ("preview/image/formats/png_decode.cpp", "preview/net/http_client.h"),
        ("check/judge/problems.cpp", "check/report/report_formats.h"),
        ("check/sources/sitemap.cpp", "check/run/runner.h"),
        ("text/utf8.cpp", "preview/html/charset.h"),
    ]
    failures = []
    if check(src):
        failures.append("the tree itself breaks the layering")
    for file, include in wrong:
        with tempfile.TemporaryDirectory() as temp:
            copy = os.path.join(temp, "src")
            shutil.copytree(src, copy)
            path = os.path.join(copy, file)
            with open(path, encoding="utf-8") as text:
                body = text.read()
            with open(path, "w", encoding="utf-8") as text:
                text.write(f'#include "{include}"\n' + body)
            if not any(include in fault for fault in check(copy)):
                failures.append(f"{file} including {include} was not caught")
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("src")
    parser.add_argument("--readme")
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    faults = self_test(args.src) if args.self_test else check(args.src)
    if args.readme:
        faults += check_readme(args.readme)
    for fault in faults:
        print(fault, file=sys.stderr)
    print(f"{'self-test' if args.self_test else 'layering'}: {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
