// One self-contained HTML page (no network, no script) of a faithfulness result: the
// aggregate scores, a histogram of record scores, and for each record its response with every
// sentence shaded by its score; opening a sentence shows the context pieces it was attributed
// to, with their columns and scores.
#pragma once

#include <string>

#include "host/value.hpp"

namespace pipeline {

struct FaithfulnessReportOptions {
  std::string title = "llm-metrics faithfulness report";
  std::string source;  // shown under the title, e.g. the input file name
};

// `result` is the faithfulness result map; its "record_level_metrics" (when present) give the
// records. Every attribution layout the metric produces is understood: one piece per entry
// ("feature_value", one score) or grouped by column ("feature_values", a list of scores).
std::string faithfulness_report_html(const host::Value& result, const FaithfulnessReportOptions& options = {});

}  // namespace pipeline
