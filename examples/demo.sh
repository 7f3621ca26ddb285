#!/usr/bin/env bash
# Scores the bundled examples with the embedded default models (no download needed).
set -euo pipefail
tool="${1:-build/bin/llm-metrics}"
here="$(cd "$(dirname "$0")" && pwd)"
has() { "$tool" --help | grep -qE "^  $1 "; }

echo "== $tool --version"
"$tool" --version
if has faithfulness; then
  echo "== faithfulness of RAG answers (examples/rag.csv), row scoring with the builtin scorer"
  "$tool" faithfulness --input "$here/rag.csv" --config "$here/rag_config.json" \
    --metric-group rag --response-column response --id-column id
fi
if has blanc; then
  echo "== BLANC-help of summaries (examples/summaries.csv), builtin masked LM"
  "$tool" blanc --input "$here/summaries.csv" --document-column document \
    --summary-column summary --id-column id --record-level
fi
if has sentences; then
  echo "== sentences the metric sees"
  echo "Dr. Smith arrived at 5 p.m. on Jan. 3. He left early." | "$tool" sentences
fi
if has pos; then
  echo "== is 'in New York' a bare fact?"
  "$tool" pos --single-fact "in New York"
fi
