// The model catalog over a Hugging Face cache built in a temporary folder the way the hub
// client lays it out (snapshot files are symbolic links into blobs/, refs/main names the
// commit), with one model of each kind a user meets: runnable, pickle-only, custom code, an
// architecture the engine lacks, an older snapshot, a download cut short.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host/errors.hpp"
#include "models/transformer/catalog.hpp"
#include "tool_process.hpp"

namespace mt = models::transformer;
namespace fs = std::filesystem;

namespace {

const fs::path kModels = fs::path(LLM_METRICS_SOURCE_DIR) / "tests" / "data" / "transformer";

// A commit hash made of a short hexadecimal name.
std::string hash(const std::string& name) { return name + std::string(40 - name.size(), '0'); }

// A cached model: each file is a blob the snapshot links to.
void cache_model(const fs::path& cache, const std::string& id, const std::string& short_commit,
                 const std::vector<std::pair<std::string, fs::path>>& files, bool main = true) {
  const std::string commit = hash(short_commit);
  std::string folder = "models--" + id;
  folder.replace(folder.find('/'), 1, "--");
  const fs::path repo = cache / folder;
  fs::create_directories(repo / "blobs");
  fs::create_directories(repo / "snapshots" / commit);
  for (const auto& [name, source] : files) {
    const fs::path blob = repo / "blobs" / (commit + "-" + name);
    if (source.empty()) {
      tool_process::write_file(blob, "{}");
    } else {
      fs::copy_file(source, blob, fs::copy_options::overwrite_existing);
    }
    fs::create_symlink(fs::path("..") / ".." / "blobs" / blob.filename(), repo / "snapshots" / commit / name);
  }
  if (main) {
    fs::create_directories(repo / "refs");
    tool_process::write_file(repo / "refs" / "main", commit);
  }
}

void write_config(const fs::path& path, const std::string& json) { tool_process::write_file(path, json); }

const mt::ModelEntry& find(const std::vector<mt::ModelEntry>& list, const std::string& id) {
  for (const auto& m : list) {
    if (m.id == id) return m;
  }
  throw std::runtime_error("no entry " + id);
}

TEST(Catalog, DescribesEachCachedModelAndWhyItCannotRun) {
  tool_process::TempDir tmp;
  const fs::path cache = tmp / "hub";
  const fs::path nli = kModels / "bart-nli-shared";
  cache_model(cache, "org/bart-nli", "c0ffee",
              {{"config.json", nli / "config.json"}, {"model.safetensors", nli / "model.safetensors"},
               {"tokenizer.json", nli / "tokenizer.json"}});
  cache_model(cache, "org/bart-nli", "01d", {{"config.json", nli / "config.json"}}, /*main=*/false);

  write_config(tmp / "bert.json", R"({"model_type": "bert", "hidden_size": 32, "num_hidden_layers": 2,
      "num_attention_heads": 4, "intermediate_size": 64, "vocab_size": 256})");
  tool_process::write_file(tmp / "weights.bin", "pickle");
  cache_model(cache, "org/pickled", "abc", {{"config.json", tmp / "bert.json"}, {"pytorch_model.bin", tmp / "weights.bin"}});

  write_config(tmp / "custom.json", R"({"model_type": "fancy", "auto_map": {"AutoModel": "modeling_fancy.FancyModel"}})");
  cache_model(cache, "org/custom", "def", {{"config.json", tmp / "custom.json"}});

  write_config(tmp / "gpt2.json", R"({"model_type": "gpt2", "architectures": ["GPT2LMHeadModel"]})");
  cache_model(cache, "org/gpt2", "123", {{"config.json", tmp / "gpt2.json"}});

  // A download cut short: the snapshot links to a blob that never arrived.
  cache_model(cache, "org/partial", "456", {{"config.json", nli / "config.json"}});
  fs::create_symlink("../../blobs/missing", cache / "models--org--partial" / "snapshots" / hash("456") / "model.safetensors");

  const auto list = mt::list_cached_models(cache.string());
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list.front().id, "org/bart-nli");  // sorted by id

  const auto& ok = find(list, "org/bart-nli");
  EXPECT_TRUE(ok.runnable) << ok.reason;
  EXPECT_EQ(ok.architecture, "bart");
  EXPECT_EQ(ok.classes, std::vector<std::string>{"BartForSequenceClassification"});
  EXPECT_EQ(ok.labels, (std::vector<std::string>{"contradiction", "neutral", "entailment"}));
  EXPECT_EQ(ok.heads, std::vector<std::string>{"sequence-classification"});
  EXPECT_EQ(ok.weight_bytes, static_cast<std::int64_t>(fs::file_size(nli / "model.safetensors")));
  EXPECT_GT(ok.parameters, 40000);
  EXPECT_EQ(ok.tokenizer, "tokenizer.json");
  EXPECT_EQ(ok.dir, (cache / "models--org--bart-nli" / "snapshots" / hash("c0ffee")).string());
  EXPECT_EQ(ok.revision, hash("c0ffee"));
  EXPECT_EQ(ok.refs, std::vector<std::string>{"main"});
  EXPECT_GT(ok.disk_bytes, ok.weight_bytes);

  const auto& old = find(list, "org/bart-nli@" + hash("01d"));
  EXPECT_FALSE(old.runnable);
  EXPECT_EQ(old.reason, "missing safetensors: no model.safetensors");

  struct Case {
    const char* id;
    const char* reason_part;
  };
  for (const Case& c : {Case{"org/pickled", "only pytorch_model.bin"}, Case{"org/custom", "custom code"},
                        Case{"org/gpt2", "unknown architecture 'gpt2'"}, Case{"org/partial", "missing safetensors"}}) {
    SCOPED_TRACE(c.id);
    const auto& m = find(list, c.id);
    EXPECT_FALSE(m.runnable);
    EXPECT_NE(m.reason.find(c.reason_part), std::string::npos) << m.reason;
  }
  EXPECT_EQ(find(list, "org/pickled").architecture, "bert");
}

TEST(Catalog, ListsAFolderOfModelDirectoriesOrOneDirectory) {
  const auto all = mt::list_model_dirs(kModels.string());
  ASSERT_GE(all.size(), 10u);
  for (const auto& m : all) {
    SCOPED_TRACE(m.id);
    EXPECT_FALSE(m.architecture.empty());
    // Some test models carry no tokenizer of their own; that is the only thing they lack.
    if (!m.runnable) {
      EXPECT_NE(m.reason.find("no tokenizer"), std::string::npos) << m.reason;
    }
  }
  const auto one = mt::list_model_dirs((kModels / "modernbert-mlm").string());
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].heads, std::vector<std::string>{"masked-lm"});
  EXPECT_THROW(mt::list_model_dirs((kModels / "no-such-folder").string()), host::ValueError);
  EXPECT_TRUE(mt::list_cached_models((kModels / "no-such-cache").string()).empty());
}

}  // namespace
