// The metric subcommands, made from the metrics' runners (pipeline/metric_runner.hpp): the
// options of a metric and its scoring, shared by `llm-metrics <metric>` and by `evaluate`,
// which scores a labelled file exactly as the metric's subcommand does.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "commands.hpp"
#include "host/data_frame.hpp"
#include "pipeline/calibration.hpp"
#include "pipeline/metric_runner.hpp"
#include "pipeline/run.hpp"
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
// metric. The metric's error record comes back in Part::error. `check_run`, when given, sees
// the run once its settings are checked, before anything is loaded or scored (it throws
// UsageError to refuse it).
Scored score_metric(const MetricOptions& options, const host::DataFrame& table,
                    const std::function<void(const pipeline::MetricRun&)>& check_run = {});

// `llm-metrics <runner name>`: score a table, write the result (and the report, for a metric
// that has one).
Runner add_metric_command(CLI::App& app, const pipeline::MetricRunner& runner);

// The name under which `llm-metrics calibrate` writes the score column a map was fitted on,
// beside the calibration's own fields.
inline constexpr const char* kCalibrationScoreColumnKey = "score_column";
// ... and the language of the texts whose scores it was fitted on (an ISO 639-1 code; a map
// without it was fitted on English ones). Scores of one scorer are spread differently in
// another language, so a map is applied only to runs in its own.
inline constexpr const char* kCalibrationLanguageKey = "language";

// A map written by `llm-metrics calibrate`, for scores of `score_key`, and in `language` the
// code of the language it was fitted for. UsageError naming the file when it cannot be read,
// is not a calibration, was fitted on another score or names an unknown language.
pipeline::Calibration load_calibration(const std::string& path, const std::string& score_key,
                                       std::string* language = nullptr);

}  // namespace app
