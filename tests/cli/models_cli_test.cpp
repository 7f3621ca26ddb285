// `llm-metrics models` run as a process over a Hugging Face cache built in a temporary folder
// (the hub client's layout) and over model directories; --nli-precision of the faithfulness
// command with a real (tiny) model.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "tool_process.hpp"

using tool_process::operator+;

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const fs::path kModels = fs::path(LLM_METRICS_SOURCE_DIR) / "tests" / "data" / "transformer";

// models--org--<name>/snapshots/<commit>/ with refs/main, the files copied in.
fs::path cache_model(const fs::path& cache, const std::string& name, const fs::path& source,
                     const std::vector<std::string>& files) {
  const fs::path repo = cache / ("models--org--" + name);
  // Forty characters is the length of a git commit hash in hex, the form in which the hub client
  // names its snapshot folders. A reader of the cache follows refs/main to this name and then
  // looks for the folder, so both are made from the one string.
  const std::string commit(40, 'a');
  const fs::path snapshot = repo / "snapshots" / commit;
  fs::create_directories(snapshot);
  fs::create_directories(repo / "refs");
  tool_process::write_file(repo / "refs" / "main", commit);
  // copy_file throws when the target exists, so a model name can be cached once per cache folder;
  // a name missing from the source throws as well.
  for (const auto& f : files) fs::copy_file(source / f, snapshot / f);
  return snapshot;
}

// Every test gets its own fixture object, hence a fresh hub folder with two models: one complete,
// the other short of its tokenizer. What a test adds to tmp_ is not seen by the others.
class ModelsCommand : public testing::Test {
 protected:
  void SetUp() override {
    cache_model(tmp_ / "hub", "electra-nli", kModels / "electra-nli", {"config.json", "model.safetensors", "tokenizer.json"});
    // The tokenizer is left out on purpose: the tests expect this entry to be listed as not
    // runnable, with that reason.
    cache_model(tmp_ / "hub", "no-tokenizer", kModels / "bart-nli-encoder", {"config.json", "model.safetensors"});
  }
  // The process's captured streams go to out_, apart from tmp_, so that they never turn up in a
  // folder the tool is asked to scan.
  tool_process::Exit run(const std::vector<std::string>& args) { return tool_process::run(LLM_METRICS_TOOL, args, out_); }

  tool_process::TempDir tmp_, out_;
};

TEST_F(ModelsCommand, ListsTheCacheAsJson) {
  const auto e = run({"models", "--cache", (tmp_ / "hub").string(), "--json"});
  ASSERT_EQ(e.code, 0) << e.err;
  const json list = json::parse(e.out);
  // Fatal if wrong, because indexing a const json array past its end is undefined. The checks by
  // index also fix the order of the list: electra-nli before no-tokenizer.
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
  // The child process inherits the variable. It is removed again before the first ASSERT, which
  // returns from the test on failure and would otherwise leave it set for the tests that follow.
  ASSERT_EQ(::setenv("HF_HUB_CACHE", (tmp_ / "hub").c_str(), 1), 0);
  const auto e = run({"models", "--model-dir", (kModels / "modernbert-nli").string()});
  ::unsetenv("HF_HUB_CACHE");
  ASSERT_EQ(e.code, 0) << e.err;
  EXPECT_NE(e.out.find("org/electra-nli\n"), std::string::npos) << e.out;
  // ModernBERT is present only under --model-dir and org/electra-nli only in the cache, so finding
  // both shows that the two sources were read in one run.
  EXPECT_NE(e.out.find("  architecture: modernbert (ModernBertForSequenceClassification)\n"), std::string::npos);
  EXPECT_NE(e.out.find("  labels:       entailment, neutral, contradiction\n"), std::string::npos);
  EXPECT_NE(e.out.find("  runs here:    yes\n"), std::string::npos);
  EXPECT_NE(e.out.find("  runs here:    no: no tokenizer"), std::string::npos);
}

