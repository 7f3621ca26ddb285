// llm-metrics <metric>: one subcommand per registered metric, e.g.
//
//   llm-metrics faithfulness --input records.csv [--config config.json] [--metric-group rag]
//       [--context-column C ...] [--question-column Q] [--record-level] [--mode record|row]
//       [--response-column response] [--id-column id] [--nli-model builtin|table:FILE|DIR]
//       [--output result.json] [--format json|jsonl|csv] [--sentences FILE.csv|.jsonl]
//       [--jobs N] [--shard I/N] [--records-jsonl F [--resume]] [--on-bad-row skip [--skipped F]]
//       [--on-record-error fail|skip]
//       [--report report.html] [--calibration map.json] [--progress auto|always|never]
//       [--language CODE]
//   llm-metrics blanc --input news.csv --document-column document --summary-column summary
//       [--id-column id] [--config config.json] [--record-level] [--mlm builtin|DIR]
//       [--language CODE]
//
// The options are the metric's settings (its runner's parameters); the result map is printed
// as JSON, NaN as null, with "scorer" last. --format jsonl writes the per-record results, one
// per line, and csv one flat row per record (pipeline/flat.hpp); --sentences adds a table of
// one row per response sentence. Every output is written from the records kept on disk
// (streamed_output.cpp). A result that is the metric's error record is printed too (with
// --format json), and the command then exits with 1.
#include "metric_commands.hpp"

#include <charconv>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "flat_output.hpp"
#include "host/errors.hpp"
#include "host/value.hpp"
#include "pipeline/prepare.hpp"
#include "progress.hpp"
#include "text/language.hpp"

namespace app {

namespace {

using Kind = pipeline::Parameter::Kind;

std::string flag_of(const pipeline::Parameter& p) {
  std::string flag = "--" + (p.option.empty() ? p.name : p.option);
  for (char& c : flag)
    if (c == '_') c = '-';
  return flag;
}

bool is_model(const pipeline::Parameter& p) {
  return p.kind == Kind::nli_model || p.kind == Kind::masked_lm;
}

}  // namespace

void add_metric_options(CLI::App* cmd, MetricOptions& options) {
  cmd->add_option("--input", options.run.input, options.runner->input_help())->required();
  for (const pipeline::Parameter& p : options.runner->parameters()) {
    if (p.kind == Kind::flag) {
      cmd->add_flag(flag_of(p), options.flags[p.name], p.help);
      continue;
    }
    if (p.kind == Kind::texts) {
      cmd->add_option(flag_of(p), options.lists[p.name], p.help)->take_all();
      continue;
    }
    std::string& value = options.texts[p.name];
    if (p.default_value.is_text()) value = p.default_value.as_text();
    if (p.kind == Kind::count && p.default_value.is_int()) value = p.default_value.int_text();
    CLI::Option* option = cmd->add_option(flag_of(p), value, p.help);
    if (p.required) option->required();
    if (is_model(p))
      option->check(CLI::Validator(
          [](std::string& v) {
            return v.empty() ? std::string("must name a model (builtin for the builtin one)")
                             : std::string();
          },
          "MODEL"));
    if (p.kind == Kind::nli_precision)
      option->check(CLI::Validator(
          [](std::string& v) {
            return v == "fp32" || v == "int8" ? std::string() : "must be fp32 or int8, got '" + v + "'";
          },
          ""))
          ->type_name("fp32|int8");
    if (p.kind == Kind::count) option->type_name("N");
    if (p.show_default) option->capture_default_str();
  }
}

std::vector<PathUse> metric_reads(const MetricOptions& options) {
  std::vector<PathUse> reads = {{.name = "--input", .role = "input", .path = options.run.input}};
  for (const pipeline::Parameter& p : options.runner->parameters()) {
    if (p.kind != Kind::config && !is_model(p)) continue;
    const auto it = options.texts.find(p.name);
    if (it == options.texts.end() || it->second.empty()) continue;
    if (p.kind == Kind::config)
      reads.push_back({.name = flag_of(p), .role = "configuration file", .path = it->second});
    else if (it->second.starts_with("table:"))
      reads.push_back({.name = flag_of(p), .role = "model table", .path = it->second.substr(6)});
  }
  return reads;
}

PathUse records_use(const RunArgs& args) {
  return {.name = "records file", .role = "records file", .path = args.records_jsonl};
}

PathUse output_use(const std::string& output) {
  if (output.empty()) return standard_output();
  return {.name = "--output", .role = "output", .path = output};
}

namespace {

// The settings of the options (a configuration read from its file), and the option that
// names the run's model, for messages.
host::Value settings_of(const MetricOptions& args, std::string& model_flag) {
  host::Value settings = host::Value::map();
  for (const pipeline::Parameter& p : args.runner->parameters()) {
    if (p.kind == Kind::flag) {
      settings[p.name] = args.flags.at(p.name);
      continue;
    }
    if (p.kind == Kind::texts) {
      const std::vector<std::string>& given = args.lists.at(p.name);
      if (given.empty()) continue;  // not given
      host::Value list = host::Value::list();
      for (const std::string& t : given) list.push_back(host::Value(t));
      settings[p.name] = list;
      continue;
    }
    const std::string& value = args.texts.at(p.name);
    if (is_model(p) && model_flag.empty()) model_flag = flag_of(p);
    if (value.empty()) continue;  // not given: the metric's default
    if (p.kind == Kind::count) {
      int64_t n = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || end != value.data() + value.size() || n < 1)
        throw UsageError(flag_of(p) + " must be a whole number of at least 1, got '" + value + "'");
      settings[p.name] = n;
      continue;
    }
    settings[p.name] = p.kind == Kind::config ? read_config_file(value) : host::Value(value);
  }
  return settings;
}

}  // namespace

