// The metric subcommands, made from the metrics' runners (pipeline/metric_runner.hpp): the
// options of a metric and its scoring, shared by `llm-metrics <metric>` and by `evaluate`,
// which scores a labelled file exactly as the metric's subcommand does.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "output_paths.hpp"
#include "host/data_frame.hpp"
#include "pipeline/calibration.hpp"
#include "pipeline/flat.hpp"
#include "pipeline/metric_runner.hpp"
#include "pipeline/prepare.hpp"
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
  std::map<std::string, std::vector<std::string>> lists;
};

// --input and one option per setting of the metric (--<name with dashes>).
void add_metric_options(CLI::App* cmd, MetricOptions& options);

// The files a run of the metric reads (--input, configuration files, a table:FILE model) and
// the records file it writes, for check_output_paths.
std::vector<PathUse> metric_reads(const MetricOptions& options);
PathUse records_use(const RunArgs& args);
// --output, or standard output when the result goes there.
PathUse output_use(const std::string& output);

struct Scored {
  pipeline::Part part;
  std::string scorer;  // what scored, for reports
  host::Value mode;    // MetricRunner::scoring_mode
};

// The run of the options over --input (`table`, when given, is the input read into memory):
// pipeline::prepare_run with the options' settings and run options, its refusals UsageError
// (a model that could not be fetched stays a host::GeneralError). `check_run`, when given,
// sees the run once its settings are checked, before anything is loaded or scored (it
// throws UsageError to refuse it).
pipeline::PreparedRun prepare_metric(const MetricOptions& options, const host::DataFrame* table,
                                     const std::function<void(const pipeline::MetricRun&)>& check_run = {});
// The prepared run scored with progress on standard error, its records in memory. The
// metric's error record comes back in Part::error.
Scored score_prepared(const MetricOptions& options, pipeline::PreparedRun& prepared);
// Both: the metric over `table` (read from options.run.input).
Scored score_metric(const MetricOptions& options, const host::DataFrame& table);

// The metric over its input file read in chunks, as score_metric scores the whole table (the
// same preparation): the rows are read, scored and written a chunk at a time by
// options.run.jobs threads, and the per-record results are kept on disk (the records file,
// or a temporary file beside the output) until the outputs are written from them
// (finish_streamed), so that memory does not grow with the table.
struct Streamed {
  pipeline::Part part = {};  // its records are in `store`
  pipeline::RecordStore store;
  pipeline::MetricRun run = {};
  std::string scorer = {};  // what scored, for reports (MetricRunner::load_models)
  // The rows of the stored records, to read them again (a report shows each record's input):
  // rows [begin, end) of `input` less the rows skipped, read with `read` (which begins at the
  // shard's first row).
  struct Rows {
    std::string input;
    host::TableReader::Options read;
    size_t begin = 0, end = 0;
    std::vector<size_t> skipped;  // sorted
  } rows = {};
};
// The run prepared by prepare_metric (without a table), or as given.
Streamed stream_metric(const MetricOptions& options);
Streamed stream_prepared(const MetricOptions& options, pipeline::PreparedRun& prepared);

// What finish_streamed writes besides --output (empty: not asked).
struct StreamedOutputs {
  pipeline::Format format = pipeline::Format::json;
  std::string sentences;  // --sentences FILE (.csv or .jsonl)
  std::string report;     // --report FILE
};

// The outputs of a streamed run (streamed_output.cpp, the one place that writes outputs from
// records on disk), each written as the records are read back in row order: --output (replaced
// atomically) or standard output in `outputs.format` (json: with --shard the part, else the
// merged result, pipeline::merge_stored; jsonl, csv: the per-record results, nothing for a
// failed run), the sentence table, and the report (two more passes over the records, with
// their rows read again from the input). A calibration adds each record's probability as it
// is written; every record is checked against it first (UsageError "--calibration: ...",
// nothing written).
void finish_streamed(const RunArgs& args, const Streamed& streamed,
                     const std::optional<pipeline::Calibration>& calibration = std::nullopt,
                     const StreamedOutputs& outputs = {});

// `llm-metrics <runner name>`: score a table, write the result (and the report, for a metric
// that has one).
Runner add_metric_command(CLI::App& app, const pipeline::MetricRunner& runner);

// The keys of a calibration map beside the calibration's own fields (calibration.hpp).
using pipeline::kCalibrationLanguageKey;
using pipeline::kCalibrationModeKey;
using pipeline::kCalibrationScoreColumnKey;
using pipeline::kCalibrationScorerKey;

// A map written by `llm-metrics calibrate`, for scores of `score_key`, and in `language` the
// code of the language it was fitted for. UsageError naming the file when it cannot be read,
// is not a calibration, was fitted on another score or names an unknown language.
pipeline::Calibration load_calibration(const std::string& path, const std::string& score_key,
                                       std::string* language = nullptr);
// UsageError naming both when the map at `path` (as read_json_file gives it) was fitted for
// another scoring mode or another scorer than `mode` / `scorer`; a map that does not say
// (fitted on a table of one's own) is taken as it is.
void check_calibration_fits(const std::string& path, const host::Value& map,
                            const host::Value& mode, const host::Value& scorer);


}  // namespace app
