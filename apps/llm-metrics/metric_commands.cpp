// llm-metrics <metric>: one subcommand per registered metric, e.g.
//
//   llm-metrics faithfulness --input records.csv [--config config.json] [--metric-group rag]
//       [--context-column C ...] [--question-column Q] [--record-level] [--mode record|row]
//       [--response-column response] [--id-column id] [--nli-model builtin|table:FILE|DIR]
//       [--output result.json] [--format json|jsonl|csv] [--sentences FILE.csv|.jsonl]
//       [--jobs N] [--shard I/N] [--records-jsonl F [--resume]]
//       [--report report.html] [--calibration map.json] [--progress auto|always|never]
//       [--language CODE]
//   llm-metrics blanc --input news.csv --document-column document --summary-column summary
//       [--id-column id] [--config config.json] [--record-level] [--mlm builtin|DIR]
//       [--language CODE]
//
// The options are the metric's settings (its runner's parameters); the result map is printed
// as JSON, NaN as null, with "scorer" last. --format jsonl writes the per-record results, one
// per line, and csv one flat row per record (pipeline/flat.hpp); --sentences adds a table of
// one row per response sentence. A result that is the metric's error record is printed too
// (with --format json), and the command then exits with 1.
#include "metric_commands.hpp"

#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "flat_output.hpp"
#include "host/errors.hpp"
#include "host/value.hpp"
#include "pipeline/bad_rows.hpp"
#include "pipeline/fingerprint.hpp"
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
    CLI::Option* option = cmd->add_option(flag_of(p), value, p.help);
    if (p.required) option->required();
    if (is_model(p))
      option->check(CLI::Validator(
          [](std::string& v) {
            return v.empty() ? std::string("must name a model (builtin for the builtin one)")
                             : std::string();
          },
          "MODEL"));
    if (p.show_default) option->capture_default_str();
  }
}

PreparedRun prepare_metric(const MetricOptions& args, const host::DataFrame& table,
                           const std::function<void(const pipeline::MetricRun&)>& check_run) {
  const pipeline::MetricRunner& runner = *args.runner;
  host::Value settings = host::Value::map();
  std::string model_flag;
  for (const pipeline::Parameter& p : runner.parameters()) {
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
    settings[p.name] = p.kind == Kind::config ? read_config_file(value) : host::Value(value);
  }
  PreparedRun prepared;
  try {
    prepared.run = runner.make_run(settings, args.run.jobs);
    prepared.run.models.threads = args.run.threads;
    prepared.inputs = runner.inputs(table, prepared.run, args.run.input);
  } catch (const host::Error& e) {
    throw UsageError(e.what());
  }
  if (check_run) check_run(prepared.run);
  try {
    prepared.scorer = runner.load_models(prepared.run);
    prepared.scorer_identity = runner.scorer(prepared.run);
  } catch (const host::Error& e) {
    throw UsageError(model_flag + ": " + e.what());  // no such model directory or id
  }
  prepared.mode = runner.scoring_mode(prepared.run);
  try {
    // The table checks (empty tables, context columns) are about the input.
    runner.check_table(prepared.run, prepared.inputs);
  } catch (const host::AttributeError& e) {
    throw UsageError(e.what());
  }
  try {
    if (!args.run.shard.empty()) prepared.shard = pipeline::parse_shard(args.run.shard);
  } catch (const host::Error& e) {
    throw UsageError(e.what());
  }
  // Every cell a record would fail on, before any record is scored.
  const auto [begin, end] = pipeline::shard_rows(prepared.inputs.rows(), prepared.shard);
  prepared.bad = pipeline::find_bad_rows(runner, prepared.run, prepared.inputs, begin, end);
  if (!prepared.bad.empty()) prepared.lines = pipeline::row_lines(args.run.input);
  const std::vector<pipeline::BadRow>& bad = prepared.bad;
  if (!bad.empty() && args.run.on_bad_row != "skip") {
    constexpr size_t kShown = 20;
    std::string text = std::to_string(bad.size()) + (bad.size() == 1 ? " row" : " rows") +
                       " of " + args.run.input +
                       " cannot be scored; nothing was scored (--on-bad-row skip scores the "
                       "others):";
    for (size_t k = 0; k < bad.size() && k < kShown; ++k) {
      const auto line = prepared.line_of(bad[k].row);
      text += "\n  " + args.run.input + ":" +
              (line ? std::to_string(*line) : "row " + std::to_string(bad[k].row + 1)) +
              ": record " + pipeline::record_key(bad[k].record_id) + ": " + bad[k].reason;
    }
    if (bad.size() > kShown) text += "\n  and " + std::to_string(bad.size() - kShown) + " more";
    throw UsageError(text);
  }
  prepared.fingerprint = pipeline::run_fingerprint(runner, prepared.run,
                                                   pipeline::file_input_hash(args.run.input));
  return prepared;
}

