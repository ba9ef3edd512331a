#!/usr/bin/env bash
# Runs every benchmark script in bench/ (bench/run_*.sh BUILD_DIR) one after another.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
for script in "$root"/bench/run_*.sh; do
  echo "== $(basename "$script")"
  "$script" "$build"
done
