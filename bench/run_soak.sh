#!/usr/bin/env bash
# 2,000 selections through the real window against local servers with a seeded mix of good
# pages, failures, slow answers and bad images: every outcome checked, memory, descriptors and
# threads reported at the start, after 100 and at the end. Takes about five minutes.
# Usage: bench/run_soak.sh BUILD_DIR [SELECTIONS [SEED]]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
soak="$build/bench/soak_selections"
[[ -x "$soak" ]] || { echo "missing $soak (build the soak_selections target)"; exit 1; }
QT_QPA_PLATFORM=offscreen "$soak" "${2:-2000}" "${3:-1}"
