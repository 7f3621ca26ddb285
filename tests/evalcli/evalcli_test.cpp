// `llm-metrics evaluate` and `calibrate` as processes: the figures of a labelled file, the
// label column kept out of the metric, the calibration round trip through
// `faithfulness --calibration`, and the refusals with exit code 2.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tool_process.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::ordered_json;
using tool_process::Exit;
using tool_process::read_file;
using tool_process::TempDir;
using tool_process::write_file;

const std::string kFrank = std::string(LLM_METRICS_SOURCE_DIR) + "/data/eval/frank_valid.csv";
const std::string kNews = std::string(LLM_METRICS_SOURCE_DIR) + "/data/eval/dailynews_300.csv";

using tool_process::run;
using tool_process::run_tool;

// Quotes the cell whether it needs it or not, and doubles inner quotes: a"b becomes "a""b". Commas
// and line breaks inside a text therefore stay in their cell.
std::string csv_field(const std::string& text) {
  std::string out = "\"";
  for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// A CSV reader of the test's own (RFC 4180 quoting), so that small fixtures are cut from the
// bundled data without going through the reader under test.
std::vector<std::vector<std::string>> read_csv(const std::string& path) {
  const std::string text = read_file(path);
  // Starts with one empty row so that rows.back() is valid from the first character on.
  std::vector<std::vector<std::string>> rows(1);
  std::string cell;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // Inside quotes, two quotes in a row stand for one literal quote. This test must come before
      // the closing-quote one, and the extra ++i steps over the second quote, which would
      // otherwise end the quoted part.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        cell += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        // Commas, line feeds and carriage returns inside quotes are data and are kept.
        cell += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      rows.back().push_back(cell);
      cell.clear();
    } else if (c == '\n') {
      // A line feed outside quotes ends both the cell and the row, and opens the next row at once,
      // even at the end of the file.
      rows.back().push_back(cell);
      cell.clear();
      rows.emplace_back();
    } else if (c != '\r') {
      // Carriage returns outside quotes are dropped, so CRLF and LF files give the same cells.
      cell += c;
    }
  }
  // Picks up a last line without a line feed. For "a,b" the cell still holds b; for "a," the cell
  // is empty but the row already has one entry, so the empty last cell is added too.
  if (!cell.empty() || !rows.back().empty()) rows.back().push_back(cell);
  // Removes the empty row opened by a final line feed. Empty text gives an empty table.
  if (rows.back().empty()) rows.pop_back();
  return rows;
}

// Writes a line feed after the last row as well. What it writes, read_csv reads back to the same
// cells, as long as no row is empty.
void write_csv(const fs::path& path, const std::vector<std::vector<std::string>>& rows) {
  std::string text;
  for (const auto& row : rows) {
    for (size_t c = 0; c < row.size(); ++c) {
      if (c > 0) text += ',';
      text += csv_field(row[c]);
    }
    text += "\n";
  }
  write_file(path, text);
}

// FRANK rows picked for both labels: header + 8 consistent and 8 inconsistent summaries.
std::vector<std::vector<std::string>> frank_fixture() {
  const auto rows = read_csv(kFrank);
  // Copies the header, so in the result index r is the r-th record, counted from 1. The tests
  // below rely on this when they edit or compare rows.
  std::vector<std::vector<std::string>> out = {rows[0]};
  int ones = 0, zeros = 0;
  for (size_t r = 1; r < rows.size() && (ones < 8 || zeros < 8); ++r) {
    // A reference to the counter of this row's class, so the check and the increment below act on
    // the right one. A label other than "1" counts as a zero.
    int& count = rows[r][3] == "1" ? ones : zeros;
    // Once a class has 8 rows, further rows of it are passed over while the other class fills up.
    // The chosen rows keep their file order.
    if (count < 8) {
      out.push_back(rows[r]);
      ++count;
    }
  }
  return out;
}