Scored score_prepared(const MetricOptions& args, const PreparedRun& prepared) {
  const pipeline::MetricRunner& runner = *args.runner;
  Scored scored;
  scored.scorer = prepared.scorer;
  scored.mode = prepared.mode;
  const pipeline::Fingerprint& fingerprint = *prepared.fingerprint;
  if (args.run.on_bad_row != "skip" || prepared.bad.empty()) {
    scored.part = run_parts(args.run, runner.name(), prepared.inputs.record_ids, prepared.shard,
                            fingerprint, [&](pipeline::RunOptions o) {
                              o.validate = false;  // checked by prepare_metric
                              return pipeline::run_part(runner, prepared.run, prepared.inputs, o);
                            });
  } else {
    // The shard's good rows, scored as a table of their own; the part still names its shard
    // of the whole table, and lists the rows it skipped.
    const auto [begin, end] = pipeline::shard_rows(prepared.inputs.rows(), prepared.shard);
    const pipeline::MetricInputs kept =
        pipeline::select_rows(prepared.inputs, pipeline::rows_without(begin, end, prepared.bad));
    scored.part = run_parts(args.run, runner.name(), kept.record_ids, {}, fingerprint,
                            [&](pipeline::RunOptions o) {
                              o.validate = false;
                              return pipeline::run_part(runner, prepared.run, kept, o);
                            });
    scored.part.shard = prepared.shard;
    scored.part.table_records = prepared.inputs.rows();
    scored.part.first_row = begin;
    host::Value skipped = host::Value::list();
    for (const pipeline::BadRow& b : prepared.bad) {
      host::Value entry = host::Value::map({{"row", static_cast<int64_t>(b.row + 1)}});
      if (const auto line = prepared.line_of(b.row)) entry["line"] = static_cast<int64_t>(*line);
      entry["record_id"] = b.record_id;
      entry["reason"] = b.reason;
      skipped.push_back(entry);
    }
    scored.part.skipped_rows = skipped;
  }
  scored.part.fingerprint = fingerprint;
  return scored;
}

Scored score_metric(const MetricOptions& args, const host::DataFrame& table) {
  return score_prepared(args, prepare_metric(args, table));
}

namespace {

struct MetricArgs {
  explicit MetricArgs(const pipeline::MetricRunner& r) : metric(r) {}
  MetricOptions metric;
  std::string report;
  std::string calibration;
  FlatOutputArgs flat;
};

int run_metric(const MetricArgs& args) {
  const pipeline::MetricRunner& runner = *args.metric.runner;
  const pipeline::Format format =
      check_flat_output(args.flat, args.metric.run.output, !args.metric.run.shard.empty());
  const host::DataFrame table = read_input(args.metric.run.input);
  std::optional<pipeline::Calibration> calibration;
  host::Value calibration_map;
  std::string calibration_language;
  if (!args.calibration.empty()) {
    if (!args.metric.run.shard.empty())
      throw UsageError("--calibration applies to a whole result, not to a --shard part");
    calibration = load_calibration(args.calibration, runner.name(), &calibration_language);
    calibration_map = read_json_file(args.calibration, "calibration file");
  }
  const PreparedRun prepared = prepare_metric(args.metric, table, [&](const pipeline::MetricRun& run) {
    if (!calibration) return;
    const std::string language = runner.language(run);
    if (language != calibration_language)
      throw UsageError("--calibration: '" + args.calibration + "' was fitted on scores of " +
                       calibration_language + " texts, and this run scores " + language +
                       " ones (llm-metrics calibrate --language " + language +
                       " fits a map for them)");
  });
  if (calibration)
    check_calibration_fits(args.calibration, calibration_map, prepared.mode,
                           prepared.scorer_identity);
  Scored scored = score_prepared(args.metric, prepared);
  pipeline::Part& part = scored.part;
  if (calibration) {
    try {
      pipeline::add_calibrated_probabilities(part.records, *calibration);
    } catch (const host::ValueError& e) {
      throw UsageError("--calibration: " + std::string(e.what()));
    }
  }
  const bool failed = part.error.is_map() && part.error.contains("error");
  // The error record is JSON: written where JSON goes, and only to standard error otherwise.
  if (format == pipeline::Format::json)
    finish(args.metric.run, part);
  else if (!failed)
    write_records(format, args.metric.run.output, runner, part.records);
  // The metric's error record; with --shard it is also inside the part that was written.
  if (failed) {
    const host::Value& error = part.error.at("error");
    const std::string text = error.is_text() ? error.as_text() : error.repr();
    std::cerr << "llm-metrics " << runner.name() << ": " << text.substr(0, text.find('\n'))
              << '\n';
    return kExitFailure;
  }
  write_sentences(args.flat, runner, part.records);
  if (!args.report.empty()) {
    // The report shows every record, also when the result itself has no per-record list;
    // with --shard it is the report of the shard's records.
    pipeline::Part with_records = part;
    with_records.record_level = true;
    with_records.shard = {};
    const host::Value full = pipeline::merge({with_records});
    write_text(args.report,
               *runner.report_html(
                   full, "input: " + args.metric.run.input + ", scorer: " + scored.scorer,
                   prepared.run, prepared.inputs, prepared.shard));
  }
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
