// The option sets and the scoring of the metric subcommands, shared by `faithfulness` and
// `blanc` and by `evaluate`, which scores a labelled file exactly as they do.
#pragma once

#include <string>

#include "commands.hpp"
#include "host/data_frame.hpp"
#include "pipeline/calibration.hpp"
#include "pipeline/run.hpp"
#include "run_common.hpp"

namespace app {

struct FaithfulnessOptions {
  RunArgs run;
  std::string config;
  std::string metric_group = "rag";
  std::string response_column = "response";
  std::string id_column;
  std::string nli_model = "builtin";
  int threads = 0;  // of a transformer model; 0: all cores
};

// --input, --config, --metric-group, --response-column, --id-column, --nli-model, --threads.
void add_faithfulness_options(CLI::App* cmd, FaithfulnessOptions& options);

// The faithfulness metric over `table` (read from options.run.input) with the run options
// of options.run. UsageError for bad input: the configuration, the columns, the scorer, the
// table checks of the metric.
pipeline::Part score_faithfulness(const FaithfulnessOptions& options, const host::DataFrame& table);

struct BlancOptions {
  RunArgs run;
  std::string document_column;
  std::string summary_column;
  std::string id_column;
  std::string config;
  bool record_level = false;
  std::string mlm = "builtin";
};

// --input, --document-column, --summary-column, --id-column, --config, --record-level, --mlm.
void add_blanc_options(CLI::App* cmd, BlancOptions& options);

// The BLANC metric over `table`; the metric's error record comes back in Part::error.
pipeline::Part score_blanc(const BlancOptions& options, const host::DataFrame& table);

// The name under which `llm-metrics calibrate` writes the score column a map was fitted on,
// beside the calibration's own fields.
inline constexpr const char* kCalibrationScoreColumnKey = "score_column";

// A map written by `llm-metrics calibrate`, for scores of `score_key`. UsageError naming the
// file when it cannot be read, is not a calibration, or was fitted on another score.
pipeline::Calibration load_calibration(const std::string& path, const std::string& score_key);

}  // namespace app
