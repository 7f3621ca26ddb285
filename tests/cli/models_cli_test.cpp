// `llm-metrics models` run as a process over a Hugging Face cache built in a temporary folder
// (the hub client's layout) and over model directories.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "tool_process.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const fs::path kModels = fs::path(LLM_METRICS_SOURCE_DIR) / "tests" / "data" / "transformer";

// models--org--<name>/snapshots/<commit>/ with refs/main, the files copied in.
fs::path cache_model(const fs::path& cache, const std::string& name, const fs::path& source,
                     const std::vector<std::string>& files) {
  const fs::path repo = cache / ("models--org--" + name);
  const fs::path snapshot = repo / "snapshots" / "abc123";
  fs::create_directories(snapshot);
  fs::create_directories(repo / "refs");
  tool_process::write_file(repo / "refs" / "main", "abc123");
  for (const auto& f : files) fs::copy_file(source / f, snapshot / f);
  return snapshot;
}

class ModelsCommand : public testing::Test {
 protected:
  void SetUp() override {
    cache_model(tmp_ / "hub", "electra-nli", kModels / "electra-nli", {"config.json", "model.safetensors", "tokenizer.json"});
    cache_model(tmp_ / "hub", "no-tokenizer", kModels / "bart-nli-encoder", {"config.json", "model.safetensors"});
  }
  tool_process::Exit run(const std::vector<std::string>& args) { return tool_process::run(LLM_METRICS_TOOL, args, out_); }

  tool_process::TempDir tmp_, out_;
};

TEST_F(ModelsCommand, ListsTheCacheAsJson) {
  const auto e = run({"models", "--cache", (tmp_ / "hub").string(), "--json"});
  ASSERT_EQ(e.code, 0) << e.err;
  const json list = json::parse(e.out);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "org/electra-nli");
  EXPECT_EQ(list[0]["source"], "cache");
  EXPECT_EQ(list[0]["architecture"], "electra");
  EXPECT_EQ(list[0]["labels"], json::array({"entailment", "not_entailment"}));
  EXPECT_EQ(list[0]["runnable"], true);
  EXPECT_EQ(list[1]["id"], "org/no-tokenizer");
  EXPECT_EQ(list[1]["runnable"], false);
  EXPECT_NE(list[1]["reason"].get<std::string>().find("no tokenizer"), std::string::npos);
}

TEST_F(ModelsCommand, ReadsTheCacheNamedByTheEnvironmentAndTheModelDirs) {
  ASSERT_EQ(::setenv("HF_HUB_CACHE", (tmp_ / "hub").c_str(), 1), 0);
  const auto e = run({"models", "--model-dir", (kModels / "modernbert-nli").string()});
  ::unsetenv("HF_HUB_CACHE");
  ASSERT_EQ(e.code, 0) << e.err;
  EXPECT_NE(e.out.find("org/electra-nli\n"), std::string::npos) << e.out;
  EXPECT_NE(e.out.find("  architecture: modernbert (ModernBertForSequenceClassification)\n"), std::string::npos);
  EXPECT_NE(e.out.find("  labels:       entailment, neutral, contradiction\n"), std::string::npos);
  EXPECT_NE(e.out.find("  runs here:    yes\n"), std::string::npos);
  EXPECT_NE(e.out.find("  runs here:    no: no tokenizer"), std::string::npos);
}

TEST_F(ModelsCommand, SaysWhereItLookedWhenItFindsNothingAndRefusesAMissingFolder) {
  fs::create_directories(tmp_ / "empty");
  auto e = run({"models", "--no-cache", "--model-dir", (tmp_ / "empty").string()});
  ASSERT_EQ(e.code, 0) << e.err;
  EXPECT_EQ(e.out, "No models found in " + (tmp_ / "empty").string() + ".\n");
  e = run({"models", "--model-dir", (tmp_ / "absent").string()});
  EXPECT_EQ(e.code, 2);
  EXPECT_NE(e.err.find("absent"), std::string::npos) << e.err;
}

}  // namespace
