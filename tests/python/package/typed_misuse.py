"""Calls the stubs must reject; the checker expects mypy to report each line marked "error"."""

import llm_metrics

table = [{"context": "The cat sat.", "response": "The cat sat."}]
llm_metrics.faithfulness(table, config={}, jobs="4")  # error: jobs is an int
llm_metrics.faithfulness(table, {"context_columns": ["context"]})  # error: config is keyword-only
llm_metrics.blanc(table, document_column="context")  # error: summary_column is required
result = llm_metrics.faithfulness(table, config={})
text: str = result["metric_value"]  # error: a float
llm_metrics.Corvisk(max_seq_length="512")  # error: an int
