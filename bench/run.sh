#!/usr/bin/env bash
# Runs every benchmark of a build tree: bench/run.sh [BUILD_DIR]
# The transformer engine runs side by side with PyTorch eager when Debian's python3-torch is
# there; the sentence splitter side by side with NLTK (python3-nltk).
set -euo pipefail
build="${1:-build}"
here="$(cd "$(dirname "$0")" && pwd)"
found=0
for b in "$build"/bin/bench_*; do
  [ -x "$b" ] && [ -f "$b" ] || continue
  found=1
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2 --benchmark_counters_tabular=true
done
if [ -x "$build/bin/transformer_bench" ]; then
  found=1
  if /usr/bin/python3 -c "import torch" 2>/dev/null; then
    echo "== transformer engine and PyTorch eager, same shapes and threads"
    "$here/transformer/compare_with_torch.sh" "$build"
  else
    echo "== transformer_bench (install python3-torch to compare with PyTorch)"
    "$build/bin/transformer_bench" --benchmark_min_time=0.5
  fi
fi
if [ -x "$build/bin/transformer_e2e_bench" ]; then
  found=1
  echo "== faithfulness end to end: 50 FRANK records, random-weight bert-base and deberta-v3-base NLI models"
  "$build/bin/transformer_e2e_bench" --benchmark_counters_tabular=true
  if /usr/bin/python3 -c "import torch" 2>/dev/null; then
    echo "== the same model inputs through PyTorch eager"
    "$build/bin/transformer_e2e_bench" --dump-inputs "$build/bench-inputs"
    for f in "$build"/bench-inputs/*-record.json; do
      /usr/bin/python3 "$here/../tools/transformer_reference/bench_torch_pairs.py" "$f"
    done
  fi
fi
[ "$found" = 1 ] || echo "no benchmark programs in $build (configure with LLM_METRICS_BUILD_BENCH=ON)"
