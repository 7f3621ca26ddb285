#!/usr/bin/env bash
# Runs every Google Benchmark program of a build tree: bench/run.sh [BUILD_DIR]
set -euo pipefail
build="${1:-build}"
found=0
for b in "$build"/bench/* "$build"/bin/bench_*; do
  [ -x "$b" ] && [ -f "$b" ] || continue
  found=1
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
[ "$found" = 1 ] || echo "no benchmark programs in $build/bench (configure with LLM_METRICS_BUILD_BENCH=ON)"
