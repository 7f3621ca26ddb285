// llm-metrics calibrate: a monotone map from a metric's score to the probability that a record
// is labelled consistent, for `faithfulness --calibration`.
//
//   llm-metrics evaluate faithfulness --input frank_valid.csv --label-column label
//       --config config.json --scores-out scores.jsonl
//   llm-metrics calibrate --scores scores.jsonl --label-column label --output map.json
//   llm-metrics faithfulness --input new.csv --config config.json --calibration map.json
//
// --scores is any table (.csv, .jsonl) with a score column and a 0/1 label column: the
// --scores-out file of `evaluate` is one, and so is a table of one's own. The map is the
// isotonic fit (pipeline::Calibration) on the development side of a seeded split of the rows
// (--split dev, the default, so that the other side can check it), or on every row
// (--split all). Rows with an empty label or score are left out. The map is written with the
// data it was fitted on (file name, rows, hash, score range), the score column and the split;
// with a split, the map's ROC-AUC, Brier score and expected calibration error on the
// held-out side are printed and written under "split"."held_out". --language (default en)
// names the language of the texts behind the scores; it is written as "language" and a run
// in another language refuses the map.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "labels.hpp"
#include "host/errors.hpp"
#include "host/value.hpp"
#include "metric_commands.hpp"
#include "pipeline/calibration.hpp"
#include "pipeline/evaluation.hpp"
#include "run_common.hpp"
#include "text/language.hpp"

namespace app {

namespace {

struct CalibrateArgs {
  std::string scores;
  std::string label_column;
  std::string score_column = "faithfulness";
  std::string output;
  std::string split = "dev";
  double fraction = 0.5;
  uint64_t seed = 42;
  std::string group_column;
  double range_tolerance = pipeline::CalibrationOptions{}.range_tolerance;
  std::string language = "en";
  std::optional<std::string> positive_label;
};

std::string figure(double v) {
  if (std::isnan(v)) return "n/a";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.4f", v);
  return buf;
}

// The map's figures on the rows it was not fitted on.
std::string held_out_line(const std::optional<pipeline::CalibrationCheck>& check) {
  if (!check) return "llm-metrics calibrate: no held-out rows (--split all): the map is not checked";
  std::string line = "llm-metrics calibrate: held out " + std::to_string(check->records) +
                     " rows: ROC-AUC " + figure(check->roc_auc) +
                     (std::isnan(check->roc_auc) ? " (one class only)" : "") + ", Brier score " +
                     figure(check->brier) + ", expected calibration error " +
                     figure(check->expected_calibration_error) + " (" +
                     std::to_string(check->bins) + " bins)";
  if (check->out_of_range > 0)
    line += "; " + std::to_string(check->out_of_range) +
            " rows left out, scored beyond the map's accepted range";
  return line;
}

int run_calibrate(const CalibrateArgs& args) {
  check_output_paths({{.name = "--scores", .role = "scores file", .path = args.scores}},
                     {{.name = "--output", .role = "output", .path = args.output}});
  std::string language;
  try {
    language = std::string(text::language_info(text::parse_language(args.language)).code);
  } catch (const host::Error& e) {
    throw UsageError(std::string("--language: ") + e.what());
  }
  const host::DataFrame table = read_input(args.scores);
  try {
    const pipeline::TableCalibration fitted = pipeline::calibrate_table(
        table,
        {.label_column = args.label_column,
         .score_column = args.score_column,
         .split = args.split != "all",
         .fraction = args.fraction,
         .seed = args.seed,
         .group_column = args.group_column,
         .range_tolerance = args.range_tolerance,
         .language = language,
         .file = std::filesystem::path(args.scores).filename().string(),
         .table_name = "'" + args.scores + "'",
         .positive_label = args.positive_label,
         .label_hint = " (--positive-label names the label that means supported, e.g. "
                       "--positive-label supported; every other label then means not)"});
    warn_if_inverted("calibrate", fitted.fit_roc_auc, args.label_column, args.positive_label);
    const host::Value& out = fitted.map;
    write_text(args.output, out.dump(2) + "\n");
    std::cerr << "llm-metrics calibrate: fitted on " << fitted.fitted << " of " << fitted.rows
              << " rows of '" << args.scores << "'"
              << (args.split == "all" ? "" : " (development side of the split)") << "; "
              << fitted.knots << " knots written to '" << args.output << "'\n";
    std::cerr << held_out_line(fitted.check) << "\n";
  } catch (const host::ValueError& e) {
    throw UsageError(e.what());
  } catch (const host::ColumnError& e) {
    throw UsageError(e.what());
  }
  return kExitOk;
}

}  // namespace

Runner add_calibrate_command(CLI::App& app) {
  auto args = std::make_shared<CalibrateArgs>();
  CLI::App* cmd = app.add_subcommand(
      "calibrate",
      "Fit a monotone map (isotonic regression) from a score to the probability of the "
      "consistent label, for `faithfulness --calibration`");
  cmd->add_option("--scores", args->scores,
                  "Table (.csv, .jsonl) of scores and 0/1 labels, e.g. the --scores-out file of "
                  "`llm-metrics evaluate faithfulness`")
      ->required();
  cmd->add_option("--label-column", args->label_column, "Column of the 0/1 labels")->required();
  cmd->add_option("--positive-label", args->positive_label,
                  "The label value that means supported / consistent (default 1): a label "
                  "equal to it counts as 1 and any other as 0 (--positive-label 0 for labels "
                  "where 1 means hallucinated)");
  cmd->add_option("--output", args->output, "Write the map (JSON) here")->required();
  cmd->add_option("--score-column", args->score_column, "Column of the scores")->capture_default_str();
  cmd->add_option("--split", args->split,
                  "Rows fitted on: dev (the development side of a seeded split, leaving the "
                  "rest to check the map) or all")
      ->capture_default_str()
      ->check(CLI::IsMember({"dev", "all"}));
  cmd->add_option("--fraction", args->fraction, "Share of the rows on the development side")
      ->capture_default_str();
  cmd->add_option("--seed", args->seed, "Seed of the split")->capture_default_str();
  cmd->add_option("--group-column", args->group_column,
                  "Rows with the same value here (the source document) stay on one side");
  cmd->add_option("--range-tolerance", args->range_tolerance,
                  "How far beyond the fitted score range, as a share of its width, a score is "
                  "still mapped; farther ones are refused")
      ->capture_default_str();
  cmd->add_option("--language", args->language,
                  "Language of the texts the scores were computed on (ISO 639-1 code or English "
                  "name). It does not change the fit; it is written with the map, and "
                  "`faithfulness --calibration` refuses the map for a run in another language")
      ->capture_default_str();
  return [args] { return run_calibrate(*args); };
}

}  // namespace app
