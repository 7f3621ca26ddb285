// BlancScore: the BLANC summarisation metric as a plug-in metric of the host framework.
//
// It scores each prediction (a summary) against its reference (the document) with BLANC-help,
// which it does not compute itself: it loads the BLANC-help metric module through the
// evaluation-library loader from <dir of this module>/../libblanc_help.so and hands it texts.
//
//   host::load_module(host::module_root() + "/metrics/llm/common/impl/libblanc.so");
//   auto m = host::service_provider<host::LLMMetric>::create("BlancScore");
//   m->initialize(host::Value::map({{"configuration", host::Value::map({{"record_level", true}})}}));
//   host::Value r = m->compute(nullptr, &summaries, &documents,
//                              host::Value::map({{"record_ids", ids}}));
//   // {"record_level_metrics": [{"record_id": ..., "blanc": ...}, ...], "scores": [...],
//   //  "masked_lm": ..., "metric_value": ..., "mean": ..., "min": ..., "max": ..., "std": ...,
//   //  "total_records": ...}
//
// initialize must run before anything else; until then every operation fails with
// host::AttributeError naming the member it lacks. One object serves one call at a time: it
// keeps per-call state (whether add or add_batch ran, the per-record scores so far).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/data_frame.hpp"
#include "host/evaluate.hpp"
#include "host/metric.hpp"
#include "host/summaries.hpp"
#include "host/value.hpp"

namespace blanc {

// The tables pre_processing hands back (absent stays absent).
struct Tables {
  std::optional<host::DataFrame> predictions;
  std::optional<host::DataFrame> references;
};

class LLM_METRICS_EXPORT BlancScore : public host::LLMMetric {
 public:
  // Set-up: the base class's initialize gets `options` only; then the BLANC implementation
  // (the BlancHelp library) and the loader are checked, the configuration holder is kept,
  // the BLANC-help module is loaded and record_level is read (general value, then the
  // value for this metric in its groups). When the BlancHelp library or the loader is missing,
  // an install hint goes to standard output and the host::ImportError is passed on.
  // A record_level that is not true, false or a number is a host::TypeError naming its key.
  // "language" (general value, then this metric's in its groups; English when absent), an
  // ISO 639-1 code or English name, is handed to BLANC-help with every call and chooses its
  // sentence splitter: host::TypeError when it is not text, host::ValueError when unknown.
  void initialize(const host::Value& configuration = host::Value(),
                  const host::Value& options = host::Value()) override;

  // Returns the metric type: host::BLANC.
  std::string get_metric_type() const override;
  // Returns the metric group types to which this metric belongs: a new list of summarization,
  // generation, extraction, qa and the shared group.
  host::Value get_metric_group_type() const override;

  // Hand one portion (add) or batch (add_batch) of predictions and references to the loaded
  // metric for a later compute; with record_level, their record ids are kept for that
  // compute, whose per-record scores they take (each record is scored once, by the loaded
  // metric's one pass). Only the first column of each table is read. `sources` is not used.
  void add(const host::DataFrame* sources, const host::DataFrame* predictions,
           const host::DataFrame* references, const host::Value& options = host::Value()) override;
  void add_batch(const host::DataFrame* sources, const host::DataFrame* predictions,
                 const host::DataFrame* references,
                 const host::Value& options = host::Value()) override;

  // Where a derived metric prepares the tables that add and add_batch use; here unchanged.
  virtual Tables pre_processing(const host::DataFrame* predictions,
                                const host::DataFrame* references);

  // The result map: "record_level_metrics" first when record_level is set, then the loaded
  // metric's result with the summary statistics of its "scores" merged in. After add or
  // add_batch, the result covers everything handed over and the tables are not looked at.
  // Failures become the host's error record ("Error: <message>. Stacktrace: <trace>").
  host::Value compute(const host::DataFrame* sources, const host::DataFrame* predictions,
                      const host::DataFrame* references,
                      const host::Value& options = host::Value()) override;

 private:
  void initialize_parameters();
  // With record_level: the records' ids, waiting for their scores from the next compute of
  // the loaded metric (`first` its index among the scores that compute returns).
  void note_records(const std::vector<host::Value>& predictions, const std::vector<host::Value>& references,
                    const host::Value& options, size_t first);
  void take_record_scores(const host::Value& scores);
  void accumulate(const host::DataFrame* predictions, const host::DataFrame* references,
                  const host::Value& options, bool batch);
  host::evaluate::Metric& evaluate() const;
  bool is_batch_call() const;
  const host::Value& record_level() const;
  const host::Value& records_scores() const;
  // `kwargs` with the configured masked LM (and its threads) and language, when there are.
  host::Value with_language(host::Value kwargs) const;

  // Members that initialize sets, in its order; empty until then.
  std::optional<host::Value> configuration_;
  std::unique_ptr<host::evaluate::Metric> evaluate_;
  std::optional<bool> is_batch_call_;
  std::optional<host::Value> record_level_;
  std::optional<host::Value> records_scores_;
  host::Value language_;  // as configured; absent for the default, English
  host::Value masked_lm_;  // as configured; absent for the BlancHelp library's choice
  host::Value masked_lm_threads_;  // as configured; absent for all cores
  std::vector<std::pair<host::Value, size_t>> pending_records_;  // (record id, index in the scores)
  size_t handed_over_ = 0;  // predictions given to add / add_batch since initialize
};

// The layout of a BLANC result, in one place for compute and for hosts that merge per-record
// scores computed in parts: the per-record list (when `records` is present), then the
// entries of `score_map` ("scores", the model name, ...), then the summary statistics of
// its scores unless it is an error record.
inline host::Value lay_out_result(const host::Value& records, const host::Value& score_map) {
  host::Value result = host::Value::map();
  if (!records.is_absent()) result["record_level_metrics"] = records;
  for (const auto& [key, value] : score_map.as_map()) result[key] = value;
  if (score_map.contains("scores")) {
    const host::Value summaries = host::get_summaries(score_map.at("scores"));  // kept alive
    for (const auto& [key, value] : summaries.as_map()) result[key] = value;
  }
  return result;
}

// <resolved directory of the module holding BlancScore>/../<file>, not normalised.
std::string beside_module_parent(const std::string& file);

}  // namespace blanc
