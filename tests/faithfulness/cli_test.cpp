// The faithfulness subcommand of the llm-metrics tool, run as a program on the fixtures.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "host/value.hpp"

namespace {

namespace fs = std::filesystem;

struct ToolRun {
  int exit_code;
  std::string out;
};

ToolRun run(const std::string& args) {
  const std::string command =
      std::string(LLM_METRICS_BINARY_DIR) + "/bin/llm-metrics faithfulness " + args + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::string out;
  std::array<char, 4096> buf;
  for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0;) out.append(buf.data(), n);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string data(const std::string& name) {
  return std::string(LLM_METRICS_FAITHFULNESS_TEST_DATA) + "/" + name;
}

class FaithfulnessCli : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("faithfulness_cli_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    std::ofstream(p) << text;
    return p.string();
  }
  fs::path dir_;
};

}  // namespace

TEST_F(FaithfulnessCli, ScoresATableAndKeepsItsIds) {
  const std::string config = write("config.json", R"({"context_columns": ["ctx_a", "ctx_b"],
      "question_column": "question", "record_level": true})");
  const ToolRun r = run("--input " + data("records.csv") + " --config " + config);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const host::Value result = host::Value::parse(r.out);
  EXPECT_EQ(result["total_records"], host::Value(3));
  const host::Value records = result["record_level_metrics"];
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["record_id"], host::Value("r1"));
  EXPECT_EQ(records[2]["record_id"], host::Value("r3"));
}

TEST_F(FaithfulnessCli, GeneratesIdsWritesOutputAndPrintsNaNAsNull) {
  const std::string config = write("config.json", R"({"context_columns": ["ctx_a", "ctx_b"],
      "record_level": true, "rag": {"faithfulness": {"use_nlp_model": true}}})");
  const std::string output = (dir_ / "result.json").string();
  const ToolRun r = run("--input " + data("blank_response.csv") + " --config " + config +
                    " --output " + output);
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out.empty());
  std::stringstream text;
  text << std::ifstream(output).rdbuf();
  EXPECT_NE(text.str().find("\"metric_value\": null"), std::string::npos) << text.str();
  const host::Value result = host::Value::parse(text.str());
  // Without an id column the records are numbered, so that shards and resumed runs agree.
  EXPECT_EQ(result["record_level_metrics"][0]["record_id"], host::Value("1"));
}

TEST_F(FaithfulnessCli, BadInputsExitNonZero) {
  const std::string config = write("config.json", R"({"context_columns": ["ctx_a"]})");
  EXPECT_EQ(run("--input " + data("records.csv") + " --config " + config +
                " --response-column answer").exit_code, 2);
  EXPECT_EQ(run("--input " + data("two_columns.csv") + " --config " + config +
                " --id-column id").exit_code, 2);
  // An unreadable file and a malformed configuration are bad input too.
  EXPECT_EQ(run("--input " + data("no_such_file.csv") + " --config " + config).exit_code, 2);
  const std::string list = write("list.json", "[1, 2]");
  EXPECT_EQ(run("--input " + data("records.csv") + " --config " + list).exit_code, 2);
  EXPECT_EQ(run("--input " + data("records.csv")).exit_code, 2);  // --config is required
}
