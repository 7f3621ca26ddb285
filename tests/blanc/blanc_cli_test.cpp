// llm-metrics blanc, run as a user runs it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "blanc_fixtures.hpp"
#include "blanc_help/blanc_help.hpp"
#include "models/builtin_masked_lm.hpp"
#include "host/value.hpp"

namespace fs = std::filesystem;

namespace {

using host::Value;

// Runs the built `llm-metrics blanc` command through the shell and checks its exit code, its JSON
// output and its error text. Each test writes its input and configuration files into a temporary
// directory of its own, runs the command on them and parses what it printed. Expected scores
// aren't stored numbers: they are computed in the test process with the builtin masked LM, so the
// tests check that the command line reaches the same result as the library.
struct CliRun {
  int exit_code;
  std::string out, err;
};

// Owns the temporary directory and the helpers that work in it. Files written by `write` and `csv`
// last until the test ends.
class BlancCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests that run in parallel, or in separate
    // processes, out of each other's files.
    dir_ = fs::temp_directory_path() /
           ("blanc_cli_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& content) const {
    const fs::path p = dir_ / name;
    // The temporary stream closes at the end of this statement, so the content is on disk before a
    // command reads it.
    std::ofstream(p) << content;
    return p.string();
  }

  // The shell splits `args` into words, so one string can carry several options. Each call
  // overwrites out.txt and err.txt, but the result holds copies of their text, so earlier results
  // stay usable.
  CliRun run(const std::string& args) const {
    const std::string out = (dir_ / "out.txt").string(), err = (dir_ / "err.txt").string();
    const std::string cmd = std::string(LLM_METRICS_BINARY_DIR) + "/bin/llm-metrics blanc " + args +
                            " >" + out + " 2>" + err;
    const int status = std::system(cmd.c_str());
    const auto slurp = [](const std::string& path) {
      std::ifstream in(path);
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
    };
    // `std::system` returns a wait status, not the exit code itself. A shell that didn't exit
    // normally gives -1, which matches none of the codes the tests expect.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
  }

  // Two records, quoted as CSV writers do.
  std::string csv(bool with_ids) const {
    std::string text = with_ids ? "id,document,summary\n" : "document,summary\n";
    for (size_t i = 0; i < 2; ++i) {
      // The ids are r0 and r1, in the order of the fixture records.
      if (with_ids) text.append("r").append(std::to_string(i)).append(",");
      text.append("\"").append(blanc_test::kDocuments[i]).append("\",\"");
      text.append(blanc_test::kSummaries[i]).append("\"\n");
    }
    // The two variants have different file names, so one test can use both without overwriting
    // either.
    return write(with_ids ? "ids.csv" : "plain.csv", text);
  }

  fs::path dir_;
};

// Scores the first `n` fixture records in this process with the default options. `n` must not
// exceed the number of fixture records, since the iterators aren't checked.
std::vector<double> expected(size_t n) {
  models::BuiltinMaskedLm lm;
  return blanc_help::BlancHelp(lm).eval_pairs(
      {blanc_test::kDocuments.begin(), blanc_test::kDocuments.begin() + static_cast<long>(n)},
      {blanc_test::kSummaries.begin(), blanc_test::kSummaries.begin() + static_cast<long>(n)});
}

// No `--id-column` is given, so the ids r0 and r1 in the output show that a column named `id` is
// picked up by itself.
TEST_F(BlancCliTest, RecordLevelWithIdsFromTheIdColumn) {
  const CliRun r = run("--input " + csv(true) +
                    " --document-column document --summary-column summary --record-level");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Value result = Value::parse(r.out);
  // This depends on the parsed map keeping the order of the printed keys: the record-level entries
  // must come first.
  EXPECT_EQ(result.as_map().keys().front(), "record_level_metrics");
  const Value& entries = result.at("record_level_metrics");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].at("record_id"), Value("r0"));
  EXPECT_EQ(entries[1].at("record_id"), Value("r1"));
  // The scores are compared through `Value` equality with no tolerance, so the printed numbers
  // must parse back to the computed ones.
  EXPECT_EQ(result.at("scores"), Value(expected(2)));
  EXPECT_EQ(result.at("masked_lm"), Value(models::BuiltinMaskedLm::kName));
}

