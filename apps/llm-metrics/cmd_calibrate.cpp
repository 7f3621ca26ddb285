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

bool blank(const host::Value& cell) {
  if (cell.is_absent() || cell.is_missing()) return true;
  return cell.is_text() && cell.as_text().find_first_not_of(" \t\r\n") == std::string::npos;
}

const std::vector<host::Value>& column_of(const host::DataFrame& table, const std::string& name,
                                          const std::string& file) {
  if (!table.has_column(name)) {
    std::string present;
    for (const std::string& c : table.columns()) present += (present.empty() ? "'" : ", '") + c + "'";
    throw UsageError("column '" + name + "' is not in '" + file + "' (columns: " + present + ")");
  }
  return table.column(name);
}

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

// The one value a column of the scores table holds in every row (the scoring mode, the
// scorer of `evaluate --scores-out`), or absent when the table has no such column.
host::Value same_in_every_row(const host::DataFrame& table, const std::string& column,
                              const std::string& file) {
  if (!table.has_column(column)) return {};
  host::Value first;
  for (const host::Value& cell : table.column(column)) {
    if (cell.is_absent() || cell.is_missing()) continue;
    if (first.is_absent())
      first = cell;
    else if (cell.dump() != first.dump())
      throw UsageError("'" + file + "' mixes scores of different " + column + "s (" +
                       first.dump() + " and " + cell.dump() + "); calibrate them apart");
  }
  return first;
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
  const auto& score_cells = column_of(table, args.score_column, args.scores);
  const auto& label_cells = column_of(table, args.label_column, args.scores);
  const std::vector<host::Value>* group_cells =
      args.group_column.empty() ? nullptr : &column_of(table, args.group_column, args.scores);

  std::vector<double> scores, labels;
  std::vector<std::string> groups;
  size_t skipped = 0;
  try {
    for (size_t r = 0; r < table.num_rows(); ++r) {
      if (blank(score_cells[r]) || blank(label_cells[r])) {
        ++skipped;
        continue;
      }
      const std::string row = " (row " + std::to_string(r + 1) + ")";
      scores.push_back(
          pipeline::numbers_from_cells({score_cells[r]}, "score column '" + args.score_column + "'" + row)
              .front());
      labels.push_back(
          label_value(label_cells[r], args.positive_label, "label column '" + args.label_column + "'" + row));
      if (group_cells != nullptr) {
        const host::Value& g = (*group_cells)[r];
        groups.push_back(g.is_text() ? g.as_text() : g.repr());
      }
    }
    std::vector<size_t> fit_rows, check_rows;
    if (args.split == "all") {
      for (size_t i = 0; i < scores.size(); ++i) fit_rows.push_back(i);
    } else {
      const pipeline::SplitOptions split{.fraction = args.fraction, .seed = args.seed};
      pipeline::Split sides = group_cells != nullptr ? pipeline::development_split(groups, split)
                                                     : pipeline::development_split(scores.size(), split);
      fit_rows = std::move(sides.development);
      check_rows = std::move(sides.held_out);
    }
    {
      // The ranking of the fitted rows: a map fitted on inverted labels maps high scores to
      // low probabilities.
      const std::vector<double> fit_scores = pipeline::take(scores, fit_rows);
      const std::vector<double> fit_labels = pipeline::take(labels, fit_rows);
      try {
        warn_if_inverted("calibrate",
                         pipeline::roc_auc(fit_scores, pipeline::binary_labels(fit_labels)),
                         args.label_column, args.positive_label);
      } catch (const host::ValueError&) {
        // One class, or labels not 0/1: the fit below says so.
      }
    }
    const pipeline::Calibration calibration = pipeline::Calibration::fit(
        pipeline::take(scores, fit_rows), pipeline::take(labels, fit_rows),
        {.file = std::filesystem::path(args.scores).filename().string(),
         .label_column = args.label_column},
        {.range_tolerance = args.range_tolerance});

    host::Value out = calibration.to_value();
    out[kCalibrationScoreColumnKey] = args.score_column;
    // `faithfulness --calibration` refuses the map for scores of another mode or scorer.
    const host::Value mode = same_in_every_row(table, kCalibrationModeKey, args.scores);
    const host::Value scorer = same_in_every_row(table, kCalibrationScorerKey, args.scores);
    if (!mode.is_absent()) out[kCalibrationModeKey] = mode;
    if (!scorer.is_absent()) out[kCalibrationScorerKey] = scorer;
    out[kCalibrationLanguageKey] = language;
    host::Value split = host::Value::map({{"method", args.split == "all" ? "all" : "development"}});
    if (args.split != "all") {
      split["fraction"] = args.fraction;
      split["seed"] = static_cast<int64_t>(args.seed);
      if (group_cells != nullptr) split["group_column"] = args.group_column;
    }
    split["rows"] = static_cast<int64_t>(table.num_rows());
    split["skipped"] = static_cast<int64_t>(skipped);
    split["fitted"] = static_cast<int64_t>(fit_rows.size());
    std::optional<pipeline::CalibrationCheck> check;
    if (!check_rows.empty()) {
      check = pipeline::check_calibration(calibration, pipeline::take(scores, check_rows),
                                          pipeline::take(labels, check_rows));
      split["held_out"] = pipeline::check_to_value(*check);
    }
    out["split"] = split;
    write_text(args.output, out.dump(2) + "\n");
    std::cerr << "llm-metrics calibrate: fitted on " << fit_rows.size() << " of "
              << table.num_rows() << " rows of '" << args.scores << "'"
              << (args.split == "all" ? "" : " (development side of the split)") << "; "
              << calibration.knots().size() << " knots written to '" << args.output << "'\n";
    std::cerr << held_out_line(check) << "\n";
  } catch (const host::ValueError& e) {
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