pipeline::PreparedRun prepare_metric(const MetricOptions& args, const host::DataFrame* table,
                                     const std::function<void(const pipeline::MetricRun&)>& check_run) {
  const RunArgs& a = args.run;
  std::string model_flag;
  const host::Value settings = settings_of(args, model_flag);
  pipeline::PrepareOptions options{
      .jobs = a.jobs,
      .threads = a.threads,
      .bad_rows = a.on_bad_row == "skip" ? pipeline::BadRows::skip : pipeline::BadRows::refuse,
      .record_errors = a.on_record_error == "skip" ? pipeline::RecordErrors::skip
                                                   : pipeline::RecordErrors::fail,
      .model_option = model_flag,
      .records_path = a.records_jsonl,
      .resume = a.resume,
      .overwrite = a.overwrite,
      .other_files = {{"input", a.input}, {"output", a.output}}};
  if (check_run) options.with_run = [&](pipeline::MetricRun& run) { check_run(run); };
  try {
    if (!a.shard.empty()) options.shard = pipeline::parse_shard(a.shard);
  } catch (const host::Error& e) {
    throw UsageError(e.what());
  }
  if (a.resume && a.records_jsonl.empty())
    throw UsageError("--resume needs --records-jsonl FILE (the records of the earlier run)");
  if (a.overwrite && a.records_jsonl.empty())
    throw UsageError("--overwrite applies to --records-jsonl FILE, which was not given");
  if (a.resume && a.overwrite)
    throw UsageError("--resume keeps the records of --records-jsonl, --overwrite drops them: "
                     "give one of them");
  try {
    pipeline::PreparedRun prepared = pipeline::prepare_run(
        *args.runner, settings, {.path = a.input, .table = table, .name = a.input}, options);
    // What the runner says of the first rows (text of another language than the run's).
    for (const std::string& w : prepared.warnings)
      std::cerr << "llm-metrics " << args.runner->name() << ": warning: " << w << '\n';
    return prepared;
  } catch (const host::GeneralError&) {
    throw;  // a model that could not be fetched, a disk that failed: not the input's fault
  } catch (const host::Error& e) {
    throw UsageError(e.what());  // everything a run checks before it scores is its input
  }
}

namespace {

// The prepared run scored with progress on standard error.
pipeline::ScoredRun score_with_progress(const MetricOptions& args, pipeline::PreparedRun& prepared,
                                        pipeline::ScoreOptions options) {
  std::mutex progress_mu;
  // Every record of the shard, the resumed ones counted as done.
  const size_t total = prepared.kept_rows();
  Progress progress(args.runner->name(), total, parse_progress_mode(args.run.progress),
                    total - std::min(prepared.to_do, total));
  size_t reported = 0;
  options.jobs = args.run.jobs;
  options.on_progress = [&](size_t n) {
    std::lock_guard lock(progress_mu);
    if (n > reported) {
      progress.advance(n - reported);
      reported = n;
    }
  };
  pipeline::ScoredRun scored = pipeline::score_run(prepared, options);
  progress.finish();
  return scored;
}

}  // namespace

Scored score_prepared(const MetricOptions& args, pipeline::PreparedRun& prepared) {
  return {.part = score_with_progress(args, prepared, {}).part,
          .scorer = prepared.scorer_name,
          .mode = prepared.mode};
}

