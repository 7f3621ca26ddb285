#!/bin/sh
# The engine and PyTorch eager side by side on the same shapes (bert-base, deberta-v3-base;
# sequence length 128, batch 1; 1, 2 and all threads). Needs Debian's python3-torch.
#   bench/transformer/compare_with_torch.sh <build dir>
set -e
build=${1:-build}
here=$(dirname "$0")
"$build/bin/transformer_bench" --benchmark_filter='Base' --benchmark_min_time=2
/usr/bin/python3 "$here/../../tools/transformer_reference/bench_torch.py"
