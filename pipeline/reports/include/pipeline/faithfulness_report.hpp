// One self-contained HTML page (no network, no script) of a faithfulness result: the
// aggregate scores, a histogram of record scores, an index of the records worst first, and
// for each record its question and context (folded) and its response with every sentence
// shaded by its score; opening a sentence shows the context pieces it was attributed to, with
// their columns and scores.
//
// Texts are written once per page: a context or a piece that several records share (FRANK
// scores ~4.5 summaries per article) is shown where it first appears and linked from the
// others, which keeps a report of thousands of records to a page a browser opens at once.
//
// The page of a table of any size is written in two passes over its records, which a host
// reads back from where it keeps them (write_faithfulness_report): memory holds one record
// and its input at a time, and of the others a score and a few numbers each.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/data_frame.hpp"
#include "host/value.hpp"
#include "pipeline/run.hpp"

namespace pipeline {

// What the report shows of a record's input: its question and its context cells.
struct ReportRecordInput {
  host::Value record_id = {};                                       // checked against the result's
  host::Value question = {};                                        // text, or absent/missing
  std::vector<std::pair<std::string, host::Value>> contexts = {};  // (column, cell)
};

// One per record of the result, in its order (record ids may repeat, so they are matched by
// position; a record whose id differs from its entry's shows no inputs).
using ReportInputs = std::vector<ReportRecordInput>;

struct FaithfulnessReportOptions {
  std::string title = "llm-metrics faithfulness report";
  std::string source = {};  // shown under the title, e.g. the input file name
  // For faithfulness_report_html: records without an entry show no question or context.
  ReportInputs inputs = {};
  // What the scorer gives a verbatim copy (a sentence against itself): the end of its range,
  // where the shading is greenest and the legend ends. 1 when unknown.
  double copy_score = 1.0;
};

// The question and context of the records of `inputs` that `shard` scores (all of them by
// default), as the metric reads them under `config`: its "question_column", and its
// "context_columns" (or, without them, the first input column that is not the question).
// `sources` is the metric's input table (context and question columns), one row per entry of
// `record_ids`.
ReportInputs faithfulness_report_inputs(const host::Value& config, const host::DataFrame& sources,
                                        const host::Value& record_ids, const Shard& shard = {});

// What the report shows of row `row` of `sources` (the metric's input table, or a chunk of it
// read from its file), as faithfulness_report_inputs reads it.
ReportRecordInput faithfulness_report_input(const host::Value& config,
                                            const host::DataFrame& sources,
                                            const host::Value& record_id, size_t row);

// The records of a page, each with its input (nullptr: none shown) in result order: a call
// visits every one of them, and the page makes two calls.
using ReportRecordVisitor =
    std::function<void(const host::Value& record, const ReportRecordInput* input)>;
using ReportRecords = std::function<void(const ReportRecordVisitor& visit)>;

// The page, written piece by piece to `write`: `result` gives the aggregates (its
// "record_level_metrics", which only says that the result has per-record results, is not
// read) and `records` the records. options.inputs is not read. host::GeneralError when the
// temporary file the index waits in cannot be written.
void write_faithfulness_report(const host::Value& result, const ReportRecords& records,
                               const FaithfulnessReportOptions& options,
                               const std::function<void(std::string_view)>& write);

// `result` is the faithfulness result map; its "record_level_metrics" (when present) give the
// records. Every attribution layout the metric produces is understood: one piece per entry
// ("feature_value", one score) or grouped by column ("feature_values", a list of scores).
std::string faithfulness_report_html(const host::Value& result, const FaithfulnessReportOptions& options = {});

}  // namespace pipeline