Scored score_metric(const MetricOptions& args, const host::DataFrame& table) {
  pipeline::PreparedRun prepared = prepare_metric(args, &table);
  return score_prepared(args, prepared);
}

Streamed stream_metric(const MetricOptions& args) {
  pipeline::PreparedRun prepared = prepare_metric(args, nullptr);
  return stream_prepared(args, prepared);
}

Streamed stream_prepared(const MetricOptions& args, pipeline::PreparedRun& prepared) {
  const RunArgs& a = args.run;
  // Beside the output (the system's temporary folder for standard output, or an output that
  // is not a regular file such as a pipe or /dev/full).
  const std::string folder = [&] {
    std::error_code ec;
    const auto status = std::filesystem::status(a.output, ec);
    if (a.output.empty() || (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)))
      return std::filesystem::temp_directory_path().string();
    const std::filesystem::path parent = std::filesystem::path(a.output).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
  }();
  pipeline::ScoredRun scored =
      score_with_progress(args, prepared, {.on_disk = true, .folder = folder});
  Streamed out{.part = std::move(scored.part),
               .store = std::move(*scored.store),
               .run = prepared.run,
               .scorer = prepared.scorer_name,
               .rows = {.input = prepared.source.path,
                        .read = {.columns = prepared.table_columns, .start = prepared.shard_start},
                        .begin = prepared.begin,
                        .end = prepared.end,
                        .skipped = {}}};
  for (const pipeline::BadRow& b : prepared.bad) out.rows.skipped.push_back(b.row);
  return out;
}

namespace {

struct MetricArgs {
  explicit MetricArgs(const pipeline::MetricRunner& r) : metric(r) {}
  MetricOptions metric;
  std::string report;
  std::string calibration;
  FlatOutputArgs flat;
};

// The metric's error record of a finished part: its first line on standard error, exit 1.
int report_error(const pipeline::MetricRunner& runner, const pipeline::Part& part) {
  const host::Value& error = part.error.at("error");
  const std::string text = error.is_text() ? error.as_text() : error.repr();
  std::cerr << "llm-metrics " << runner.name() << ": " << text.substr(0, text.find('\n')) << '\n';
  return kExitFailure;
}

int run_metric(const MetricArgs& args) {
  const pipeline::MetricRunner& runner = *args.metric.runner;
  std::vector<PathUse> reads = metric_reads(args.metric);
  reads.push_back({.name = "--calibration", .role = "calibration map", .path = args.calibration});
  check_output_paths(reads, {output_use(args.metric.run.output),
                             {.name = "--report", .role = "report", .path = args.report},
                             {.name = "--sentences", .role = "sentence table", .path = args.flat.sentences},
                             {.name = "--skipped", .role = "table of skipped rows", .path = args.flat.skipped},
                             records_use(args.metric.run)});
#ifdef LLM_METRICS_HAS_TRANSFORMER_ENGINE
  // A model named by id is fetched while its models load, with the run's own progress setting.
  try {
    models::hub::set_default_progress(hub_progress(parse_progress_mode(args.metric.run.progress)));
  } catch (const host::Error& e) {
    throw UsageError(e.what());
  }
#endif
  const pipeline::Format format =
      check_flat_output(args.flat, args.metric.run.output, !args.metric.run.shard.empty());
  if (!args.flat.skipped.empty() && args.metric.run.on_bad_row != "skip" &&
      args.metric.run.on_record_error != "skip")
    throw UsageError("--skipped lists the rows --on-bad-row skip leaves out; give --on-bad-row "
                     "skip with it (or --on-record-error skip, for records the scorer fails on)");
  std::optional<pipeline::Calibration> calibration;
  host::Value calibration_map;
  std::string calibration_language;
  if (!args.calibration.empty()) {
    if (!args.metric.run.shard.empty())
      throw UsageError("--calibration applies to a whole result, not to a --shard part");
    calibration = load_calibration(args.calibration, runner.name(), &calibration_language);
    calibration_map = read_json_file(args.calibration, "calibration file");
  }
  pipeline::PreparedRun prepared = prepare_metric(args.metric, nullptr, [&](const pipeline::MetricRun& run) {
    if (!calibration) return;
    const std::string language = runner.language(run);
    if (language != calibration_language)
      throw UsageError("--calibration: '" + args.calibration + "' was fitted on scores of " +
                       calibration_language + " texts, and this run scores " + language +
                       " ones (llm-metrics calibrate --language " + language +
                       " fits a map for them)");
  });
  if (calibration)
    check_calibration_fits(args.calibration, calibration_map, prepared.mode, prepared.scorer);
  // Read, scored and written a chunk at a time, so that memory does not grow with the table;
  // every output is written from the records kept on disk.
  const Streamed streamed = stream_prepared(args.metric, prepared);
  const pipeline::Part& part = streamed.part;
  finish_streamed(args.metric.run, streamed, calibration,
                  {.format = format, .sentences = args.flat.sentences, .report = args.report});
  if (part.error.is_map() && part.error.contains("error")) return report_error(runner, part);
  std::string skipping;
  for (const auto& [option, value] : {std::pair{"--on-bad-row", &args.metric.run.on_bad_row},
                                      std::pair{"--on-record-error", &args.metric.run.on_record_error}})
    if (*value == "skip") skipping += (skipping.empty() ? "" : ", ") + std::string(option) + " skip";
  report_skipped(runner.name(), args.metric.run.input, part.skipped_rows, args.flat, skipping);
  return kExitOk;
}

}  // namespace

