#!/usr/bin/env bash
# Runs bench_detector_overhead of this checkout beside the same program built from another
# commit (default: main), one after the other in one run, so that the two are measured on the
# same machine under the same load.
#
#   bench/faithfulness/detector_overhead.sh [BASE_COMMIT] [BUILD_DIR]
#
# BASE_COMMIT's sources are exported to $WORK/base-src (WORK defaults to
# ${TMPDIR:-/tmp}/llm-metrics-detector-overhead) with this checkout's benchmark source and
# CMake file copied in, and built in $WORK/base-build; this checkout's program is built in
# BUILD_DIR (default build-bench). JOBS (default 6) bounds the build jobs.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
base="${1:-main}"
build="${2:-$here/build-bench}"
work="${WORK:-${TMPDIR:-/tmp}/llm-metrics-detector-overhead}"
jobs="${JOBS:-6}"

configure() {  # source dir, build dir
  cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DLLM_METRICS_BUILD_BENCH=ON \
    -DLLM_METRICS_BUILD_TESTS=OFF -DLLM_METRICS_BUILD_PYTHON=OFF >/dev/null
}

# Exported again only for another commit, so that a second run rebuilds nothing.
commit="$(git -C "$here" rev-parse "$base")"
if [ "$(cat "$work/base-src.commit" 2>/dev/null)" != "$commit" ]; then
  rm -rf "$work/base-src"
  mkdir -p "$work/base-src"
  git -C "$here" archive "$commit" | tar -x -C "$work/base-src"
  echo "$commit" > "$work/base-src.commit"
fi
for f in bench/CMakeLists.txt bench/faithfulness/CMakeLists.txt bench/faithfulness/detector_overhead_bench.cpp; do
  cmp -s "$here/$f" "$work/base-src/$f" || cp "$here/$f" "$work/base-src/$f"
done
configure "$work/base-src" "$work/base-build"
cmake --build "$work/base-build" -j "$jobs" --target bench_detector_overhead
configure "$here" "$build"
cmake --build "$build" -j "$jobs" --target bench_detector_overhead

echo "== $base ($(git -C "$here" rev-parse --short "$base"))"
(cd "$work" && "$work/base-build/bin/bench_detector_overhead" "${@:3}")
echo "== this checkout ($(git -C "$here" rev-parse --short HEAD)$(git -C "$here" diff --quiet || echo ', with changes'))"
(cd "$work" && "$build/bin/bench_detector_overhead" "${@:3}")
