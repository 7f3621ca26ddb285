// Configuration files read strictly by both metrics, as Python reads its dicts
// (tests/python/test_settings.py has the same table): flags are JSON booleans, a key or a
// metric no metric knows is an error naming the closest known one, groups and a metric's
// entry are objects, numbers are checked against their range whatever the scorer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_process.hpp"

namespace {

using ::testing::HasSubstr;
using tool_process::Exit;
using tool_process::run_tool;
using tool_process::TempDir;
using tool_process::write_file;
using tool_process::operator+;
using Args = std::vector<std::string>;

// Taken from a macro the build supplies, so the sample tables are read in place from the source
// tree and not copied into the scratch directory.
const std::string kExamples = std::string(LLM_METRICS_SOURCE_DIR) + "/examples";

// Within one metric, the configuration file is the only argument that varies, so a changed exit
// code comes from its contents. A name other than "blanc" gets the faithfulness command line.
Args metric_run(const std::string& metric, const std::string& config) {
  if (metric == "blanc")
    return {"blanc", "--input", kExamples + "/summaries.csv", "--document-column", "document",
            "--summary-column", "summary", "--config", config, "--progress", "never"};
  return {"faithfulness", "--input", kExamples + "/rag.csv", "--context-column", "retrieved",
          "--config", config, "--progress", "never"};
}

TEST(StrictSettings, BothMetricsRefuseWhatWouldRunAsSomethingElse) {
  struct Case {
    std::string metric, config, message;
  };
  // Messages are matched as substrings of standard error. The hint is worded differently by depth:
  // a misspelt top-level key ends in "; did you mean ...?", while one inside a group has the hint
  // in brackets.
  const Case cases[] = {
      {"faithfulness", R"({"record_level": 2})",
       "configuration key 'record_level' must be true or false, got int 2"},
      {"faithfulness", R"({"record_level": -1})",
       "configuration key 'record_level' must be true or false, got int -1"},
      {"faithfulness", R"({"rag": {"faithfulness": {"record_level": 0.5}}})",
       "configuration key 'rag.faithfulness.record_level' must be true or false, got double 0.5"},
      {"faithfulness", R"({"rag": {"faithfulnes": {"ngrams": 3}}})",
       "unknown configuration key 'rag.faithfulnes' (did you mean 'faithfulness'?)"},
      {"faithfulness", R"({"rag": {"faithfulness": []}})",
       "configuration key 'rag.faithfulness' must be an object, got list []"},
      {"faithfulness", R"({"qa": "faithfulness"})",
       "configuration key 'qa' must be an object, got text 'faithfulness'"},
      {"blanc", R"({"record_level": 7})",
       "configuration key 'record_level' must be true or false, got int 7"},
      {"blanc", R"({"record_levl": true})",
       "unknown configuration key 'record_levl'; did you mean 'record_level'?"},
      {"blanc", R"({"summarization": {"blanc": {"record_levl": true}}})",
       "unknown configuration key 'summarization.blanc.record_levl' (did you mean 'record_level'?)"},
      {"blanc", R"({"summarization": {"blnc": {}}})",
       "unknown configuration key 'summarization.blnc' (did you mean 'blanc'?)"},
      {"blanc", R"({"summarization": {"blanc": true}})",
       "configuration key 'summarization.blanc' must be an object, got bool True"},
      {"blanc", R"({"masked_lm_threads": "x"})",
       "configuration key 'masked_lm_threads' must be an integer, got text 'x'"},
      {"faithfulness", R"({"record_level": true, "rag": {}, "record_level": false})",
       "malformed JSON: the key \"record_level\" is given twice in one object"},
      {"blanc", R"({"masked_lm_threads": 100000})",
       "configuration key 'masked_lm_threads' must be at most 4096, got int 100000"},
  };
  // One directory and one configuration path serve all cases: write_file replaces the old text,
  // and run_tool waits for the process to end before the next case overwrites it.
  TempDir dir;
  const std::string config = (dir / "config.json").string();
  int refused = 0;
  for (const Case& c : cases) {
    write_file(config, c.config);
    const Exit e = run_tool(metric_run(c.metric, config), dir);
    // EXPECT rather than ASSERT, so one wrong case does not hide the results of those after it.
    EXPECT_EQ(e.code, 2) << c.metric << " " << c.config << "\n" << e.err;
    EXPECT_THAT(e.err, HasSubstr(c.message)) << c.metric << " " << c.config;
    // The condition adds 1 only when the exit code and the message are both right; an exit code of
    // 2 for another reason adds 0.
    refused += e.code == 2 && e.err.find(c.message) != std::string::npos;
  }
  // With the 14 cases above, refused has to reach 14.
  EXPECT_EQ(refused, static_cast<int>(std::size(cases))) << "cases refused as they should be";
}

// One configuration serves every metric: what one metric reads is no unknown key to the other.
TEST(StrictSettings, OneConfigurationServesBothMetrics) {
  TempDir dir;
  const std::string config = (dir / "config.json").string();
  // Holds keys of both metrics at once, at the top level and in both groups, so whichever metric
  // runs meets keys meant for the other.
  write_file(config, R"({"context_columns": ["retrieved"], "record_level": true,
                         "masked_lm_threads": 1, "rag": {"faithfulness": {"ngrams": 2}},
                         "summarization": {"blanc": {"record_level": true}}})");
  for (const char* metric : {"faithfulness", "blanc"}) {
    const Exit e = run_tool(metric_run(metric, config), dir);
    EXPECT_EQ(e.code, 0) << metric << "\n" << e.err;
  }
  // A group neither metric knows. Without the flag the run is refused and the message names the
  // flag; the same file then passes with it.
  write_file(config, R"({"other_tool": {"threshold": 3}})");
  const Exit refused = run_tool(metric_run("blanc", config), dir);
  EXPECT_EQ(refused.code, 2);
  EXPECT_THAT(refused.err, HasSubstr("--allow-unknown-keys"));
  // The using-declaration of operator+ at the top is needed here: both operands are std types, so
  // argument-dependent lookup would not search tool_process.
  const Exit allowed = run_tool(metric_run("blanc", config) + Args{"--allow-unknown-keys"}, dir);
  EXPECT_EQ(allowed.code, 0) << allowed.err;
}

}  // namespace