// Either source is enough to switch the record-level entries on, and without both they must be
// absent. The total of two records is reported in all three cases.
TEST_F(BlancCliTest, RecordLevelComesFromTheFlagOrTheConfiguration) {
  struct Case {
    const char* what;
    std::string extra;
    bool want_records;
  };
  const std::string config = write("config.json", R"({"summarization": {"blanc": {"record_level": true}}})");
  const Case cases[] = {
      {"neither", "", false},
      {"flag", "--record-level", true},
      {"configuration", "--config " + config, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CliRun r = run("--input " + csv(false) + " --document-column document --summary-column summary " + c.extra);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Value result = Value::parse(r.out);
    EXPECT_EQ(result.contains("record_level_metrics"), c.want_records);
    EXPECT_EQ(result.at("total_records"), Value(2));
  }
}

// The document contains "Nr. 5", which German and English splitting treat differently, so a
// language setting that was ignored would change the scores and fail the comparison.
TEST_F(BlancCliTest, LanguageFromTheFlagOrTheConfiguration) {
  models::BuiltinMaskedLm lm;
  const std::vector<double> german =
      blanc_help::BlancHelp(lm, {.sentence_splitter = blanc_help::sentence_splitter("de")})
          .eval_pairs({blanc_test::kGermanDocument}, {blanc_test::kGermanSummary});
  // JSON Lines holds one object per line, so the single record is dumped and ended with a newline.
  const std::string input =
      write("german.jsonl", Value::map({{"document", blanc_test::kGermanDocument},
                                        {"summary", blanc_test::kGermanSummary}})
                                    .dump() +
                                "\n");
  const std::string args = "--input " + input + " --document-column document --summary-column summary ";
  const std::string german_config = write("german.json", R"({"language": "de"})");
  const std::string french_config =
      write("french.json", R"({"summarization": {"blanc": {"language": "fr"}}})");
  // The last case gives the language twice, as "german" and as "de". Both name the same language,
  // so this is accepted instead of being reported as a conflict.
  for (const std::string& extra : {std::string("--language de"), "--config " + german_config,
                                   "--language german --config " + german_config}) {
    SCOPED_TRACE(extra);
    const CliRun r = run(args + extra);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Value::parse(r.out).at("scores"), Value(german));
  }
  // Here the flag and the nested configuration key resolve to different languages, so the command
  // must stop with code 2 and name both sources rather than let one win.
  const CliRun disagree = run(args + "--language de --config " + french_config);
  EXPECT_EQ(disagree.exit_code, 2);
  EXPECT_NE(disagree.err.find("--language de (language= in Python) and configuration key "
                              "'summarization.blanc.language' 'fr' name different languages "
                              "(german, french); give the language once"),
            std::string::npos)
      << disagree.err;
  const CliRun unknown = run(args + "--language xx");
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_NE(unknown.err.find("unknown language 'xx'; known languages: en (english)"), std::string::npos)
      << unknown.err;
}

// The columns are called `doc` and `sum`, unlike in the CSV tests, which shows that the column
// options apply to JSON keys as well.
TEST_F(BlancCliTest, JsonLinesInput) {
  const std::string path = write(
      "in.jsonl", Value::map({{"doc", blanc_test::kDocuments[0]}, {"sum", blanc_test::kSummaries[0]}}).dump() + "\n");
  const CliRun r = run("--input " + path + " --document-column doc --summary-column sum");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Value::parse(r.out).at("scores"), Value(expected(1)));
}

// Each case breaks one thing in an otherwise valid command. Besides exit code 2, the error text
// must name the column or option at fault.
TEST_F(BlancCliTest, BadInputIsNamed) {
  struct Case {
    const char* what;
    std::string args;
    int exit_code;
    std::string message;
  };
  const std::string input = csv(false);
  const Case cases[] = {
      {"unknown column", "--input " + input + " --document-column body --summary-column summary", 2,
       "column 'body' not in"},
      {"id column asked for but absent",
       "--input " + input + " --document-column document --summary-column summary --id-column key", 2,
       "id column 'key' not in"},
      {"masked LM that is neither builtin nor a directory",
       "--input " + input + " --document-column document --summary-column summary --mlm /no/such/model", 2,
       "--mlm: "},
      {"missing required option", "--input " + input + " --summary-column summary", 2, "document-column"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CliRun r = run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    // The messages are matched as substrings, so the wording around them can change without
    // breaking the test.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

}  // namespace
