// llm-metrics evaluate: how well a metric's scores agree with human labels.
//
//   llm-metrics evaluate faithfulness --input frank_valid.csv --label-column label
//       --config config.json [the options of `faithfulness`] [--threshold 0.5]
//       [--labels auto|binary|numeric] [--seed 42] [--resamples 1000]
//       [--output figures.json] [--report report.html] [--scores-out scores.jsonl]
//   llm-metrics evaluate blanc --input dailynews_300.csv --label-column human_score
//       --document-column document --summary-column summary [the options of `blanc`] ...
//
// The file is scored exactly as the metric's own subcommand scores it, with the label column
// taken out of the table first (a label is never an input of the metric). Each record's score
// ("faithfulness", "blanc") is joined with its row's label and the figures of
// pipeline::evaluate are printed as JSON, followed by "skipped".
//
// Rows without a label (an empty cell) and records the metric could not score (a NaN score)
// are left out of the figures and counted under "skipped": {"missing_label", "missing_score"};
// a label that is there but is not a number is bad input naming its row (exit 2), as are
// labels of a single class and anything else that leaves a figure undefined.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands.hpp"
#include "host/errors.hpp"
#include "host/value.hpp"
#include "metric_commands.hpp"
#include "pipeline/evaluation.hpp"
#include "pipeline/plots.hpp"
#include "labels.hpp"
#include "run_common.hpp"