TEST_F(ModelsCommand, SaysWhereItLookedWhenItFindsNothingAndRefusesAMissingFolder) {
  fs::create_directories(tmp_ / "empty");
  // --no-cache keeps a cache on the machine running the test out of the result; the whole output
  // is compared, so one extra model would fail it.
  auto e = run({"models", "--no-cache", "--model-dir", (tmp_ / "empty").string()});
  ASSERT_EQ(e.code, 0) << e.err;
  // And why the folder is not a model.
  EXPECT_EQ(e.out, "No models found in " + (tmp_ / "empty").string() + ".\nNot models:\n  " +
                       (tmp_ / "empty").string() + ": no config.json (the folder is empty)\n");
  // An existing folder without a model is an answer (exit 0), while a folder that does not exist
  // is a usage error (exit 2).
  e = run({"models", "--model-dir", (tmp_ / "absent").string()});
  EXPECT_EQ(e.code, 2);
  EXPECT_NE(e.err.find("absent"), std::string::npos) << e.err;
}

// ---- --nli-precision ----

const std::string kExamples = std::string(LLM_METRICS_SOURCE_DIR) + "/examples";
using Args = std::vector<std::string>;

class NliPrecision : public testing::Test {
 protected:
  // The precision goes in unchecked, so that the tests can also pass values the tool must refuse.
  // Further options are appended with operator+.
  Args faithfulness(const std::string& precision) const {
    return {"faithfulness", "--input",         kExamples + "/rag.csv",       "--config",
            kExamples + "/rag_config.json",    "--nli-model", (kModels / "electra-nli").string(),
            "--nli-precision", precision,      "--progress",  "never"};
  }
  tool_process::Exit run(const Args& args) { return tool_process::run(LLM_METRICS_TOOL, args, dir_); }
  tool_process::TempDir dir_;
};

TEST_F(NliPrecision, Int8NamesItselfInTheScorerAndScoresTheSameWhateverTheJobs) {
  const auto fp32 = run(faithfulness("fp32"));
  ASSERT_EQ(fp32.code, 0) << fp32.err;
  EXPECT_EQ(json::parse(fp32.out)["scorer"]["name"], "transformer electra");
  const auto int8 = run(faithfulness("int8"));
  ASSERT_EQ(int8.code, 0) << int8.err;
  const json result = json::parse(int8.out);
  EXPECT_EQ(result["scorer"]["name"], "transformer electra int8");
  EXPECT_NE(int8.out, fp32.out);
  // Whole outputs are compared, not just the metric, so a change in record order or in the last
  // digit of a score between job counts would show.
  const auto jobs = run(faithfulness("int8") + Args{"--jobs", "3"});
  ASSERT_EQ(jobs.code, 0) << jobs.err;
  EXPECT_EQ(jobs.out, int8.out) << "--jobs 3 must give --jobs 1's bytes";
}

TEST_F(NliPrecision, BadValuesAndScorersWithoutWeightsAreUsageErrors) {
  struct Case {
    Args args;
    std::string message;
  };
  // 'INT8' shows that the value is matched by case. The third case names no --nli-model, so the
  // precision meets the builtin scorer, and the message has to say why it cannot apply.
  const Case cases[] = {
      {faithfulness("int4"), "--nli-precision: must be fp32 or int8, got 'int4'"},
      {faithfulness("INT8"), "--nli-precision: must be fp32 or int8, got 'INT8'"},
      {{"faithfulness", "--input", kExamples + "/rag.csv", "--config", kExamples + "/rag_config.json",
        "--nli-precision", "int8"},
       "nli_precision int8 applies to transformer NLI models; 'builtin' has no weights to quantize"},
  };
  for (const Case& c : cases) {
    const auto e = run(c.args);
    EXPECT_EQ(e.code, 2) << c.message << "\n" << e.err;
    EXPECT_NE(e.err.find(c.message), std::string::npos) << e.err;
  }
}

