#!/usr/bin/env bash
# Start-up with 100,000 saved links (load + sort + window + list box), filling the list alone,
# and one save of the whole list. Usage: run_startup_links.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
QT_QPA_PLATFORM=offscreen "$build/bench/bench_links" --benchmark_min_time=1
