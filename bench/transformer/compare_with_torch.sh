#!/bin/sh
# The engine and PyTorch eager side by side on the same shapes (bert-base, deberta-v3-base;
# sequence length 128, batch 1; 1, 2 and all threads), then on random-weight base-size
# DistilBERT, ELECTRA, ALBERT, ModernBERT and BART checkpoints (128 tokens, batch 1, one
# thread), written once into <build dir>/base-models (about 1.8 GB). Needs Debian's python3-torch.
#   bench/transformer/compare_with_torch.sh <build dir>
set -e
build=${1:-build}
here=$(dirname "$0")
tools="$here/../../tools/transformer_reference"
/usr/bin/python3 "$tools/make_base_models.py" "$build/base-models"
"$build/bin/transformer_bench" --base-models="$build/base-models" --benchmark_filter='Base|Arch' \
  --benchmark_min_time=2 --benchmark_out="$build/transformer_bench.json" --benchmark_out_format=json
/usr/bin/python3 "$tools/bench_torch.py"
/usr/bin/python3 "$tools/bench_torch.py" --base-models "$build/base-models" --ours "$build/transformer_bench.json"
