#!/usr/bin/env bash
# Scores the bundled examples with the embedded default models (no download needed) and
# writes the HTML report of the faithfulness run.
#
#   examples/demo.sh [path/to/llm-metrics] [report.html]
#
# The report goes beside the build directory of the tool by default (build/demo-report.html).
set -euo pipefail
tool="${1:-build/bin/llm-metrics}"
here="$(cd "$(dirname "$0")" && pwd)"
out="$(realpath "$(dirname "$tool")/..")"
case "$out" in "$PWD"/*) out="${out#"$PWD"/}" ;; esac  # shown relative to here when inside
report="${2:-$out/demo-report.html}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
has() { "$tool" --help | grep -qE "^  $1 "; }

echo "== $tool --version"
"$tool" --version
if has faithfulness; then
  echo "== faithfulness of RAG answers (examples/rag.csv), row scoring with the builtin scorer"
  "$tool" faithfulness --input "$here/rag.csv" --config "$here/rag_config.json" \
    --metric-group rag --response-column response --id-column id \
    --jobs 2 --records-jsonl "$work/records.jsonl" --report "$report" --progress always \
    --output "$out/demo-faithfulness.json"
  echo "aggregates (the whole result with every record's attributions: $out/demo-faithfulness.json):"
  grep -E '^  "[a-z_]+": [^[{]' "$out/demo-faithfulness.json"
  echo "== one JSON line per record as it finishes (--records-jsonl, after the line of the run's"
  echo "   fingerprint), first 100 characters each"
  tail -n +2 "$work/records.jsonl" | cut -c 1-100
  if has merge; then
    echo "== the same in two shards (--shard 1/2, --shard 2/2) and llm-metrics merge"
    for i in 1 2; do
      "$tool" faithfulness --input "$here/rag.csv" --config "$here/rag_config.json" \
        --id-column id --shard "$i/2" --output "$work/part$i.json"
    done
    "$tool" merge "$work/part2.json" "$work/part1.json" --output "$work/merged.json"
    "$tool" faithfulness --input "$here/rag.csv" --config "$here/rag_config.json" \
      --id-column id --output "$work/single.json"
    if cmp -s "$work/merged.json" "$work/single.json"; then
      echo "merged shards = one run, byte for byte"
    else
      echo "merged shards differ from one run" >&2
      exit 1
    fi
  fi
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
if [ -f "$report" ]; then
  echo "== report of the faithfulness run: $report"
fi
