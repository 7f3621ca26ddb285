// The metric subcommands, made from the metrics' runners (pipeline/metric_runner.hpp): the
// options of a metric and its scoring, shared by `llm-metrics <metric>` and by `evaluate`,
// which scores a labelled file exactly as the metric's subcommand does.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "commands.hpp"
#include "host/data_frame.hpp"
#include "pipeline/calibration.hpp"
#include "pipeline/metric_runner.hpp"
#include "pipeline/run.hpp"
#include "pipeline/streamed.hpp"
#include "run_common.hpp"

namespace app {

struct MetricOptions {
  explicit MetricOptions(const pipeline::MetricRunner& r) : runner(&r) {}
  const pipeline::MetricRunner* runner;
  RunArgs run;
  // The value of each setting by parameter name: text (a configuration: its file, empty
  // when not given) and flags.
  std::map<std::string, std::string> texts;
  std::map<std::string, bool> flags;
};

// --input and one option per setting of the metric (--<name with dashes>).
void add_metric_options(CLI::App* cmd, MetricOptions& options);

struct Scored {
  pipeline::Part part;
  std::string scorer;  // what scored, for reports
  // What was scored, for reports that show each record's input.
  pipeline::MetricRun run;
  pipeline::MetricInputs inputs;
};

// The metric over `table` (read from options.run.input) with the run options of options.run.
// UsageError for bad input: the settings, the columns, the model, the table checks of the
// metric. The metric's error record comes back in Part::error.
Scored score_metric(const MetricOptions& options, const host::DataFrame& table);

// The metric over its input file read in chunks, as score_metric scores the whole table (the
// same checks, refusals and result): the rows are read, scored and written a chunk at a time
// by options.run.jobs threads, and the per-record results are kept on disk (the records file,
// or a temporary file beside the output) until the result is written from them
// (finish_streamed), so that memory does not grow with the table. With --shard only the
// shard's rows are read for scoring (after a pass over the file for its checks).
struct Streamed {
  pipeline::Part part;  // its records are in `store`
  pipeline::RecordStore store;
};
Streamed stream_metric(const MetricOptions& options);

// finish() of a streamed run (streamed_output.cpp, the one place that writes a result from
// records on disk): with --shard the part, else the merged result (pipeline::merge_stored),
// written to --output (replaced atomically) or standard output, the records read back in
// row order. A calibration adds each record's probability as it is written; every record is
// checked against it first (UsageError "--calibration: ...", nothing written).
void finish_streamed(const RunArgs& args, const Streamed& streamed,
                     const std::optional<pipeline::Calibration>& calibration);

// `llm-metrics <runner name>`: score a table, write the result (and the report, for a metric
// that has one).
Runner add_metric_command(CLI::App& app, const pipeline::MetricRunner& runner);

// The name under which `llm-metrics calibrate` writes the score column a map was fitted on,
// beside the calibration's own fields.
inline constexpr const char* kCalibrationScoreColumnKey = "score_column";

// A map written by `llm-metrics calibrate`, for scores of `score_key`. UsageError naming the
// file when it cannot be read, is not a calibration, or was fitted on another score.
pipeline::Calibration load_calibration(const std::string& path, const std::string& score_key);

}  // namespace app