Runner add_metric_command(CLI::App& app, const pipeline::MetricRunner& runner) {
  auto args = std::make_shared<MetricArgs>(runner);
  CLI::App* cmd = app.add_subcommand(runner.name(), runner.description());
  add_metric_options(cmd, args->metric);
  if (runner.has_report())
    cmd->add_option("--report", args->report,
                    "Also write a self-contained HTML page of the scores and attributions");
  if (runner.calibrates())
    cmd->add_option("--calibration", args->calibration,
                    "A map written by `llm-metrics calibrate`: adds \"" + runner.name() +
                        "_probability\" to each per-record result (record_level); refused when "
                        "the scores lie outside the range it was fitted on, or come from another "
                        "scoring mode, scorer or language than the map was fitted for");
  add_run_options(cmd, args->metric.run);
  add_flat_output_options(cmd, args->flat, runner.sentence_table(host::Value::list()).has_value());
  return [args] { return run_metric(*args); };
}

pipeline::Calibration load_calibration(const std::string& path, const std::string& score_key,
                                       std::string* language) {
  const host::Value value = read_json_file(path, "calibration file");
  const host::Value column = value.is_map() ? value.get(kCalibrationScoreColumnKey) : host::Value();
  if (column.is_text() && column.as_text() != score_key)
    throw UsageError("calibration file '" + path + "' maps \"" + column.as_text() +
                     "\" scores, not \"" + score_key + "\"");
  const host::Value fitted_for = value.is_map() ? value.get(kCalibrationLanguageKey) : host::Value();
  if (language != nullptr) *language = "en";
  if (!fitted_for.is_absent()) {
    if (!fitted_for.is_text())
      throw UsageError("calibration file '" + path + "': \"" + kCalibrationLanguageKey +
                       "\" must be a language code, got " + fitted_for.repr());
    try {
      const text::Language l = text::parse_language(fitted_for.as_text());
      if (language != nullptr) *language = std::string(text::language_info(l).code);
    } catch (const host::Error& e) {
      throw UsageError("calibration file '" + path + "': " + e.what());
    }
  }
  try {
    return pipeline::Calibration::from_value(value, path);
  } catch (const host::Error& e) {
    throw UsageError(e.what());
  }
}

void check_calibration_fits(const std::string& path, const host::Value& map,
                            const host::Value& mode, const host::Value& scorer) {
  if (!map.is_map()) return;
  const host::Value fitted_mode = map.get(kCalibrationModeKey);
  if (!fitted_mode.is_absent() && !mode.is_absent() && fitted_mode.dump() != mode.dump())
    throw UsageError("calibration file '" + path + "' was fitted on " + fitted_mode.dump() +
                     "-mode scores; this run scores in " + mode.dump() + " mode");
  // The same weights are the same scorer wherever they lie: the path is left out.
  auto without_path = [](const host::Value& v) {
    if (!v.is_map()) return v.dump();
    host::Value kept = host::Value::map();
    for (const auto& [k, e] : v.as_map())
      if (k != "path") kept[k] = e;
    return kept.dump();
  };
  const host::Value fitted_scorer = map.get(kCalibrationScorerKey);
  if (!fitted_scorer.is_absent() && !scorer.is_absent() &&
      without_path(fitted_scorer) != without_path(scorer))
    throw UsageError("calibration file '" + path + "' was fitted on scores of the scorer " +
                     fitted_scorer.dump() + "; this run scores with " + scorer.dump());
}

}  // namespace app