// The json alias is nlohmann's ordered_json, which iterates in insertion order, so the result
// shows the order in which the tool printed the keys.
std::vector<std::string> keys_of(const json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

// ROC-AUC from its definition, ties counting half: the oracle for the joined scores.
double auc_by_pairs(const std::vector<double>& scores, const std::vector<int>& labels) {
  double wins = 0;
  size_t pairs = 0;
  // Compares each row labelled 1 with each row labelled 0. With scores 0.9 and 0.4 for the ones
  // and 0.4 and 0.1 for the zeros, the four pairs give 1 + 1 + 0.5 + 1 = 3.5, so the result is
  // 0.875.
  for (size_t i = 0; i < scores.size(); ++i)
    for (size_t j = 0; j < scores.size(); ++j)
      if (labels[i] == 1 && labels[j] == 0) {
        wins += scores[i] > scores[j] ? 1.0 : scores[i] == scores[j] ? 0.5 : 0.0;
        ++pairs;
      }
  // Needs at least one row of each class; otherwise pairs is 0 and the division gives NaN.
  return wins / static_cast<double>(pairs);
}

TEST(EvaluateCommand, BinaryLabelsGiveTheFiguresInOrderFromTheJoinedScores) {
  TempDir dir;
  write_csv(dir / "labelled.csv", frank_fixture());
  write_file(dir / "config.json", R"({"context_columns": ["context"]})");
  const Exit e = run_tool({"evaluate", "faithfulness", "--input", (dir / "labelled.csv").string(),
                           "--label-column", "label", "--config", (dir / "config.json").string(),
                           "--scores-out", (dir / "scores.jsonl").string(), "--progress", "never"},
                          dir);
  // ASSERT, because after a failed run there are no figures to parse and json::parse would throw
  // on the output.
  ASSERT_EQ(e.code, 0) << e.err;
  const json figures = json::parse(e.out);
  // ElementsAre checks the order as well as the names, so moving a key in the output fails the
  // test.
  EXPECT_THAT(keys_of(figures),
              ElementsAre("roc_auc", "balanced_accuracy", "best_threshold",
                          "best_balanced_accuracy", "precision", "recall", "f1", "ci95",
                          "records", "seed", "threshold", "bootstrap", "skipped"));
  // The intervals cover the seven computed figures; counts and run settings such as records or
  // seed have none.
  EXPECT_THAT(keys_of(figures["ci95"]),
              ElementsAre("roc_auc", "balanced_accuracy", "best_threshold",
                          "best_balanced_accuracy", "precision", "recall", "f1"));
  // The 8 consistent and 8 inconsistent rows of the fixture, none of them skipped.
  EXPECT_EQ(figures["records"], 16);
  EXPECT_EQ(figures["seed"], 42);
  EXPECT_EQ(figures["skipped"], json::parse(R"({"missing_label": 0, "missing_score": 0})"));

  // The scores file holds the row's score beside the row's own label, in file order.
  std::vector<double> scores;
  std::vector<int> labels;
  std::istringstream lines(read_file(dir / "scores.jsonl"));
  const auto fixture = frank_fixture();
  // Starts at 1 because fixture[0] is the header: the first line of the scores file belongs to
  // fixture[1].
  size_t row = 1;
  for (std::string line; std::getline(lines, line); ++row) {
    const json j = json::parse(line);
    // Stops the test if the scores file has more lines than the table has records, before
    // fixture[row] is read out of bounds.
    ASSERT_LT(row, fixture.size());
    EXPECT_THAT(keys_of(j), ElementsAre("record_id", "faithfulness", "label", "mode", "scorer"));
    EXPECT_EQ(j["scorer"], json::parse(R"({"name": "builtin lexical alignment"})"));  // the default
    EXPECT_EQ(j["record_id"], fixture[row][0]);
    // The label is written as the text of its cell, not as a number, which is why it goes through
    // std::stoi below.
    EXPECT_EQ(j["label"], fixture[row][3]);
    scores.push_back(j["faithfulness"].get<double>());
    labels.push_back(std::stoi(j["label"].get<std::string>()));
  }
  // The loop would also pass on a file that ends early; this catches missing lines.
  ASSERT_EQ(scores.size(), 16u);
  // The figure is recomputed from the scores the tool wrote and has to agree to within a few units
  // in the last place, so it also shows that scores and labels were joined row by row.
  EXPECT_DOUBLE_EQ(figures["roc_auc"].get<double>(), auc_by_pairs(scores, labels));
}

// A configuration that names the label column as a context scores with it under
// `faithfulness`, but `evaluate` takes the column out of the table before the metric sees it.
TEST(EvaluateCommand, TheLabelColumnIsNotAnInputOfTheMetric) {
  TempDir dir;
  write_csv(dir / "labelled.csv", frank_fixture());
  write_file(dir / "config.json", R"({"context_columns": ["context", "label"]})");
  // The control run: it succeeds with "label" among the contexts, which shows that the
  // configuration itself is valid for this table.
  const Exit plain = run_tool({"faithfulness", "--input", (dir / "labelled.csv").string(), "--config",
                               (dir / "config.json").string()},
                              dir);
  EXPECT_EQ(plain.code, 0) << plain.err;
  // Same table and configuration as before, so the refusal can only come from evaluate and its
  // label column.
  const Exit evaluated = run_tool({"evaluate", "faithfulness", "--input", (dir / "labelled.csv").string(),
                                   "--label-column", "label", "--config", (dir / "config.json").string()},
                                  dir);
  EXPECT_EQ(evaluated.code, 2);
  EXPECT_THAT(evaluated.err, HasSubstr("should be a subset of columns in the input data frame ['context']"));
}

TEST(EvaluateCommand, RowsWithoutALabelAreSkippedAndCounted) {
  TempDir dir;
  auto rows = frank_fixture();
  // Row 0 is the header, so this blanks the label of the third record.
  rows[3][3] = "";
  write_csv(dir / "labelled.csv", rows);
  write_file(dir / "config.json", R"({"context_columns": ["context"]})");
  const Exit e = run_tool({"evaluate", "faithfulness", "--input", (dir / "labelled.csv").string(),
                           "--label-column", "label", "--config", (dir / "config.json").string()},
                          dir);
  ASSERT_EQ(e.code, 0) << e.err;
  const json figures = json::parse(e.out);
  // One of the 16 records has no label, which leaves 15. It has to show up in missing_label rather
  // than vanish from the counts.
  EXPECT_EQ(figures["records"], 15);
  EXPECT_EQ(figures["skipped"]["missing_label"], 1);
}

TEST(EvaluateCommand, RowsSkippedAsBadRowsLeaveTheirLabelsOut) {
  TempDir dir;
  auto rows = frank_fixture();
  rows[4][2] = "";  // no response: a bad row
  write_csv(dir / "labelled.csv", rows);
  // The reference: the same table with the bad row cut out beforehand, so no skipping is needed.
  auto without = rows;
  without.erase(without.begin() + 4);
  write_csv(dir / "without.csv", without);
  write_file(dir / "config.json", R"({"context_columns": ["context"]})");
  // Both runs go through the same arguments; only the table and the extra flags differ.
  const auto evaluate = [&](const std::string& file, std::vector<std::string> more) {
    std::vector<std::string> args = {"evaluate", "faithfulness", "--input", (dir / file).string(),
                                     "--label-column", "label", "--config",
                                     (dir / "config.json").string()};
    args.insert(args.end(), more.begin(), more.end());
    return run_tool(args, dir);
  };
  const Exit skipped = evaluate("labelled.csv", {"--on-bad-row", "skip"});
  ASSERT_EQ(skipped.code, 0) << skipped.err;
  const Exit dropped = evaluate("without.csv", {});
  ASSERT_EQ(dropped.code, 0) << dropped.err;
  // Compares all figures, intervals included. If the skipped row left its label behind, the score
  // of row 5 would be paired with the label of row 4, and so on down the table.
  EXPECT_EQ(json::parse(skipped.out), json::parse(dropped.out));
  EXPECT_EQ(json::parse(skipped.out)["records"], 15);
}

TEST(EvaluateCommand, NumericLabelsGiveRankCorrelations) {
  TempDir dir;
  auto rows = read_csv(kNews);
  // Cuts the table to keep the run short. The bundled file must have at least 13 rows, since
  // resize would pad a shorter one with empty rows.
  rows.resize(13);  // header + 12 records
  write_csv(dir / "news.csv", rows);
  // No configuration file here: the column flags are enough for this metric.
  const Exit e = run_tool({"evaluate", "blanc", "--input", (dir / "news.csv").string(), "--label-column",
                           "human_score", "--document-column", "document", "--summary-column",
                           "summary"},
                          dir);
  ASSERT_EQ(e.code, 0) << e.err;
  const json figures = json::parse(e.out);
  // With graded labels there are no two classes to separate, so the threshold figures give way to
  // two rank correlations.
  EXPECT_THAT(keys_of(figures), ElementsAre("spearman", "kendall", "ci95", "records", "seed",
                                            "bootstrap", "skipped"));
  EXPECT_EQ(figures["records"], 12);
}

// One table that evaluate must refuse, with a part of the message it must print.
struct Refusal {
  std::string name;
  std::vector<std::vector<std::string>> table;  // header first
  std::string message;
};

TEST(EvaluateCommand, BadLabelsAreRefusedWithExitCode2) {
  const auto base = frank_fixture();
  // The header and the 8 rows labelled 1. With one class there are no pairs to rank, so ROC-AUC is
  // undefined.
  auto single = std::vector<std::vector<std::string>>{base[0]};
  for (size_t r = 1; r < base.size(); ++r)
    if (base[r][3] == "1") single.push_back(base[r]);
  auto text = base;
  // A single word among numeric labels. The expected message says row 5 for index 5, so the tool
  // counts records from 1 and leaves the header out.
  text[5][3] = "yes";
  const Refusal cases[] = {
      {"single class", single, "single class"},
      {"not a number", text, "row 5 (record '" + base[5][0] + "')"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so no output of an earlier case can be mistaken for this
    // one's.
    TempDir dir;
    write_csv(dir / "labelled.csv", c.table);
    write_file(dir / "config.json", R"({"context_columns": ["context"]})");
    const Exit e = run_tool({"evaluate", "faithfulness", "--input", (dir / "labelled.csv").string(),
                             "--label-column", "label", "--config", (dir / "config.json").string()},
                            dir);
    EXPECT_EQ(e.code, 2);
    EXPECT_THAT(e.err, HasSubstr(c.message));
    // A refused run prints nothing on standard output, so a program reading the figures from there
    // never gets part of a result.
    EXPECT_EQ(e.out, "");
  }
  TempDir dir;
  write_csv(dir / "labelled.csv", base);
  write_file(dir / "config.json", R"({"context_columns": ["context"]})");
  // The labels are fine this time; the column named on the command line is not in the table.
  const Exit e = run_tool({"evaluate", "faithfulness", "--input", (dir / "labelled.csv").string(),
                           "--label-column", "verdict", "--config", (dir / "config.json").string()},
                          dir);
  EXPECT_EQ(e.code, 2);
  EXPECT_THAT(e.err, HasSubstr("label column 'verdict' is not in"));
}

// The same FRANK labels written three ways: 1 = consistent (the default), 1 = hallucinated,
// and as words. --positive-label names the value that means supported; the figures are then
// those of the plain labels, and labels that rank backwards (ROC-AUC below 0.5) get a warning
// naming the flag.
TEST(EvaluateCommand, PositiveLabelNamesTheValueThatMeansSupported) {
  const auto base = frank_fixture();
  // Rewrites the label cells and leaves the header, the texts and the row order as they are, so
  // the metric's scores stay the same across the variants.
  auto recode = [&](const char* one, const char* zero) {
    auto t = base;
    for (size_t r = 1; r < t.size(); ++r) t[r][3] = t[r][3] == "1" ? one : zero;
    return t;
  };
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> table;
    std::vector<std::string> flag;
    bool same_as_plain;  // the figures of the plain labels
    bool warned;
  };
  // The two columns of flags follow from whether the value taken as positive really marks the
  // supported rows. Where it does not, the ranking runs backwards and a warning is due.
  const Case cases[] = {
      {"plain", base, {}, true, false},
      {"plain, --positive-label 1", base, {"--positive-label", "1"}, true, false},
      {"inverted", recode("0", "1"), {}, false, true},
      {"inverted, --positive-label 0", recode("0", "1"), {"--positive-label", "0"}, true, false},
      {"words", recode("supported", "hallucinated"), {"--positive-label", "supported"}, true, false},
      {"words, the wrong one", recode("supported", "hallucinated"),
       {"--positive-label", "hallucinated"}, false, true},
  };
  TempDir dir;
  write_file(dir / "config.json", R"({"context_columns": ["context"]})");
  // Each call overwrites the same labelled.csv, so the file name cannot make two outputs differ.
  // No resamples are asked for, as this test does not look at intervals.
  auto evaluate = [&](const Case& c) {
    write_csv(dir / "labelled.csv", c.table);
    std::vector<std::string> args{"evaluate", "faithfulness", "--input", (dir / "labelled.csv").string(),
                                  "--label-column", "label", "--config", (dir / "config.json").string(),
                                  "--resamples", "0", "--progress", "never"};
    args.insert(args.end(), c.flag.begin(), c.flag.end());
    return run_tool(args, dir);
  };
  // Runs before the loop because the other cases are measured against its output and its ROC-AUC.
  const Exit plain = evaluate(cases[0]);
  ASSERT_EQ(plain.code, 0) << plain.err;
  const double plain_auc = json::parse(plain.out)["roc_auc"].get<double>();
  // The inverted cases depend on this: if the plain value were 0.5 or less, one minus it would not
  // fall below 0.5 and no warning could be expected.
  ASSERT_GT(plain_auc, 0.5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Exit e = evaluate(c);
    ASSERT_EQ(e.code, 0) << e.err;
    const double auc = json::parse(e.out)["roc_auc"].get<double>();
    if (c.same_as_plain) {
      // The whole text has to match, not just ROC-AUC: how the labels are spelled must leave no
      // trace in the output.
      EXPECT_EQ(e.out, plain.out);
    } else {
      // Swapping the classes turns each won pair into a lost one and leaves ties at one half, so
      // 0.875 would become 0.125.
      EXPECT_DOUBLE_EQ(auc, 1.0 - plain_auc);
    }
    // Compares two booleans, so a warning that appears where none is due fails as well as one that
    // is absent.
    EXPECT_EQ(e.err.find("warning: ROC-AUC") != std::string::npos, c.warned) << e.err;
    if (c.warned) {
      EXPECT_THAT(e.err, HasSubstr("--positive-label"));
    }
  }
  // Words without the flag: refused, pointing at it.
  const Exit words = evaluate({"words, no flag", recode("supported", "hallucinated"), {}, false, false});
  EXPECT_EQ(words.code, 2);
  // The hint names a value that occurs in the table, so the suggested flag can be used as printed.
  // The two booleans passed above are not read by evaluate.
  EXPECT_THAT(words.err, HasSubstr("--positive-label supported"));

  // calibrate reads labels the same way, and warns the same way.
  write_csv(dir / "inverted.csv", recode("0", "1"));
  // Scores the inverted table without the flag, so the scores file carries the labels as they
  // stand in the table, with 1 for hallucinated.
  Exit e = run_tool({"evaluate", "faithfulness", "--input", (dir / "inverted.csv").string(),
                     "--label-column", "label", "--config", (dir / "config.json").string(),
                     "--resamples", "0", "--scores-out", (dir / "scores.jsonl").string()},
                    dir);
  ASSERT_EQ(e.code, 0) << e.err;
  // The map is fitted all the same and the exit code is 0: backward labels bring a warning, not a
  // refusal.
  e = run_tool({"calibrate", "--scores", (dir / "scores.jsonl").string(), "--label-column", "label",
                "--split", "all", "--output", (dir / "map.json").string()},
               dir);
  ASSERT_EQ(e.code, 0) << e.err;
  EXPECT_THAT(e.err, HasSubstr("warning: ROC-AUC"));
  // Same scores file, now with 0 declared as the supported value. Standard error must hold no
  // warning of any kind.
  e = run_tool({"calibrate", "--scores", (dir / "scores.jsonl").string(), "--label-column", "label",
                "--split", "all", "--positive-label", "0", "--output", (dir / "map0.json").string()},
               dir);
  ASSERT_EQ(e.code, 0) << e.err;
  EXPECT_THAT(e.err, Not(HasSubstr("warning")));
}

TEST(CalibrateCommand, FaithfulnessCalibrationAddsTheProbabilityAfterTheMetricKeys) {
  TempDir dir;
  write_file(dir / "config.json", R"({"context_columns": ["context"], "record_level": true})");
  // Fit on the whole FRANK set (the tool's own scores file), apply to the small fixture.
  Exit e = run_tool({"evaluate", "faithfulness", "--input", kFrank, "--label-column", "label",
                     "--config", (dir / "config.json").string(), "--jobs", "2", "--scores-out",
                     (dir / "scores.jsonl").string()},
                    dir);
  ASSERT_EQ(e.code, 0) << e.err;
  // No --split is given, so this checks the default, which fits on one half and measures on the
  // other.
  e = run_tool({"calibrate", "--scores", (dir / "scores.jsonl").string(), "--label-column", "label",
                "--output", (dir / "map.json").string()},
               dir);
  ASSERT_EQ(e.code, 0) << e.err;
  const json map = json::parse(read_file(dir / "map.json"));
  EXPECT_EQ(map["fitted_on"]["file"], "scores.jsonl");
  // 671 is odd, so the halves are 335 rows to fit on and 336 held out.
  EXPECT_EQ(map["fitted_on"]["rows"], 335);  // the development half of 671
  EXPECT_EQ(map["score_column"], "faithfulness");
  EXPECT_EQ(map["language"], "en");
  EXPECT_EQ(map["split"]["method"], "development");
  // The map's figures on the other half, printed and kept with it.
  const json& held_out = map["split"]["held_out"];
  EXPECT_EQ(held_out["records"], 336);
  // The values themselves are not pinned; all three figures lie between 0 and 1 by definition.
  for (const char* figure : {"roc_auc", "brier", "expected_calibration_error"}) {
    EXPECT_GE(held_out[figure].get<double>(), 0.0) << figure;
    EXPECT_LE(held_out[figure].get<double>(), 1.0) << figure;
  }
  // Rebuilds the printed sentence from the figures stored in the map, so the message and the file
  // must agree to four decimals. snprintf cuts off at the buffer size rather than writing past it.
  char line[160];
  std::snprintf(line, sizeof line,
                "held out 336 rows: ROC-AUC %.4f, Brier score %.4f, expected calibration error %.4f",
                held_out["roc_auc"].get<double>(), held_out["brier"].get<double>(),
                held_out["expected_calibration_error"].get<double>());
  EXPECT_THAT(e.err, HasSubstr(line));

  auto rows = frank_fixture();
  // The label is the last column, so pop_back on the header and on the records alike removes it
  // cleanly.
  for (auto& r : rows) r.pop_back();
  write_csv(dir / "plain.csv", rows);
  // The run without a map is the reference for everything the calibrated run must leave unchanged.
  const Exit plain = run_tool({"faithfulness", "--input", (dir / "plain.csv").string(), "--config",
                               (dir / "config.json").string()},
                              dir);
  const Exit calibrated = run_tool({"faithfulness", "--input", (dir / "plain.csv").string(), "--config",
                                    (dir / "config.json").string(), "--calibration",
                                    (dir / "map.json").string()},
                                   dir);
  ASSERT_EQ(plain.code, 0) << plain.err;
  ASSERT_EQ(calibrated.code, 0) << calibrated.err;
  json without = json::parse(plain.out), with = json::parse(calibrated.out);
  std::vector<std::pair<double, double>> mapped;
  // Taken by reference, because the probability is erased from the parsed result itself. After the
  // loop nothing of the calibration should be left in it.
  for (json& record : with["record_level_metrics"]) {
    // The order matters: the probability comes after the metric's own keys.
    EXPECT_THAT(keys_of(record), ElementsAre("record_id", "faithfulness",
                                             "faithfulness_attributions",
                                             "faithfulness_probability"));
    const double p = record["faithfulness_probability"].get<double>();
    EXPECT_GE(p, 0.0);
    EXPECT_LE(p, 1.0);
    mapped.emplace_back(record["faithfulness"].get<double>(), p);
    record.erase("faithfulness_probability");
  }
  EXPECT_EQ(with, without);  // nothing else changes
  // Sorts by score, and by probability where scores are equal, so neighbours can be compared.
  std::sort(mapped.begin(), mapped.end());
  // A higher score must never get a lower probability. Equal probabilities are allowed, so flat
  // steps in the map pass.
  for (size_t i = 1; i < mapped.size(); ++i) EXPECT_LE(mapped[i - 1].second, mapped[i].second);
}

TEST(CalibrateCommand, AMapThatDoesNotFitTheScoresIsRefusedWithExitCode2) {
  TempDir dir;
  // Scores on another scale (0 to 100), a map fitted on BLANC scores, and one fitted on
  // scores of German texts.
  std::string hundred = "id,faithfulness,label\n", blanc = "id,blanc,label\n",
              german = "id,faithfulness,label\n";
  // Ten rows per file with the labels split cleanly at i = 5. The scores run from 50 to 95 in the
  // first file, from 0 to 0.45 in the second and from 0 to 0.9 in the third.
  for (int i = 0; i < 10; ++i) {
    std::string id = "r";
    id += std::to_string(i);
    const std::string label = i >= 5 ? "1" : "0";
    hundred.append(id).append(",").append(std::to_string(50 + 5 * i)).append(",").append(label);
    hundred += '\n';
    blanc.append(id).append(",").append(std::to_string(0.05 * i)).append(",").append(label);
    blanc += '\n';
    german.append(id).append(",").append(std::to_string(0.1 * i)).append(",").append(label);
    german += '\n';
  }
  write_file(dir / "hundred.csv", hundred);
  write_file(dir / "blanc.csv", blanc);
  write_file(dir / "german.csv", german);
  // Uses all rows, and gives the language by its English name.
  ASSERT_EQ(run_tool({"calibrate", "--scores", (dir / "german.csv").string(), "--label-column", "label",
                  "--output", (dir / "german.json").string(), "--split", "all", "--language",
                  "German"},
                 dir)
                .code,
            0);
  // The name is stored as its code, which is the form the refusal below prints.
  EXPECT_EQ(json::parse(read_file(dir / "german.json"))["language"], "de");
  // A language code the tool does not know is refused when the map is fitted, before it can be
  // written into one.
  EXPECT_EQ(run_tool({"calibrate", "--scores", (dir / "german.csv").string(), "--label-column", "label",
                  "--output", (dir / "none.json").string(), "--language", "xx"},
                 dir)
                .code,
            2);
  // Fitting on a 0 to 100 scale succeeds: calibrate takes the scores as they come, and the
  // mismatch is found when the map is applied to faithfulness scores.
  ASSERT_EQ(run_tool({"calibrate", "--scores", (dir / "hundred.csv").string(), "--label-column", "label",
                  "--output", (dir / "hundred.json").string(), "--split", "all"},
                 dir)
                .code,
            0);
  // The score column is named here because it is not the faithfulness column the other two files
  // have.
  ASSERT_EQ(run_tool({"calibrate", "--scores", (dir / "blanc.csv").string(), "--label-column", "label",
                      "--score-column", "blanc", "--output", (dir / "blanc.json").string(), "--split",
                      "all"},
                     dir)
                    .code,
            0);
  write_file(dir / "config.json", R"({"context_columns": ["context"], "record_level": true})");
  auto rows = frank_fixture();
  for (auto& r : rows) r.pop_back();
  write_csv(dir / "plain.csv", rows);
  // A map's file name with the message expected when it is applied. The last entry is built at run
  // time because the message quotes the full path.
  const std::pair<std::string, std::string> cases[] = {
      {"hundred.json", "does not match the score's range"},
      {"blanc.json", "maps \"blanc\" scores, not \"faithfulness\""},
      {"german.json", "'" + (dir / "german.json").string() +
                          "' was fitted on scores of de texts, and this run scores en ones "
                          "(llm-metrics calibrate --language en fits a map for them)"},
  };
  for (const auto& [map, message] : cases) {
    SCOPED_TRACE(map);
    const Exit e = run_tool({"faithfulness", "--input", (dir / "plain.csv").string(), "--config",
                             (dir / "config.json").string(), "--calibration", (dir / map).string()},
                            dir);
    EXPECT_EQ(e.code, 2);
    EXPECT_THAT(e.err, HasSubstr(message));
    // The map is refused before any result reaches standard output.
    EXPECT_EQ(e.out, "");
  }
  // The German map for a run in German.
  const Exit e = run_tool({"faithfulness", "--input", (dir / "plain.csv").string(), "--config",
                       (dir / "config.json").string(), "--calibration",
                       (dir / "german.json").string(), "--language", "de"},
                      dir);
  // The map refused above is accepted once the run's language matches it, so the language alone
  // was the reason for that refusal.
  EXPECT_EQ(e.code, 0) << e.err;
  EXPECT_THAT(e.out, HasSubstr("faithfulness_probability"));
}

// Returns the first of the two paths that this user may execute, or an empty string when there is
// none.
std::string find_chromium() {
  for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (::access(path, X_OK) == 0) return path;
  return "";
}

TEST(EvaluateReport, ChromiumShowsTheThreePlots) {
  const std::string chromium = find_chromium();
  // A machine without the browser skips the test instead of failing it.
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";
  TempDir dir;
  write_csv(dir / "labelled.csv", frank_fixture());
  write_file(dir / "config.json", R"({"context_columns": ["context"]})");
  const Exit e = run_tool({"evaluate", "faithfulness", "--input", (dir / "labelled.csv").string(),
                           "--label-column", "label", "--config", (dir / "config.json").string(),
                           "--report", (dir / "report.html").string()},
                          dir);
  ASSERT_EQ(e.code, 0) << e.err;
  // The profile lives in the scratch directory, so the run does not touch the user's own profile
  // and is removed with the directory.
  std::vector<std::string> args = {"--headless", "--disable-gpu", "--no-first-run",
                                   "--disable-background-networking", "--disable-component-update",
                                   "--disable-sync", "--user-data-dir=" + (dir / "profile").string()};
  // Chromium does not start as root with its sandbox on, which is common in containers.
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  // Prints the page's DOM after loading to standard output, where run picks it up.
  args.push_back("--dump-dom");
  args.push_back("file://" + (dir / "report.html").string());
  // Overwrites the stdout and stderr files of the tool's run in the same directory; e already
  // holds their text.
  const Exit browser = run(chromium, args, dir);
  ASSERT_EQ(browser.code, 0) << browser.err;
  // The DOM as the browser built it: each plot is a figure holding a parsed SVG element.
  for (const char* id : {"roc-curve", "balanced-accuracy", "reliability"}) {
    SCOPED_TRACE(id);
    // The svg tag must follow the figure tag directly, so an empty figure, or one whose markup was
    // escaped as text, does not match.
    EXPECT_THAT(browser.out, HasSubstr("<figure id=\"" + std::string(id) + "\"><svg"));
  }
}

}  // namespace