namespace app {

namespace {

struct EvaluateArgs {
  std::string label_column;
  double threshold = 0.5;
  std::string labels = "auto";
  std::optional<std::string> positive_label;
  uint64_t seed = pipeline::kDefaultSeed;
  size_t resamples = pipeline::kDefaultResamples;
  std::string output;
  std::string report;
  std::string scores_out;
};

// What was scored, ready to be joined with the labels.
struct Evaluated {
  std::string metric;  // also the key of the score in each per-record result
  std::string scorer;  // for the report
  pipeline::Part part;
  host::Value mode;    // the metric's scoring mode, or absent
};

bool blank(const host::Value& cell) {
  if (cell.is_absent() || cell.is_missing()) return true;
  if (!cell.is_text()) return false;
  return cell.as_text().find_first_not_of(" \t\r\n") == std::string::npos;
}

std::string describe_record(size_t row, const host::Value& record) {
  const host::Value id = record.is_map() ? record.get("record_id") : host::Value();
  std::string text = "row " + std::to_string(row + 1);
  if (id.is_text()) text += " (record '" + id.as_text() + "')";
  return text;
}

void add_evaluate_options(CLI::App* cmd, EvaluateArgs& args) {
  CLI::Option* input = cmd->get_option("--input");
  input->description(input->get_description() + ", and the label column");
  cmd->add_option("--label-column", args.label_column,
                  "Column of the human labels: 1 = consistent / good, 0 = not; or a numeric "
                  "human score. It is taken out of the table before scoring")
      ->required();
  cmd->add_option("--threshold", args.threshold,
                  "Threshold of balanced_accuracy, precision, recall and f1 (score >= T counts "
                  "as consistent)")
      ->capture_default_str();
  cmd->add_option("--labels", args.labels,
                  "Kind of labels: auto (binary when every label is 0 or 1), binary, numeric")
      ->capture_default_str()
      ->check(CLI::IsMember({"auto", "binary", "numeric"}));
  cmd->add_option("--positive-label", args.positive_label,
                  "The label value that means supported / consistent (default 1): a label "
                  "equal to it counts as 1 and any other as 0, e.g. --positive-label 0 for "
                  "labels where 1 means hallucinated, --positive-label supported for text "
                  "labels");
  cmd->add_option("--seed", args.seed, "Seed of the bootstrap intervals")->capture_default_str();
  cmd->add_option("--resamples", args.resamples, "Bootstrap resamples (0: no intervals)")
      ->capture_default_str();
  cmd->add_option("--output", args.output, "Write the figures here instead of standard output");
  cmd->add_option("--report", args.report,
                  "Also write a self-contained HTML page of the figures with the ROC curve, "
                  "balanced accuracy against the threshold and a reliability diagram");
  cmd->add_option("--scores-out", args.scores_out,
                  "Also write one JSON line per row: record_id, the score, the label, the "
                  "scoring mode and the scorer, the input of `llm-metrics calibrate`");
}

// The evaluation's run options: those of the metric's subcommand but --output (the figures
// take it) and --shard (figures need every record).
void add_evaluate_run_options(CLI::App* cmd, RunArgs& run) {
  add_run_options(cmd, run);
  cmd->remove_option(cmd->get_option("--output"));
  cmd->remove_option(cmd->get_option("--shard"));
}

void write_scores(const std::string& path, const Evaluated& scored, const std::string& label_column,
                  const std::vector<host::Value>& label_cells) {
  std::string text;
  const host::List& records = scored.part.records.as_list();
  for (size_t r = 0; r < records.size(); ++r) {
    host::Value line = host::Value::map({{"record_id", records[r].get("record_id")},
                                         {scored.metric, records[r].get(scored.metric)},
                                         {label_column, label_cells[r]}});
    if (label_cells[r].is_missing()) line[label_column] = host::Value();  // null, not NaN
    // What the scores came from, so that a map fitted on them is not applied to others.
    if (!scored.mode.is_absent()) line[kCalibrationModeKey] = scored.mode;
    if (!scored.part.scorer.is_absent()) line[kCalibrationScorerKey] = scored.part.scorer;
    text += line.dump() + "\n";
  }
  write_text(path, text);
}

int evaluate_scored(const EvaluateArgs& args, const std::string& input,
                    const std::vector<host::Value>& label_cells, const Evaluated& scored) {
  if (!scored.part.error.is_absent()) {
    const host::Value error = scored.part.error.get("error");
    const std::string text = error.is_text() ? error.as_text() : scored.part.error.repr();
    std::cerr << "llm-metrics evaluate: " << text.substr(0, text.find('\n')) << '\n';
    return kExitFailure;
  }
  const host::List& records = scored.part.records.as_list();
  if (records.size() != label_cells.size())
    throw host::AssertionError("the metric returned " + std::to_string(records.size()) +
                               " records for " + std::to_string(label_cells.size()) + " rows");

  const std::string what = "label column '" + args.label_column + "'";
  std::vector<double> scores, labels;
  int64_t missing_label = 0, missing_score = 0;
  for (size_t r = 0; r < records.size(); ++r) {
    if (blank(label_cells[r])) {
      ++missing_label;
      continue;
    }
    double label = 0;
    try {
      label = label_value(label_cells[r], args.positive_label, what);
    } catch (const UsageError&) {
      throw UsageError(what + ", " + describe_record(r, records[r]) + ": " +
                       label_cells[r].repr() +
                       " is not a number (--positive-label names the label value that means "
                       "supported, e.g. --positive-label supported; every other one then means "
                       "not)");
    }
    const host::Value score = records[r].get(scored.metric);
    if (!score.is_number())
      throw host::AssertionError(describe_record(r, records[r]) + " has no \"" + scored.metric +
                                 "\" score");
    if (std::isnan(score.as_double())) {
      ++missing_score;
      continue;
    }
    scores.push_back(score.as_double());
    labels.push_back(label);
  }

  if (args.positive_label && args.labels == "numeric")
    throw UsageError("--positive-label makes the labels binary (the positive label 1, any other "
                     "0); it does not go with --labels numeric");
  host::Value figures;
  std::string report;
  try {
    figures = pipeline::evaluate(scores, labels,
                                 {.label_kind = pipeline::parse_label_kind(args.labels),
                                  .threshold = args.threshold,
                                  .seed = args.seed,
                                  .resamples = args.resamples});
    if (!args.report.empty()) {
      const std::string name = std::filesystem::path(input).filename().string();
      report = pipeline::evaluation_report_html(
          figures, scores, labels,
          {.title = scored.metric + " on " + name,
           .details = {{"input", input},
                       {"label column", args.label_column},
                       {"metric", scored.metric},
                       {"scorer", scored.scorer},
                       {"rows skipped", std::to_string(missing_label) + " without a label, " +
                                            std::to_string(missing_score) + " without a score"}}});
    }
  } catch (const host::ValueError& e) {
    throw UsageError(e.what());
  }
  figures["skipped"] =
      host::Value::map({{"missing_label", missing_label}, {"missing_score", missing_score}});

  const host::Value auc = figures.get("roc_auc");
  if (auc.is_number())
    warn_if_inverted("evaluate", auc.as_double(), args.label_column, args.positive_label);
  write_output(args.output, figures.dump(2) + "\n");
  if (!report.empty()) write_text(args.report, report);
  if (!args.scores_out.empty()) write_scores(args.scores_out, scored, args.label_column, label_cells);
  return kExitOk;
}

// The table without its label column, and the labels.
std::pair<host::DataFrame, std::vector<host::Value>> split_labels(const std::string& input,
                                                                  const std::string& column) {
  const host::DataFrame table = read_input(input);
  if (!table.has_column(column)) {
    std::string present;
    for (const std::string& c : table.columns()) present += (present.empty() ? "'" : ", '") + c + "'";
    throw UsageError("label column '" + column + "' is not in '" + input + "' (columns: " +
                     present + ")");
  }
  std::vector<host::Value> labels = table.column(column);
  return {table.drop_column(column), std::move(labels)};
}

}  // namespace

Runner add_evaluate_command(CLI::App& app) {
  CLI::App* cmd = app.add_subcommand(
      "evaluate",
      "Score a labelled file as `faithfulness` or `blanc` does and report how well the scores "
      "agree with the labels: ROC-AUC, balanced accuracy, best threshold, precision, recall "
      "and F1 of the inconsistent class (0/1 labels) or Spearman and Kendall (numeric labels), "
      "each with a bootstrap 95% interval");
  cmd->require_subcommand(1);

  struct Evaluation {
    explicit Evaluation(const pipeline::MetricRunner& r) : metric(r) {}
    MetricOptions metric;
    EvaluateArgs args;
    CLI::App* cmd = nullptr;
  };
  std::vector<std::shared_ptr<Evaluation>> evaluations;
  for (const std::string& name : pipeline::runner_names()) {
    auto e = std::make_shared<Evaluation>(pipeline::runner(name));
    e->cmd = cmd->add_subcommand(name, "Evaluate the " + e->metric.runner->title() + " metric");
    add_metric_options(e->cmd, e->metric);
    add_evaluate_run_options(e->cmd, e->metric.run);
    add_evaluate_options(e->cmd, e->args);
    evaluations.push_back(std::move(e));
  }

  return [evaluations]() -> int {
    for (const auto& e : evaluations) {
      if (!e->cmd->parsed()) continue;
      check_output_paths(metric_reads(e->metric),
                         {output_use(e->args.output),
                          {.name = "--report", .role = "report", .path = e->args.report},
                          {.name = "--scores-out", .role = "scores file", .path = e->args.scores_out},
                          records_use(e->metric.run)});
      auto [table, labels] = split_labels(e->metric.run.input, e->args.label_column);
      Scored scored = score_metric(e->metric, table);
      return evaluate_scored(e->args, e->metric.run.input, labels,
                             {.metric = e->metric.runner->name(),
                              .scorer = std::move(scored.scorer),
                              .part = std::move(scored.part),
                              .mode = scored.mode});
    }
    return kExitUsage;
  };
}

}  // namespace app
