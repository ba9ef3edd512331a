#!/usr/bin/env bash
# Gives every fuzz target a bounded run from its seed corpus and prints what it reached.
# Usage: run-fuzzers.sh BUILD_DIR SECONDS
set -euo pipefail
build=$1
seconds=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
status=0
shopt -s nullglob
for fuzzer in "$build"/fuzz/fuzz_*; do
  [[ -x "$fuzzer" && -f "$fuzzer" ]] || continue
  name=$(basename "$fuzzer")
  corpus="$build/fuzz/corpus-$name"
  mkdir -p "$corpus"
  seeds="$root/fuzz/seeds/$name"
  [[ -d "$seeds" ]] || seeds=""
  echo "== $name: ${seconds}s"
  log="$build/fuzz/$name.log"
  if ! ASAN_OPTIONS=detect_leaks=1 "$fuzzer" -max_total_time="$seconds" -rss_limit_mb=4096 \
      -timeout=20 -print_final_stats=1 "$corpus" $seeds >"$log" 2>&1; then
    echo "!! $name found a problem:"
    tail -n 60 "$log"
    status=1
  fi
  grep -E '^(#[0-9]+.*DONE|stat::number_of_executed_units|stat::peak_rss_mb)|cov:' "$log" | tail -n 3
done
exit $status
