#!/usr/bin/env bash
# Gives every fuzz target a bounded run from its seed corpus and prints what it reached.
# Usage: run-fuzzers.sh BUILD_DIR SECONDS
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
status=0
shopt -s nullglob
fuzzers=()
for fuzzer in "$build"/fuzz/fuzz_*; do
  [[ -x "$fuzzer" && -f "$fuzzer" ]] && fuzzers+=("$fuzzer")
done
if [[ ${#fuzzers[@]} -eq 0 ]]; then
  echo "run-fuzzers.sh: no fuzz targets in $build/fuzz" >&2
  exit 1
fi

# libFuzzer's closing "stat::NAME: value" lines, and fields of its last status line
# ("#123 DONE cov: 10 ft: 20 corp: 5/1Kb ...").
final_stat() { sed -n "s/^stat::$1: *//p" "$2" | tail -n 1; }
status_field() { sed -n "s/.* $1: \([^ ]*\).*/\1/p" <<<"$2"; }

table=()
for fuzzer in "${fuzzers[@]}"; do
  name=$(basename "$fuzzer")
  corpus="$build/fuzz/corpus-$name"
  mkdir -p "$corpus"
  seeds=()
  [[ -d "$root/fuzz/seeds/$name" ]] && seeds=("$root/fuzz/seeds/$name")
  echo "== $name: ${seconds}s"
  log="$build/fuzz/$name.log"
  # New inputs go to the build's corpus (the seeds stay as written); a crashing input is saved
  # beside the log, not in the working directory. UBSan findings stop the run like ASan's.
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$fuzzer" -max_total_time="$seconds" -rss_limit_mb=4096 -timeout=20 -print_final_stats=1 \
      -artifact_prefix="$build/fuzz/$name-" "$corpus" "${seeds[@]}" >"$log" 2>&1; then
    echo "!! $name found a problem (input saved as $build/fuzz/$name-*):"
    tail -n 60 "$log"
    status=1
  fi
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  table+=("$(printf '%-22s %12s %8s %6s %7s %12s %7s' "$name" \
    "$(final_stat number_of_executed_units "$log")" "$(final_stat average_exec_per_sec "$log")" \
    "$(status_field cov "$last")" "$(status_field ft "$last")" "$(status_field corp "$last")" \
    "$(final_stat peak_rss_mb "$log")")")
done

printf '\n%-22s %12s %8s %6s %7s %12s %7s\n' target executions exec/s cov ft "corpus" "rss MB"
printf '%s\n' "${table[@]}"
exit $status
