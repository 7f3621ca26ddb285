// The flat outputs of the metric subcommands on the FRANK set: --format jsonl and csv, the
// sentence table of --sentences, the faithfulness flags that stand for configuration keys,
// the scorer a result names and the calibration map that refuses another mode or scorer. Every value
// of a flat table must be the JSON result's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "host/data_frame.hpp"
#include "models/builtin_scorer.hpp"
#include "tool_process.hpp"

namespace {

using ::testing::HasSubstr;
using json = nlohmann::ordered_json;
using tool_process::Exit;
using tool_process::read_file;
using tool_process::TempDir;
using tool_process::write_file;

const std::string kFrank = std::string(LLM_METRICS_EVAL_DATA_DIR) + "/frank_valid.csv";
const std::string kExamples = std::string(LLM_METRICS_SOURCE_DIR) + "/examples";
// The row and line counts below are held to this number, so a change in the number of records in
// the FRANK file must be matched here.
constexpr size_t kFrankRecords = 671;

// Takes the arguments by value, so the appended flags stay out of the caller's list. The list must
// not be empty, because front() picks the subcommand; calibrate and merge run without the progress
// flags.
Exit run(std::vector<std::string> args, const TempDir& dir) {
  if (args.front() != "calibrate" && args.front() != "merge") {
    args.push_back("--progress");
    args.push_back("never");
  }
  return tool_process::run_tool(args, dir);
}

// Row scoring of FRANK with every record in the result, given by flags alone.
std::vector<std::string> frank_rows(std::vector<std::string> more = {}) {
  std::vector<std::string> args{"faithfulness", "--input", kFrank, "--context-column", "context",
                                "--mode", "row", "--record-level", "--jobs", "4"};
  // Extra flags go after the fixed ones, so a test states just what differs from the plain row run
  // that result() holds.
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

std::vector<json> json_lines(const std::string& text) {
  std::vector<json> out;
  std::istringstream in(text);
  // getline yields no extra line after a final newline, so "a\nb\n" counts as two. An empty line
  // in the middle would reach json::parse and throw, which fails the test.
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

// A CSV cell as the number the tool wrote (exactly: the shortest text that reads back).
double number(const host::Value& cell) {
  // NaN equals nothing, not even itself, so a missing cell fails an EXPECT_EQ against a score
  // instead of passing as 0. Scores are compared with no tolerance, which works because the text
  // reads back to the same double.
  return cell.is_missing() ? std::nan("") : std::strtod(cell.as_text().c_str(), nullptr);
}

// The tests share one parsed JSON result as the reference for the flat outputs, while GoogleTest
// builds a new fixture object for each test, so dir_ and the files in it are never shared.
class FrankFormats : public ::testing::Test {
 protected:
  // The JSON result once for every test of the suite.
  static const json& result() {
    // A function-local static runs the tool at the first call and keeps the parsed result for the
    // rest of the process. The check is an EXPECT because ASSERT macros need a function returning
    // void. If parsing throws, the static stays unset and the next call runs the tool again.
    static const json r = [] {
      TempDir dir;
      const Exit e = run(frank_rows(), dir);
      EXPECT_EQ(e.code, 0) << e.err;
      return json::parse(e.out);
    }();
    return r;
  }
  // The result is const, and operator[] on a const json object does not insert: the key has to be
  // there already.
  static const json& records() { return result()["record_level_metrics"]; }
  TempDir dir_;
};

TEST_F(FrankFormats, JsonNamesItsScorerAfterTheMetricsKeys) {
  ASSERT_EQ(records().size(), kFrankRecords);
  std::vector<std::string> keys;
  // ordered_json keeps the keys in the order of the text, so the last key collected is the last
  // one written. A sorting json type would make this check meaningless.
  for (const auto& [k, v] : result().items()) keys.push_back(k);
  EXPECT_EQ(keys.back(), "scorer");
  // The default, builtin, is builtin-v1 (held out ahead of builtin-v2 on the bundled sets).
  EXPECT_EQ(result()["scorer"], json::parse(R"({"name": "builtin lexical alignment"})"));
}

// Without --format, the extension of --output names the format: the same bytes as with it.
TEST_F(FrankFormats, TheOutputsExtensionNamesTheFormat) {
  struct Case {
    const char* file;
    const char* format;
  };
  // The last case has no extension at all and must give JSON, the same as an explicit --format
  // json.
  const Case kCases[] = {{"r.csv", "csv"}, {"r.jsonl", "jsonl"}, {"r.json", "json"}, {"r", "json"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    // The prefix goes before the name so that the extension survives: "r.csv" becomes
    // "inferred-r.csv" and "given-r.csv", two files that do not overwrite each other.
    const std::string inferred = (dir_ / (std::string("inferred-") + c.file)).string();
    const std::string given = (dir_ / (std::string("given-") + c.file)).string();
    ASSERT_EQ(run(frank_rows({"--output", inferred}), dir_).code, 0);
    ASSERT_EQ(run(frank_rows({"--output", given, "--format", c.format}), dir_).code, 0);
    EXPECT_EQ(read_file(inferred), read_file(given));
  }
}

TEST_F(FrankFormats, JsonlIsTheResultsRecordsOnePerLine) {
  const Exit e = run(frank_rows({"--format", "jsonl", "--output", (dir_ / "r.jsonl").string()}),
                     dir_);
  ASSERT_EQ(e.code, 0) << e.err;
  // With --output the records go to the file and standard output stays empty.
  EXPECT_EQ(e.out, "");
  const std::vector<json> lines = json_lines(read_file(dir_ / "r.jsonl"));
  // This has to stop the test on a mismatch, since the loop below indexes records() by line number
  // and a const json array does not check its bounds.
  ASSERT_EQ(lines.size(), kFrankRecords);
  for (size_t r = 0; r < lines.size(); ++r) EXPECT_EQ(lines[r], records()[r]) << "record " << r;
}

TEST_F(FrankFormats, CsvHasOneRowPerRecordWithItsMostAndLeastSupportedSentence) {
  const Exit e = run(frank_rows({"--format", "csv"}), dir_);
  ASSERT_EQ(e.code, 0) << e.err;
  // read_csv takes a path, so the captured standard output is first saved to a file.
  write_file(dir_ / "r.csv", e.out);
  const host::DataFrame table = host::read_csv((dir_ / "r.csv").string());
  EXPECT_EQ(table.columns(),
            (std::vector<std::string>{"record_id", "faithfulness", "most_supported_sentence",
                                      "most_supported_score", "least_supported_sentence",
                                      "least_supported_score"}));
  ASSERT_EQ(table.num_rows(), kFrankRecords);
  size_t differing = 0;  // records whose best and worst sentences differ
  for (size_t r = 0; r < kFrankRecords; ++r) {
    const json& want = records()[r];
    ASSERT_EQ(table.column("record_id")[r].as_text(), want["record_id"].get<std::string>());
    EXPECT_EQ(number(table.column("faithfulness")[r]), want["faithfulness"].get<double>());
    // Pointers into the shared result, which outlives the test. Strict comparisons keep the
    // earliest sentence on a tie: scores 0.4, 0.9, 0.9 give the second sentence as most and the
    // first as least supported.
    const json* most = nullptr;
    const json* least = nullptr;
    for (const json& s : want["faithfulness_attributions"]) {
      if (s.contains("no_claim")) continue;  // "." says nothing and has no score
      if (!most || s["veltrane"].get<double>() > (*most)["veltrane"].get<double>()) most = &s;
      if (!least || s["veltrane"].get<double>() < (*least)["veltrane"].get<double>()) least = &s;
    }
    // One check covers both pointers, because the first scored sentence sets both. It fails for a
    // record in which no sentence has a score.
    ASSERT_NE(most, nullptr);
    EXPECT_EQ(table.column("most_supported_sentence")[r].as_text(), (*most)["output_text"]);
    EXPECT_EQ(number(table.column("most_supported_score")[r]), (*most)["veltrane"].get<double>());
    EXPECT_EQ(table.column("least_supported_sentence")[r].as_text(), (*least)["output_text"]);
    EXPECT_EQ(number(table.column("least_supported_score")[r]),
              (*least)["veltrane"].get<double>());
    // Compares the pointers, not the texts, and adds 0 or 1. A record with one scored sentence, or
    // with all scores equal, adds 0.
    differing += most != least;
  }
  // Guards the test itself: if best and worst were nearly always the same sentence, swapped
  // columns could pass unnoticed.
  EXPECT_GT(differing, 100u);
}

// The best piece of a sentence from its grouped attributions (record_level is set).
struct Best {
  std::string text, column;
  // Starts below zero so that a piece scoring exactly 0 is still taken. A sentence without pieces
  // keeps -1 and empty texts.
  double score = -1;
};
Best best_of(const json& sentence) {
  Best best;
  // Each group has one column name and two parallel arrays, so score k belongs to value k. With
  // scores [0.2, 0.7] in one group and [0.7] in the next, the second piece of the first group
  // wins, as ties keep the earlier piece.
  for (const json& a : sentence["attributions"])
    for (size_t k = 0; k < a["veltranes"].size(); ++k)
      if (a["veltranes"][k].get<double>() > best.score)
        best = {a["feature_values"][k], a["feature_name"], a["veltranes"][k].get<double>()};
  return best;
}

TEST_F(FrankFormats, SentenceTablesInCsvAndJsonlHoldEverySentenceOfTheResult) {
  const std::string csv = (dir_ / "s.csv").string(), jsonl = (dir_ / "s.jsonl").string();
  // One run per table format, as the extension of the --sentences file picks the format. Both runs
  // write the same r.json, which is not read here.
  ASSERT_EQ(run(frank_rows({"--output", (dir_ / "r.json").string(), "--sentences", csv}), dir_)
                .code,
            0);
  ASSERT_EQ(run(frank_rows({"--output", (dir_ / "r.json").string(), "--sentences", jsonl}), dir_)
                .code,
            0);
  const host::DataFrame table = host::read_csv(csv);
  const std::vector<json> lines = json_lines(read_file(jsonl));
  EXPECT_EQ(table.columns(),
            (std::vector<std::string>{"record_id", "sentence_index", "sentence", "sentence_score",
                                      "best_piece", "best_piece_column", "best_piece_score"}));
  // Counts across all records, while the sentence index restarts at 0 in each. After a record of
  // two sentences, the next one's sentences 0, 1, 2 are rows 2, 3, 4.
  size_t row = 0;
  for (const json& record : records()) {
    const json& sentences = record["faithfulness_attributions"];
    // Both counters advance in the loop header, so the continue for a sentence without a claim
    // still moves on to the next row.
    for (size_t i = 0; i < sentences.size(); ++i, ++row) {
      // Stops before the table columns are indexed past their end; lines.at() does its own check
      // and throws.
      ASSERT_LT(row, table.num_rows());
      const Best best = best_of(sentences[i]);
      const json& line = lines.at(row);
      EXPECT_EQ(line["record_id"], record["record_id"]);
      EXPECT_EQ(line["sentence_index"], i);
      EXPECT_EQ(line["sentence"], sentences[i]["output_text"]);
      if (sentences[i].contains("no_claim")) {
        // A sentence without a content word: no score, no piece.
        EXPECT_TRUE(line["sentence_score"].is_null());
        EXPECT_TRUE(line["best_piece"].is_null());
        // The same absence has two forms: null in JSONL and a missing cell in CSV.
        EXPECT_TRUE(table.column("sentence_score")[row].is_missing());
        continue;
      }
      EXPECT_EQ(line["sentence_score"], sentences[i]["veltrane"]);
      EXPECT_EQ(line["best_piece"], best.text);
      EXPECT_EQ(line["best_piece_column"], best.column);
      EXPECT_EQ(line["best_piece_score"].get<double>(), best.score);
      // The sentence score is the best kept piece's.
      EXPECT_EQ(best.score, sentences[i]["veltrane"].get<double>());
      EXPECT_EQ(table.column("record_id")[row].as_text(), record["record_id"]);
      EXPECT_EQ(table.column("sentence")[row].as_text(), sentences[i]["output_text"]);
      EXPECT_EQ(number(table.column("sentence_score")[row]), best.score);
      EXPECT_EQ(table.column("best_piece")[row].as_text(), best.text);
    }
  }
  // The loop shows that each expected row is present; these two counts show that neither table has
  // rows left over.
  EXPECT_EQ(table.num_rows(), row);
  EXPECT_EQ(lines.size(), row);
  // More sentences than records means at least one record has several, so the running row and the
  // sentence index really do part ways.
  EXPECT_GT(row, kFrankRecords);
}

TEST_F(FrankFormats, MergedShardsGiveTheFlatTablesOfOneRun) {
  const std::string one_csv = (dir_ / "one.csv").string(), one_s = (dir_ / "one_s.jsonl").string();
  ASSERT_EQ(run(frank_rows({"--format", "csv", "--output", one_csv, "--sentences", one_s}), dir_)
                .code,
            0);
  std::vector<std::string> merge{"merge"};
  // The shards are made and handed to merge out of order, 2, 1, 3, yet the merged tables must
  // equal those of the single run. The result therefore may not depend on argument order. The
  // first character names the part: "2/3" gives part2.json.
  for (const char* shard : {"2/3", "1/3", "3/3"}) {
    const std::string part = (dir_ / ("part" + std::string(1, shard[0]) + ".json")).string();
    ASSERT_EQ(run(frank_rows({"--shard", shard, "--output", part}), dir_).code, 0);
    merge.push_back(part);
  }
  // A shard's report is the page of its own records, in order.
  const std::string page = (dir_ / "part2.html").string(), part2 = (dir_ / "p2.json").string();
  const Exit shard_report =
      run(frank_rows({"--shard", "2/3", "--output", part2, "--report", page}), dir_);
  ASSERT_EQ(shard_report.code, 0) << shard_report.err;
  // A shard's JSON keeps its records under "records", not under the "record_level_metrics" of a
  // full result.
  const json shard_records = json::parse(read_file(part2))["records"];
  const std::string html = read_file(page);
  size_t sections = 0;
  // Counts the opening tags by searching again one character past each hit, until find returns
  // npos.
  for (size_t at = html.find("<section class=\"record\""); at != std::string::npos;
       at = html.find("<section class=\"record\"", at + 1))
    ++sections;
  EXPECT_EQ(sections, shard_records.size());
  // Numbering restarts on each page: the first record of shard 2 is shown as #1, not by its
  // position in the whole input.
  EXPECT_NE(html.find("<h3><span class=\"rid\">#1 " + shard_records.front()["record_id"].get<std::string>() +
                      "</span> "),
            std::string::npos);
  const std::string merged_csv = (dir_ / "merged.csv").string(),
                    merged_s = (dir_ / "merged_s.jsonl").string();
  merge.insert(merge.end(), {"--format", "csv", "--output", merged_csv, "--sentences", merged_s});
  const Exit e = tool_process::run_tool(merge, dir_);
  ASSERT_EQ(e.code, 0) << e.err;
  // A plain comparison inside EXPECT_TRUE keeps a failure from printing two whole tables.
  EXPECT_TRUE(read_file(merged_csv) == read_file(one_csv));
  EXPECT_TRUE(read_file(merged_s) == read_file(one_s));
}

TEST_F(FrankFormats, FlagsGiveTheBytesOfTheConfigurationTheyStandFor) {
  // These keys say the same as the flags in frank_rows: use_nlp_model true stands for --mode row,
  // and the other two for --context-column and --record-level.
  write_file(dir_ / "config.json",
             R"({"context_columns": ["context"], "record_level": true,
                 "rag": {"faithfulness": {"use_nlp_model": true}}})");
  const Exit with_config =
      run({"faithfulness", "--input", kFrank, "--config", (dir_ / "config.json").string(),
           "--jobs", "4"},
          dir_);
  ASSERT_EQ(with_config.code, 0) << with_config.err;
  // The reference was parsed from the run with flags. Writing it out again with an indent of two
  // and a final newline must give the exact bytes of the run with the configuration, key order
  // included.
  EXPECT_TRUE(with_config.out == result().dump(2) + "\n");
  // Flags that say what the configuration says are fine beside it.
  const Exit both = run({"faithfulness", "--input", kFrank, "--config",
                         (dir_ / "config.json").string(), "--mode", "row", "--record-level",
                         "--context-column", "context", "--jobs", "4"},
                        dir_);
  EXPECT_EQ(both.code, 0) << both.err;
  EXPECT_TRUE(both.out == with_config.out);
}

TEST_F(FrankFormats, ACalibrationMapRefusesScoresOfAnotherModeOrScorer) {
  const std::string scores = (dir_ / "scores.jsonl").string(), map = (dir_ / "map.json").string();
  // Three steps build the map: evaluate writes labelled scores, calibrate fits them, and the map
  // keeps the mode and scorer of those scores. The refusals below rest on these two stored values.
  ASSERT_EQ(run({"evaluate", "faithfulness", "--input", kFrank, "--label-column", "label",
                 "--context-column", "context", "--mode", "row", "--scores-out", scores},
                dir_)
                .code,
            0);
  ASSERT_EQ(run({"calibrate", "--scores", scores, "--label-column", "label", "--output", map},
                dir_)
                .code,
            0);
  const json fitted = json::parse(read_file(map));
  EXPECT_EQ(fitted["mode"], "row");
  EXPECT_EQ(fitted["scorer"], result()["scorer"]);
  // No --mode is given, so this run scores in record mode, and the map fitted on row scores must
  // be refused.
  const Exit other = run({"faithfulness", "--input", kFrank, "--context-column", "context",
                          "--calibration", map},
                         dir_);
  EXPECT_EQ(other.code, 2);
  EXPECT_THAT(other.err, HasSubstr("fitted on \"row\"-mode scores; this run scores in \"record\" mode"));
  const std::string fitted_scorer =
      "was fitted on scores of the scorer {\"name\":\"builtin lexical alignment\"}; this run "
      "scores with ";
  // The other builtin scorer is another scorer, though each was called builtin in its day.
  const Exit v2 = run(frank_rows({"--calibration", map, "--nli-model", "builtin-v2"}), dir_);
  EXPECT_EQ(v2.code, 2);
  // The expected name is asked of the library, so the test need not change when the shipped
  // scorer's name does.
  EXPECT_THAT(v2.err, HasSubstr(fitted_scorer + "{\"name\":\"" +
                                models::AlignmentScorer::shipped()->name() + "\"}"));
  const std::string model = std::string(LLM_METRICS_TEST_DATA_DIR) + "/transformer/bert-nli";
  const Exit other_scorer =
      run(frank_rows({"--calibration", map, "--nli-model", model}), dir_);
  EXPECT_EQ(other_scorer.code, 2);
  // (A build without the transformer engine refuses the model itself.)
  if (other_scorer.err.find("no transformer engine") == std::string::npos) {
    // The expected text stops at the opening quote of the hash, so the test does not depend on the
    // hash value. The path is compared in its resolved form, not as it was typed.
    EXPECT_THAT(other_scorer.err,
                HasSubstr(fitted_scorer + "{\"name\":\"transformer bert\",\"path\":\"" +
                          std::filesystem::weakly_canonical(model).string() +
                          "\",\"weights_header_sha256\":\""));
  }
  // The counterpart to the refusals: with the same mode and scorer the map is accepted, and the
  // probability column comes right after the score it is derived from.
  const Exit same = run(frank_rows({"--calibration", map, "--format", "csv"}), dir_);
  ASSERT_EQ(same.code, 0) << same.err;
  EXPECT_THAT(same.out.substr(0, same.out.find('\n')),
              HasSubstr("record_id,faithfulness,faithfulness_probability,"));
}

// ---- Bad combinations, refused before anything is scored ----

struct BadUse {
  // Becomes the last part of the test's name, so it must be unique and hold just letters, digits
  // and underscores.
  const char* name;
  // An argument that is exactly "CONFIG" is replaced by the path of the configuration file the
  // test writes, which is not known until it runs.
  std::vector<std::string> args;
  const char* message;
};

class BadOutputUse : public ::testing::TestWithParam<BadUse> {};

TEST_P(BadOutputUse, ExitsWithTwoNamingTheProblem) {
  TempDir dir;
  // The values are chosen to clash with the flags in the "disagrees" cases: another context and
  // question column, record_level false, and row mode through use_nlp_model.
  write_file(dir / "config.json",
             R"({"context_columns": ["retrieved"], "question_column": "question",
                 "record_level": false, "rag": {"faithfulness": {"use_nlp_model": true}}})");
  // A copy, because GetParam() returns a const reference and the placeholder has to be replaced.
  std::vector<std::string> args = GetParam().args;
  for (std::string& a : args)
    if (a == "CONFIG") a = (dir / "config.json").string();
  const Exit e = run(args, dir);
  EXPECT_EQ(e.code, 2) << e.err;
  EXPECT_THAT(e.err, HasSubstr(GetParam().message));
  // A refused run must leave standard output empty, so no partial result can be taken for a real
  // one.
  EXPECT_EQ(e.out, "");
}

// Must stay below kExamples and above kBadUses: within one source file such globals are
// initialised in the order of their definitions, and each of these is built from the one before.
const std::string kRag = kExamples + "/rag.csv";
const BadUse kBadUses[] = {
    {"csv_into_json_file",
     {"faithfulness", "--input", kRag, "--context-column", "retrieved", "--format", "csv",
      "--output", "x.json"},
     "--output 'x.json' has '.json', which does not agree with --format csv"},
    {"json_into_txt_file",
     {"faithfulness", "--input", kRag, "--context-column", "retrieved", "--output", "x.txt"},
     "--output 'x.txt' has '.txt', which names no format"},
    {"txt_file_given_json",
     {"faithfulness", "--input", kRag, "--context-column", "retrieved", "--format", "json",
      "--output", "x.txt"},
     "--output 'x.txt' has '.txt', which does not agree with --format json"},
    {"jsonl_shard",
     {"blanc", "--input", kExamples + "/summaries.csv", "--document-column", "document",
      "--summary-column", "summary", "--format", "jsonl", "--shard", "1/2"},
     "--shard writes a part for `llm-metrics merge`, which is JSON"},
    {"sentences_txt",
     {"faithfulness", "--input", kRag, "--context-column", "retrieved", "--sentences", "s.txt"},
     "--sentences 's.txt' must name a .csv or .jsonl file, not '.txt'"},
    {"context_column_disagrees",
     {"faithfulness", "--input", kRag, "--config", "CONFIG", "--context-column", "wiki"},
     "setting context_columns [\"wiki\"] disagrees with configuration key 'context_columns' "
     "[\"retrieved\"]"},
    {"question_column_disagrees",
     {"faithfulness", "--input", kRag, "--config", "CONFIG", "--question-column", "id"},
     "setting question_column \"id\" disagrees with configuration key 'question_column' "
     "\"question\""},
    {"record_level_disagrees",
     {"faithfulness", "--input", kRag, "--config", "CONFIG", "--record-level"},
     "setting record_level true disagrees with configuration key 'record_level' false"},
    {"mode_disagrees",
     {"faithfulness", "--input", kRag, "--config", "CONFIG", "--mode", "record"},
     "setting mode \"record\" disagrees with configuration key "
     "'rag.faithfulness.use_nlp_model' true"},
    {"unknown_mode",
     {"faithfulness", "--input", kRag, "--context-column", "retrieved", "--mode", "rows"},
     "setting mode must be 'record' or 'row', got 'rows'"},
    {"blanc_has_no_sentences",
     {"blanc", "--input", kExamples + "/summaries.csv", "--document-column", "document",
      "--summary-column", "summary", "--sentences", "s.csv"},
     "--sentences"},
};

// The last argument names each case by its own text instead of a running number, so a failure
// shows which combination broke.
INSTANTIATE_TEST_SUITE_P(Cases, BadOutputUse, ::testing::ValuesIn(kBadUses),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
