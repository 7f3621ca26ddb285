// The faithfulness subcommand of the llm-metrics tool, run as a program on the fixtures.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/value.hpp"
#include "tool_process.hpp"

namespace {

std::string data(const std::string& name) {
  return std::string(LLM_METRICS_FAITHFULNESS_TEST_DATA) + "/" + name;
}

// Runs the tool in a directory that belongs to the test. GoogleTest builds a new fixture for each
// test, so files named config.json in different tests do not meet.
class FaithfulnessCli : public ::testing::Test {
 protected:
  tool_process::Exit run(std::vector<std::string> args) {
    // The subcommand has to come first, before the options, so the tests pass just the options.
    args.insert(args.begin(), "faithfulness");
    return tool_process::run_tool(args, dir_);
  }
  // Returns the full path, ready to be used as a command-line argument.
  std::string write(const std::string& name, const std::string& text) {
    tool_process::write_file(dir_ / name, text);
    return (dir_ / name).string();
  }
  tool_process::TempDir dir_;
};

}  // namespace

TEST_F(FaithfulnessCli, ScoresATableAndKeepsItsIds) {
  const std::string config = write("config.json", R"({"context_columns": ["ctx_a", "ctx_b"],
      "question_column": "question", "record_level": true})");
  const tool_process::Exit r = run({"--input", data("records.csv"), "--config", config});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const host::Value result = host::Value::parse(r.out);
  EXPECT_EQ(result["total_records"], host::Value(3));
  const host::Value records = result["record_level_metrics"];
  // Fatal, because records[2] is read below.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["record_id"], host::Value("r1"));
  EXPECT_EQ(records[2]["record_id"], host::Value("r3"));
}

TEST_F(FaithfulnessCli, GeneratesIdsWritesOutputAndPrintsNaNAsNull) {
  const std::string config = write("config.json", R"({"context_columns": ["ctx_a", "ctx_b"],
      "record_level": true, "rag": {"faithfulness": {"use_nlp_model": true}}})");
  const std::string output = (dir_ / "result.json").string();
  const tool_process::Exit r = run({"--input", data("blank_response.csv"), "--config", config, "--output", output});
  ASSERT_EQ(r.code, 0) << r.err;
  // With --output the result goes to the file alone and stdout stays empty.
  EXPECT_TRUE(r.out.empty());
  std::stringstream text;
  text << std::ifstream(output).rdbuf();
  // Searches the raw text, since JSON has no NaN and the spelling in the file is what matters
  // here.
  EXPECT_NE(text.str().find("\"metric_value\": null"), std::string::npos) << text.str();
  const host::Value result = host::Value::parse(text.str());
  // Without an id column the records are numbered, so that shards and resumed runs agree.
  EXPECT_EQ(result["record_level_metrics"][0]["record_id"], host::Value("1"));
}

TEST_F(FaithfulnessCli, BadInputsExitNonZero) {
  const std::string config = write("config.json", R"({"context_columns": ["ctx_a"]})");
  // The table and configuration are good, so the missing response column is the one reason for the
  // refusal.
  EXPECT_EQ(run({"--input", data("records.csv"), "--config", config, "--response-column", "answer"}).code, 2);
  EXPECT_EQ(run({"--input", data("two_columns.csv"), "--config", config, "--id-column", "id"}).code, 2);
  // An unreadable file and a malformed configuration are bad input too.
  EXPECT_EQ(run({"--input", data("no_such_file.csv"), "--config", config}).code, 2);
  // Well-formed JSON, but an array where an object with settings is needed.
  const std::string list = write("list.json", "[1, 2]");
  EXPECT_EQ(run({"--input", data("records.csv"), "--config", list}).code, 2);
  EXPECT_EQ(run({"--input", data("records.csv")}).code, 2);  // --config is required
}
