#!/usr/bin/env bash
# oneDNN's matmul (Debian's libdnnl-dev) on the base-size layer's products, one thread, beside
# the engine's own kernel on packed weights (transformer_bench's BM_DenseProduct, same shapes):
# how the choice between the two was made. oneDNN is not a dependency of the build; this
# script compiles its probe on its own.
#   bench/transformer/onednn_compare.sh [BUILD]   (BUILD: a tree configured with benchmarks on)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-build}"
if [ ! -f /usr/include/oneapi/dnnl/dnnl.hpp ]; then
  echo "needs Debian's libdnnl-dev: sudo apt-get install -y libdnnl-dev" >&2
  exit 2
fi
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
g++ -std=c++20 -O2 -o "$out/onednn_matmul" "$here/onednn_matmul.cpp" -ldnnl
echo "== oneDNN $(dpkg-query -W -f='${Version}' libdnnl-dev 2>/dev/null || echo '?'), weights reordered once, bias fused"
OMP_NUM_THREADS=1 "$out/onednn_matmul"
if [ -x "$build/bin/transformer_bench" ]; then
  echo "== the engine: OpenBLAS on the stored weights (kernel:0) and the packed kernel (kernel:1), CPU time"
  "$build/bin/transformer_bench" --benchmark_filter='DenseProduct/.*kernel:(0|1)$' --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true 2>/dev/null | grep -E 'median'
fi
