#!/bin/sh
# The seq2seq detector's inputs/s, ours (fp32, int8) and PyTorch's (float32, best layout), on the
# same inputs in one run, on 2 threads and all cores.
#   bench/transformer/t5_detector_vs_torch.sh BUILD_DIR PYTHON_WITH_TORCH_AND_TRANSFORMERS
# LLM_METRICS_T5_BENCH_MODEL picks the checkpoint (default google/flan-t5-base, from the cache).
set -eu
build=${1:?build directory with t5_detector_bench}
python=${2:?a python with torch and transformers}
bench=$(find "$build" -name t5_detector_bench -type f | head -n 1)
inputs=$(mktemp)
trap 'rm -f "$inputs"' EXIT
"$bench" --dump-inputs "$inputs"
"$bench"
"$python" "$(dirname "$0")/../../tools/transformer_reference/bench_t5_detector_torch.py" "$inputs"
