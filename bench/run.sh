#!/usr/bin/env bash
# Builds an optimised tree and runs the benchmarks given (all when none is named).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARV_BUILD_BENCH=ON >/dev/null
cmake --build build/bench -j "$(nproc)"
if [ $# -eq 0 ]; then set -- build/bench/bench/*_bench; else set -- "${@/#/build/bench/bench/}"; fi
for b in "$@"; do echo "== $b"; "$b"; done
