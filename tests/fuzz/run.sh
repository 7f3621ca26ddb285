#!/usr/bin/env bash
# Runs libFuzzer targets for a bounded time each: run.sh BUILD_DIR SECONDS FUZZER...
# Each starts from the seed corpus that suits it; new inputs go to a scratch corpus.
set -euo pipefail
build="$1"; seconds="$2"; shift 2
here="$(cd "$(dirname "$0")" && pwd)"
for f in "$@"; do
  bin="$(find "$build" -type f -name "$f" -perm -u+x | head -n1)"
  [ -n "$bin" ] || { echo "fuzzer $f not built" >&2; exit 1; }
  work="$build/fuzz-corpus/$f"; mkdir -p "$work"
  case "$f" in
    transformer_safetensors_fuzzer) seeds="$here/../data/transformer/bert-nli" ;;
    transformer_tokenizer_json_fuzzer) seeds="$here/../data/transformer/bert-mlm" ;;
    transformer_model_config_fuzzer) seeds="$here/../../models/transformer/fuzz/config-corpus" ;;
    *) seeds="$here/corpus" ;;
  esac
  # Seeds small enough to mutate quickly (a weights file is not a useful text seed).
  find "$seeds" -maxdepth 1 -type f -size -2M -exec cp -n {} "$work"/ \; 2>/dev/null || true
  echo "== $f for ${seconds}s"
  "$bin" -max_total_time="$seconds" -rss_limit_mb=4096 -print_final_stats=1 "$work" 2>&1 | tail -n 4
done
