#!/usr/bin/env bash
# Tokenizer + OpenGraph extraction throughput beside BeautifulSoup (html.parser) doing the same
# extraction on the same bytes: synthetic 2 MB pages, then ../shared/corpus/*.html when present.
# Usage: bench/run_html.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
bench="$build/bench/bench_html"
[[ -x "$bench" ]] || { echo "missing $bench (build the bench_html target)"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bench" --generate "$work"
synthetic=("$work"/synthetic-*.html)
corpus_dir="${QP_SHARED_DIR:-$root/../shared}/corpus"
corpus=()
if [[ -d "$corpus_dir" ]]; then
  shopt -s nullglob
  corpus=("$corpus_dir"/*.html)
fi

"$bench" "${synthetic[@]}" "${corpus[@]}" >"$work/ours.txt"
/usr/bin/python3 "$root/bench/bs4_extract.py" "${synthetic[@]}" "${corpus[@]}" >"$work/bs4.txt"

"$bench" --records "${synthetic[@]}" "${corpus[@]}" >"$work/ours-records.txt"
/usr/bin/python3 "$root/bench/bs4_extract.py" --records "${synthetic[@]}" "${corpus[@]}" >"$work/bs4-records.txt"

/usr/bin/python3 - "$work/ours.txt" "$work/bs4.txt" "$work/ours-records.txt" "$work/bs4-records.txt" <<'EOF'
import json
import os, sys
def load(path):
    rows = {}
    for line in open(path):
        name, size, seconds, _ = line.split()
        rows[name] = (int(size), float(seconds))
    return rows
ours, bs4 = load(sys.argv[1]), load(sys.argv[2])
print("%-34s %10s %12s %12s %9s" % ("page", "bytes", "ours MB/s", "bs4 MB/s", "ratio"))
def row(label, size, ours_s, bs4_s):
    print("%-34s %10d %12.1f %12.2f %8.0fx" % (label, size, size / ours_s / 1e6, size / bs4_s / 1e6, bs4_s / ours_s))
total = [0, 0.0, 0.0]
for name in ours:
    size, ours_s = ours[name]
    bs4_s = bs4[name][1]
    if "synthetic-" in name:
        row(os.path.basename(name), size, ours_s, bs4_s)
    else:
        total[0] += size; total[1] += ours_s; total[2] += bs4_s
if total[0]:
    count = sum(1 for n in ours if "synthetic-" not in n)
    row("corpus (%d pages, aggregate)" % count, total[0], total[1], total[2])
# The two extractions should read the same records; differences come from parser rules
# (e.g. html.parser does not treat noscript/iframe content as text, or decodes references differently).
def records(path):
    out = {}
    for line in open(path, encoding="utf-8", errors="replace"):
        row_ = json.loads(line)
        out[row_[0]] = row_[1:]
    return out
a, b = records(sys.argv[3]), records(sys.argv[4])
differ = [n for n in a if a[n] != b.get(n)]
print("records identical to BeautifulSoup's on %d of %d pages" % (len(a) - len(differ), len(a)))
for n in differ[:5]:
    print("  differs: %s\n    ours: %s\n    bs4:  %s" % (os.path.basename(n), json.dumps(a[n], ensure_ascii=False)[:300],
                                                     json.dumps(b.get(n), ensure_ascii=False)[:300]))
EOF