// fp32 and int8 give different scores, so records and parts of one never join the other's run.
TEST_F(NliPrecision, ResumeAndMergeRefuseToMixPrecisions) {
  const std::string records = (dir_ / "records.jsonl").string();
  const auto first = run(faithfulness("fp32") + Args{"--records-jsonl", records});
  ASSERT_EQ(first.code, 0) << first.err;
  // The file written by the fp32 run carries no nli_precision at all, which is why the message
  // calls it unset rather than fp32.
  const auto resumed = run(faithfulness("int8") + Args{"--records-jsonl", records, "--resume"});
  EXPECT_EQ(resumed.code, 2) << resumed.err;
  EXPECT_NE(resumed.err.find("was written with model nli_precision unset; this run has nli_precision=\"int8\""),
            std::string::npos)
      << resumed.err;
  // Runs after the refused attempt on the same file, so its success also shows that the refusal
  // left the records usable.
  const auto same = run(faithfulness("fp32") + Args{"--records-jsonl", records, "--resume"});
  EXPECT_EQ(same.code, 0) << same.err;

  const std::string a = (dir_ / "a.json").string(), b = (dir_ / "b.json").string();
  // The two shards together cover the table, so the precision is the only thing that keeps them
  // from merging.
  ASSERT_EQ(run(faithfulness("fp32") + Args{"--shard", "1/2", "--output", a}).code, 0);
  ASSERT_EQ(run(faithfulness("int8") + Args{"--shard", "2/2", "--output", b}).code, 0);
  const auto merged = run({"merge", a, b});
  EXPECT_EQ(merged.code, 2) << merged.err;
  EXPECT_NE(merged.err.find("parts of different runs"), std::string::npos) << merged.err;
}

}  // namespace

// --entailment-label names the class of a model whose labels say nothing, by name or index;
// it is part of the scorer (and so of a records file's fingerprint), and refused where there
// are no classes.
TEST(EntailmentLabel, ChoosesTheClassOfAModelWhoseLabelsNameNone) {
  // The edited model and the captured streams live in separate folders.
  tool_process::TempDir tmp, out;
  const fs::path dir = tmp / "generic";
  fs::create_directories(dir);
  for (const char* f : {"config.json", "model.safetensors", "tokenizer.json"}) fs::copy_file(kModels / "bert-nli" / f, dir / f);
  // Only the label names change; the weights are those of bert-nli. Picking the right class must
  // therefore give the very score of the original, which the comparisons below rely on.
  json cfg = json::parse(tool_process::read_file(dir / "config.json"));
  cfg["id2label"] = {{"0", "LABEL_0"}, {"1", "LABEL_1"}, {"2", "LABEL_2"}};
  tool_process::write_file(dir / "config.json", cfg.dump());
  const fs::path rag = fs::path(LLM_METRICS_SOURCE_DIR) / "examples" / "rag.csv";
  auto score = [&](std::vector<std::string> extra, const std::string& model) {
    std::vector<std::string> args = {"faithfulness", "--input", rag.string(), "--context-column", "retrieved", "--nli-model", model};
    args.insert(args.end(), extra.begin(), extra.end());
    return tool_process::run(LLM_METRICS_TOOL, args, out);
  };
  // With labels that name no entailment class the tool must not pick one itself: it stops and
  // lists the labels to choose from.
  auto refused = score({}, dir.string());
  EXPECT_EQ(refused.code, 2);
  EXPECT_NE(refused.err.find("labels: LABEL_0, LABEL_1, LABEL_2); name the class that means entailment with --entailment-label"),
            std::string::npos) << refused.err;
  const auto original = score({}, (kModels / "bert-nli").string());
  ASSERT_EQ(original.code, 0) << original.err;
  // bert-nli's ENTAILMENT is its class 2.
  const auto by_index = score({"--entailment-label", "2"}, dir.string());
  const auto by_name = score({"--entailment-label", "LABEL_2"}, dir.string());
  ASSERT_EQ(by_index.code, 0) << by_index.err;
  // json::parse throws on anything but JSON, so a run that failed without output fails the test
  // here too.
  EXPECT_EQ(json::parse(by_index.out)["metric_value"], json::parse(by_name.out)["metric_value"]);
  EXPECT_EQ(json::parse(by_index.out)["metric_value"], json::parse(original.out)["metric_value"]);
  // Taking class 0 for entailment must move the metric, which shows that the option reaches the
  // scoring and is not merely accepted.
  const auto other = score({"--entailment-label", "0"}, dir.string());
  EXPECT_NE(json::parse(other.out)["metric_value"], json::parse(original.out)["metric_value"]);
  const auto builtin = score({"--entailment-label", "0"}, "builtin");
  EXPECT_EQ(builtin.code, 2);
  EXPECT_NE(builtin.err.find("entailment_label applies to transformer NLI models"), std::string::npos) << builtin.err;
}
