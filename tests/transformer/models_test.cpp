// The public models end to end: text in, entailment probability or masked-token ids out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "host/errors.hpp"
#include "models/transformer/catalog.hpp"
#include "models/transformer/models.hpp"
#include "models/transformer/safetensors.hpp"
#include "engine_test_support.hpp"
#include "error_of.hpp"

namespace mt = models::transformer;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using test_support::error_of;

using engine_test::golden;
using engine_test::kGoldenDir;

// A scratch copy of a test model directory, for variants with one file changed.
std::string scratch_copy(const std::string& model, const std::string& name) {
  // The directory is emptied first, so files left by an earlier run cannot leak into a variant,
  // and copy_file, which throws when its target exists, finds nothing in the way. The name alone
  // picks the directory, so two tests that use the same name would overwrite one another.
  const fs::path dir = fs::path(LLM_METRICS_BINARY_DIR) / "tests" / "transformer-scratch" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The copy is flat: copy_file throws on an entry that is a directory, so a test model directory
  // must hold plain files.
  for (const auto& e : fs::directory_iterator(kGoldenDir + "/" + model)) fs::copy_file(e.path(), dir / e.path().filename());
  return dir.string();
}

// The stream is a temporary, destroyed at the end of the statement, so the text is flushed and the
// file closed before a following load reads it. An existing file is replaced, not appended to.
void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A scratch copy of a test model that has no tokenizer of its own, with `tokenizer` (a BERT
// tokenizer.json) cut to the model's vocabulary: only the ids matter to these tests.
std::string with_tokenizer(const std::string& model, const json& tokenizer) {
  // The scratch name is derived from the model, for example roberta-nli-with-tokenizer, so a
  // second call for the same model rebuilds the same directory.
  const std::string dir = scratch_copy(model, model + "-with-tokenizer");
  const int vocab = json::parse(std::ifstream(dir + "/config.json")).at("vocab_size");
  json t = tokenizer;
  // The kept entries are gathered in a separate object because changing the vocabulary while
  // items() walks it would invalidate the iteration.
  json kept = json::object();
  for (const auto& [token, id] : t["model"]["vocab"].items()) {
    // Ids run from 0, so with vocab_size 256 the ids 0 to 255 stay. An id at or above the limit
    // would have no row in the model's embedding table.
    if (id.get<int>() < vocab) kept[token] = id;
  }
  t["model"]["vocab"] = kept;
  write(dir + "/tokenizer.json", t.dump());
  return dir;
}

// The reference file stores a probability for each label in id2label order. The entailment value
// is checked against element 2, the index asserted first, and then the whole distribution is
// checked, which also ties entailment_probability to label_probabilities.
TEST(NliModel, EntailmentProbabilityMatchesTheReferenceWhateverTheLabelOrder) {
  auto nli = mt::NliModel::load(kGoldenDir + "/bert-nli");
  // id2label is CONTRADICTION, NEUTRAL, ENTAILMENT.
  EXPECT_EQ(nli->entailment_index(), 2);
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // commas inside the list would otherwise split the macro's arguments.
  EXPECT_EQ(nli->labels(), (std::vector<std::string>{"CONTRADICTION", "NEUTRAL", "ENTAILMENT"}));
  EXPECT_NE(nli->name().find("bert"), std::string::npos);
  const json model = golden("bert-nli");
  for (const auto& c : model.at("cases")) {
    const std::string premise = c.at("text"), hypothesis = c.at("text_pair");
    const auto want = c.at("probabilities").get<std::vector<double>>();
    // The tolerance allows for rounding differences between this engine and the reference.
    // Comparisons of the engine with itself, further down, are exact.
    EXPECT_NEAR(nli->entailment_probability(premise, hypothesis), want[2], 1e-5) << premise;
    const auto all = nli->label_probabilities(premise, hypothesis);
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(all[i], want[i], 1e-5);
  }
}

// Pairs scored together in batched passes (windows of long premises included, several
// batches, a team of threads) get exactly the values entailment_probability gives each alone,
// for each architecture. The RoBERTa and DeBERTa test models have no tokenizer: they borrow
// the BERT one, cut to their vocabulary.
TEST(NliModel, BatchedPairsEqualSinglePairsExactly) {
  // The list mixes very short and long texts on either side, and the first and fourth pairs are
  // the same, so a duplicate must get its own result in its own place. The last premise has 27
  // words.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"the model was trained on new data", "the model was trained"},
      {"we present a novel approach to quantum computing and the network", "a novel approach"},
      {"data", "the neural network model was based on new data and we present a novel approach"},
      {"the model was trained on new data", "the model was trained"},
      {"a", "b"},
      {"the neural network model was based on new data and we present a novel approach to quantum "
       "computing the neural network model was based on new data",
       "the network"},
  };
  // The views point into the strings of texts without copying them, so texts has to outlive every
  // use of pairs.
  std::vector<std::pair<std::string_view, std::string_view>> pairs(texts.begin(), texts.end());
  const json tokenizer = json::parse(std::ifstream(kGoldenDir + "/bert-nli/tokenizer.json"));
  for (const std::string model : {"bert-nli", "roberta-nli", "deberta-v3-nli", "deberta-v2-nli"}) {
    SCOPED_TRACE(model);
    const std::string dir = model == "bert-nli" ? kGoldenDir + "/" + model : with_tokenizer(model, tokenizer);
    // With a limit of 24 the last pair cannot fit: its premise has at least 27 tokens, before the
    // hypothesis and the special tokens are counted. It therefore has to be windowed, and its
    // windows join the batches with the rows of other pairs.
    for (int max_length : {0, 24}) {
      auto nli = mt::NliModel::load(dir, {.max_length = max_length});
      std::vector<double> alone;
      // The single-pair values come from the same loaded model and the same length limit as the
      // batched ones, so the way the pairs are grouped is what differs between the two sides.
      for (const auto& [p, h] : pairs) alone.push_back(nli->entailment_probability(p, h));
      // The second set of options cuts the work into smaller batches and shares it among three
      // threads. EXPECT_EQ on vectors of double allows no tolerance, so neither padding, grouping
      // nor thread order may change a single rounding step, and results must come back in input
      // order.
      for (const mt::BatchOptions& options : {mt::BatchOptions{}, mt::BatchOptions{.max_rows = 48, .threads = 3}}) {
        EXPECT_EQ(nli->entailment_probabilities(pairs, options), alone) << "max_length " << max_length;
      }
    }
  }
}

TEST(NliModel, EntailmentLabelCanBeNamedOrIsReportedMissing) {
  auto nli = mt::NliModel::load(kGoldenDir + "/bert-nli", {.entailment_label = "NEUTRAL"});
  EXPECT_EQ(nli->entailment_index(), 1);

  const std::string dir = scratch_copy("bert-nli", "generic-labels");
  json cfg = json::parse(std::ifstream(dir + "/config.json"));
  cfg["id2label"] = {{"0", "LABEL_0"}, {"1", "LABEL_1"}, {"2", "LABEL_2"}};
  write(dir + "/config.json", cfg.dump());
  EXPECT_NE(error_of<host::ValueError>([&] { mt::NliModel::load(dir); }).find("no entailment label in id2label (labels: LABEL_0, LABEL_1, LABEL_2)"),
            std::string::npos);
  EXPECT_EQ(mt::NliModel::load(dir, {.entailment_label = "LABEL_0"})->entailment_index(), 0);
  // By index where no label is spelt so; an index past the labels is no label.
  EXPECT_EQ(mt::NliModel::load(dir, {.entailment_label = "2"})->entailment_index(), 2);
  EXPECT_NE(error_of<host::ValueError>([&] { mt::NliModel::load(dir, {.entailment_label = "3"}); }).find("no label '3'"),
            std::string::npos);
}

// A single-logit head (a relevance or "supported" score) is read through its sigmoid, as
// transformers reads it; its softmax would be 1 for every pair.
TEST(NliModel, ASingleLogitHeadIsReadThroughItsSigmoid) {
  const std::string dir = scratch_copy("bert-nli", "single-logit");
  std::ifstream in(dir + "/model.safetensors", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::uint64_t n = 0;
  std::memcpy(&n, bytes.data(), 8);
  json header = json::parse(bytes.substr(8, n));
  const std::string data = bytes.substr(8 + n);
  // Every tensor copied in order; the classifier keeps its first row.
  std::vector<std::pair<std::size_t, std::string>> order;
  for (auto& [name, t] : header.items())
    if (name != "__metadata__") order.emplace_back(t["data_offsets"][0].get<std::size_t>(), name);
  std::sort(order.begin(), order.end());
  std::string out_data;
  for (const auto& [begin, name] : order) {
    json& t = header[name];
    std::size_t end = t["data_offsets"][1].get<std::size_t>();
    if (name == "classifier.weight" || name == "classifier.bias") {
      t["shape"][0] = 1;
      end = begin + (end - begin) / 3;
    }
    t["data_offsets"] = {out_data.size(), out_data.size() + (end - begin)};
    out_data += data.substr(begin, end - begin);
  }
  const std::string text = header.dump();
  const std::uint64_t size = text.size();
  std::string file(reinterpret_cast<const char*>(&size), 8);
  write(dir + "/model.safetensors", file + text + out_data);
  json cfg = json::parse(std::ifstream(dir + "/config.json"));
  cfg["id2label"] = {{"0", "supported"}};
  cfg["label2id"] = {{"supported", 0}};
  write(dir + "/config.json", cfg.dump());

  auto nli = mt::NliModel::load(dir, {.entailment_label = "supported"});
  const double a = nli->entailment_probability("A man is sleeping.", "A person rests.");
  const double b = nli->entailment_probability("The stock fell.", "Prices of bread rose in May.");
  EXPECT_GT(a, 0.0);
  EXPECT_LT(a, 1.0);
  EXPECT_NE(a, b);
}

// The test rebuilds the windows by hand, scores each as an ordinary short pair and expects the
// long premise to get the highest entailment probability among them. It depends on the window
// width and stride used here agreeing with the model's own.
TEST(NliModel, LongPremiseIsWindowedAndTheHypothesisKeptWhole) {
  const int max_length = 16;
  auto nli = mt::NliModel::load(kGoldenDir + "/bert-nli", {.max_length = max_length});
  ASSERT_EQ(nli->max_length(), max_length);
  // Every word is one token of the tiny vocabulary, so windows of tokens are windows of words.
  const std::vector<std::string> words{"the", "neural", "network", "model", "was", "based", "on", "new", "data",
                                       "and", "we", "present", "a", "novel", "approach", "to", "quantum",
                                       "learning", "with", "high", "results"};
  std::string premise;
  for (const auto& w : words) premise += (premise.empty() ? "" : " ") + w;
  const std::string hypothesis = "the model is new";  // 4 tokens: 16 - 3 special - 4 = 9 per window
  double best = 0.0;
  // With 21 words the windows begin at 0, 4, 8 and 12, and the last one covers words 12 to 20.
  // Neighbouring windows share five words.
  const int window = 9, stride = 4, n = static_cast<int>(words.size());
  for (int start = 0;; start += stride) {
    // The start is pulled back so that the last window stays full instead of running past the end.
    // Here 12 is exactly 21 - 9 and nothing moves; with 22 words the start 16 would become 13.
    const int begin = std::min(start, n - window);
    std::string part;
    for (int i = begin; i < begin + window; ++i) part += (part.empty() ? "" : " ") + words[static_cast<std::size_t>(i)];
    // A window of 9 tokens, a hypothesis of 4 and 3 special tokens fill the 16 exactly, so
    // label_probabilities accepts the part. Index 2 is the entailment label of this model.
    best = std::max(best, nli->label_probabilities(part, hypothesis)[2]);
    if (begin + window >= n) break;
  }
  EXPECT_DOUBLE_EQ(nli->entailment_probability(premise, hypothesis), best);
  // label_probabilities does not window: 21 + 4 + 3 = 28 tokens exceed 16, and it throws instead
  // of cutting the text silently.
  EXPECT_THROW(nli->label_probabilities(premise, hypothesis), host::ValueError);
  // A hypothesis that would leave the premise less than half of the input is reported.
  const std::string long_hypothesis = "the model is new and the data is new";
  // Of 16 tokens 3 are special, so a hypothesis of 9 would leave 4 for the premise. The shorter
  // hypothesis above leaves 9 and is accepted.
  EXPECT_NE(error_of<host::ValueError>([&] { nli->entailment_probability(premise, long_hypothesis); }).find("hypothesis of 9 tokens is too long"),
            std::string::npos);
}

// Writes the tensors of `from` that `shard_of` assigns to shard k (of `shards`) into
// dir/model-0000k-of-0000n.safetensors, as the Hugging Face writer lays out a file, and the
// index naming each tensor's shard; returns the index.
json write_shards(const mt::SafeTensors& from, const std::string& dir, int shards,
                  const std::function<int(const std::string&)>& shard_of) {
  auto shard_name = [&](int k) {
    char name[64];
    std::snprintf(name, sizeof name, "model-%05d-of-%05d.safetensors", k + 1, shards);
    return std::string(name);
  };
  json index = {{"metadata", {{"total_size", 0}}}, {"weight_map", json::object()}};
  for (int k = 0; k < shards; ++k) {
    json header = json::object();
    std::string data;
    for (const auto& [name, info] : from.tensors()) {
      if (shard_of(name) != k) continue;
      const auto bytes = from.data(name);
      header[name] = {{"dtype", info.dtype_name}, {"shape", info.shape},
                      {"data_offsets", {data.size(), data.size() + bytes.size()}}};
      data.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      index["weight_map"][name] = shard_name(k);
    }
    std::string text = header.dump();
    text.append((8 - text.size() % 8) % 8, ' ');  // keeps the data 8-byte aligned
    std::string file(8, '\0');
    for (int i = 0; i < 8; ++i) file[static_cast<std::size_t>(i)] = static_cast<char>((text.size() >> (8 * i)) & 0xff);
    write(dir + "/" + shard_name(k), file + text + data);
  }
  return index;
}

// A checkpoint published in shards (model.safetensors.index.json) is the same model as in one
// file, bit for bit; an index that does not fit its shards, or names a file elsewhere, is
// refused naming what is wrong.
TEST(NliModel, ACheckpointInShardsIsTheSameModel) {
  const std::string dir = scratch_copy("bert-nli", "bert-nli-sharded");
  const auto whole = mt::SafeTensors::open(dir + "/model.safetensors");
  fs::remove(dir + "/model.safetensors");
  // Layers in the middle split across files, as real shards fall.
  int n = 0;
  std::map<std::string, int> shard;
  for (const auto& [name, info] : whole.tensors()) shard[name] = n++ % 3;
  const json index = write_shards(whole, dir, 3, [&](const std::string& name) { return shard.at(name); });
  write(dir + "/model.safetensors.index.json", index.dump(2));

  for (mt::Precision precision : {mt::Precision::kFp32, mt::Precision::kInt8}) {
    auto one = mt::NliModel::load(kGoldenDir + "/bert-nli", {.precision = precision});
    auto sharded = mt::NliModel::load(dir, {.precision = precision});
    for (const auto& [p, h] : {std::pair{"the neural network model was based on new data", "the model is new"},
                               std::pair{"the test has an error", "the test is not an error"}}) {
      EXPECT_EQ(sharded->entailment_probability(p, h), one->entailment_probability(p, h)) << p;
    }
  }
  const auto entry = mt::inspect_model_dir(dir);
  EXPECT_TRUE(entry.runnable) << entry.reason;
  EXPECT_EQ(entry.parameters, mt::inspect_model_dir(kGoldenDir + "/bert-nli").parameters);

  struct Case {
    const char* what;
    std::function<void(json&)> edit;
    const char* message_part;
  };
  const std::string first = index["weight_map"].begin().key();
  const Case cases[] = {
      {"no weight_map", [](json& j) { j.erase("weight_map"); }, "no \"weight_map\" object"},
      {"a shard elsewhere", [&](json& j) { j["weight_map"][first] = "../bert-nli/model.safetensors"; },
       "is not a plain file name"},
      {"a missing shard", [&](json& j) { j["weight_map"][first] = "model-00009-of-00009.safetensors"; },
       "cannot open safetensors file"},
      {"a tensor in the wrong shard",
       [&](json& j) { j["weight_map"][first] = shard.at(first) == 0 ? "model-00002-of-00003.safetensors"
                                                                     : "model-00001-of-00003.safetensors"; },
       "is not in its shard"},
      {"a tensor the shards lack", [](json& j) { j["weight_map"]["bert.pooler.extra"] = "model-00001-of-00003.safetensors"; },
       "'bert.pooler.extra' is not in its shard"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json edited = index;
    c.edit(edited);
    write(dir + "/model.safetensors.index.json", edited.dump());
    EXPECT_NE(error_of<host::ValueError>([&] { mt::NliModel::load(dir); }).find(c.message_part), std::string::npos);
  }
  // One tensor in two shards: a fourth file holding a copy of it, which the index names.
  const std::string extra = scratch_copy("bert-nli", "bert-nli-one-tensor");
  write_shards(whole, extra, 1, [&](const std::string& name) { return name == first ? 0 : -1; });
  fs::copy_file(extra + "/model-00001-of-00001.safetensors", dir + "/model-00001-of-00001.safetensors");
  json twice = index;
  twice["weight_map"][first] = "model-00001-of-00001.safetensors";
  write(dir + "/model.safetensors.index.json", twice.dump());
  EXPECT_NE(error_of<host::ValueError>([&] { mt::NliModel::load(dir); }).find("is in two shards"), std::string::npos);
}

// One loaded model is shared by four threads without a lock, and each of the 200 calls must
// reproduce the single-threaded value exactly. State shared between calls, such as a common
// scratch buffer, could show up here as a mismatch.
TEST(NliModel, ConcurrentCallsGiveTheSameResults) {
  auto nli = mt::NliModel::load(kGoldenDir + "/bert-nli");
  const std::pair<const char*, const char*> pairs[] = {
      {"the neural network model was based on new data", "the model is new"},
      {"we present a novel approach to quantum learning", "this is not about learning"},
      {"the test has an error", "the test is not an error"},
  };
  // The expected values are computed before any thread starts, so they cannot be affected by the
  // concurrency under test.
  std::vector<double> want;
  for (const auto& [p, h] : pairs) want.push_back(nli->entailment_probability(p, h));
  std::vector<std::thread> threads;
  // Every thread counts in its own element and the vector is not resized while they run, so the
  // counters need no atomics.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    // The index t is captured by value because the loop changes it while the threads run. The rest
    // is captured by reference, which holds because the threads are joined before those variables
    // go out of scope.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        // Threads start at different pairs: in round 0 they take pairs 0, 1, 2 and 0. Different
        // inputs are thus likely to be in flight together, where a mix-up would change a result.
        const std::size_t i = static_cast<std::size_t>((round + t) % 3);
        if (nli->entailment_probability(pairs[i].first, pairs[i].second) != want[i]) ++mismatches[static_cast<std::size_t>(t)];
      }
    });
  }
  // The counters are read only after every join, which also makes the threads' writes visible
  // here.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, (std::vector<int>{0, 0, 0, 0}));
}

// The reference logits are one flat array with a row of 256 values for each masked position, in
// the order of positions. The test derives the expected ids from these rows, then checks the
// logits themselves.
TEST(MaskedLm, PredictionsAreTheArgmaxOfTheReferenceLogits) {
  auto mlm = mt::MaskedLm::load(kGoldenDir + "/bert-mlm");
  EXPECT_EQ(mlm->tokenizer().mask_id(), 4);
  EXPECT_EQ(mlm->vocab_size(), 256);
  const json model = golden("bert-mlm");
  for (const auto& c : model.at("cases")) {
    const auto ids = c.at("ids").get<std::vector<int>>();
    const auto positions = c.at("positions").get<std::vector<int>>();
    const auto want = c.at("logits").get<std::vector<double>>();
    std::vector<int> want_top;
    for (std::size_t r = 0; r < positions.size(); ++r) {
      // Row r starts at r * 256, so the second position reads values 256 to 511.
      auto row = want.begin() + static_cast<long>(r * 256);
      want_top.push_back(static_cast<int>(std::max_element(row, row + 256) - row));
    }
    EXPECT_EQ(mlm->predict_top1(ids, positions), want_top);
    const auto got = mlm->logits(ids, positions);
    // The sizes are compared with ASSERT because the loop below indexes got by the length of want.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-4) << i;
  }
  // More masked positions than one pass of the output layer takes, repeated positions too.
  std::vector<int> ids(40, 4);
  // The 40 tokens start out as id 4, the mask id asserted above; the two ends are replaced, which
  // leaves 38 masks at positions 1 to 38.
  ids.front() = 2;
  ids.back() = 3;
  std::vector<int> positions;
  for (int i = 1; i < 39; ++i) positions.push_back(i);
  // Position 5 is asked for twice: it is already at index 4 of the list, and this entry makes it
  // the last of 39.
  positions.push_back(5);
  const auto top = mlm->predict_top1(ids, positions);
  EXPECT_EQ(top.size(), positions.size());
  // A repeated position gets a result of its own, equal to the first one, rather than being
  // merged.
  EXPECT_EQ(top.back(), top[4]);
  // Valid positions are 0 to 39, so 40 is the first one outside.
  EXPECT_THROW(mlm->predict_top1(ids, {40}), host::IndexError);
  // Position 1 is valid, so it is the length that is refused. The batched test below runs the same
  // model on 64 tokens, which puts the limit between 64 and 65.
  EXPECT_THROW(mlm->predict_top1(std::vector<int>(65, 5), {1}), host::ValueError);
}

// The output layer runs in column blocks of 128 tokens, each block keeping its own best: a tie
// must still go to the first token of the whole vocabulary, within a block and across blocks,
// alone and with a team sharing the blocks out, and a strictly larger logit in a later block
// must win. Ties are made real: tokens 60 and 100 (first block) and 200 and 230 (second) get
// the same embedding row (the output layer is tied to the embeddings) and large biases.
TEST(MaskedLm, TiesGoToTheFirstTokenAcrossTheOutputLayersBlocks) {
  struct Case {
    std::string name;
    std::map<int, float> bias;
    int want;
  };
  for (const Case& c : {Case{"tie in both blocks", {{60, 50.0f}, {100, 50.0f}, {200, 50.0f}, {230, 50.0f}}, 60},
                        Case{"tie in the second block", {{60, 50.0f}, {100, 50.0f}, {200, 51.0f}, {230, 51.0f}}, 200},
                        Case{"later in the first block", {{60, 50.0f}, {100, 51.0f}, {200, 50.0f}, {230, 50.0f}}, 100}}) {
    SCOPED_TRACE(c.name);
    const std::string dir = scratch_copy("bert-mlm", "bert-mlm-ties");
    std::ifstream in(dir + "/model.safetensors", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    std::uint64_t n = 0;
    std::memcpy(&n, bytes.data(), 8);
    const json header = json::parse(bytes.substr(8, n));
    // Byte offset of element `i` of tensor `name` in the file.
    auto at = [&](const std::string& name, int i) {
      return 8 + n + header.at(name).at("data_offsets")[0].get<std::size_t>() + static_cast<std::size_t>(i) * sizeof(float);
    };
    const int width = 32;
    const std::string embeddings = "bert.embeddings.word_embeddings.weight";
    for (const int t : {100, 200, 230}) {
      bytes.replace(at(embeddings, t * width), width * sizeof(float), bytes, at(embeddings, 60 * width), width * sizeof(float));
    }
    for (const auto& [t, b] : c.bias) std::memcpy(bytes.data() + at("cls.predictions.bias", t), &b, sizeof b);
    write(dir + "/model.safetensors", bytes);

    auto mlm = mt::MaskedLm::load(dir, {.threads = 3});
    std::vector<mt::MaskedLmInput> inputs;
    for (int length : {12, 30, 7}) {
      mt::MaskedLmInput in;
      for (int i = 0; i < length; ++i) in.ids.push_back(5 + (i * 13 + length) % 50);  // none of the tied tokens
      for (int i = 1; i < length; i += 3) in.masked_positions.push_back(i);
      inputs.push_back(in);
    }
    std::vector<const mt::MaskedLmInput*> view;
    for (const auto& in : inputs) {
      view.push_back(&in);
      const auto logits = mlm->logits(in.ids, in.masked_positions);
      for (std::size_t r = 0; r < in.masked_positions.size(); ++r) {
        const float* row = logits.data() + r * 256;
        for (const auto& [a, bias_a] : c.bias) {
          for (const auto& [b, bias_b] : c.bias) {
            if (bias_a == bias_b) {
              EXPECT_EQ(row[a], row[b]) << a << " " << b;  // the ties are exact
            }
          }
        }
      }
      EXPECT_EQ(mlm->predict_top1(in.ids, in.masked_positions), std::vector<int>(in.masked_positions.size(), c.want));
    }
    for (const mt::BatchOptions& options : {mt::BatchOptions{}, mt::BatchOptions{.threads = 3}}) {
      const auto got = mlm->predict_top1_batch(view, options);
      for (std::size_t i = 0; i < inputs.size(); ++i) {
        EXPECT_EQ(got[i], std::vector<int>(inputs[i].masked_positions.size(), c.want)) << i;
      }
    }
  }
}

// Masked inputs run together in batched passes (several buckets, batches cut by the row
// limit, a team of threads) give each input exactly the logits, and so the predictions, of a
// pass of its own, for every architecture with a masked-LM head.
TEST(MaskedLm, BatchedInputsEqualSingleInputsExactly) {
  const json tokenizer = json::parse(std::ifstream(kGoldenDir + "/bert-mlm/tokenizer.json"));
  for (const std::string model : {"bert-mlm", "distilbert-mlm", "roberta-mlm", "modernbert-mlm"}) {
    SCOPED_TRACE(model);
    const int vocab = json::parse(std::ifstream(kGoldenDir + "/" + model + "/config.json")).at("vocab_size");
    const std::string dir = model == "bert-mlm" ? kGoldenDir + "/" + model : with_tokenizer(model, tokenizer);
    auto mlm = mt::MaskedLm::load(dir);
    // BERT and RoBERTa, whose rows round alone, pad no input; the others to the BLAS row tile.
    const bool exact = model == "bert-mlm" || model == "roberta-mlm";
    EXPECT_EQ(mlm->bucket_length(17), exact ? 17 : mt::bucket_length(17));
    // Lengths in several buckets and within one, masks from none to more than one product of
    // the output layer takes, a repeated position.
    std::vector<mt::MaskedLmInput> inputs;
    std::uint32_t state = 7;
    for (int length : {5, 40, 3, 17, 40, 9, 64, 2, 31, 40, 1}) {
      mt::MaskedLmInput in;
      for (int i = 0; i < length; ++i) {
        state = state * 1664525u + 1013904223u;
        in.ids.push_back(static_cast<int>(5 + (state >> 8) % static_cast<std::uint32_t>(vocab - 5)));
      }
      for (int i = length % 3; i < length; i += 2) in.masked_positions.push_back(i);
      if (length > 10) in.masked_positions.push_back(3);
      inputs.push_back(in);
    }
    std::vector<const mt::MaskedLmInput*> view;
    std::vector<std::vector<float>> alone_logits;
    std::vector<std::vector<int>> alone_top;
    for (const auto& in : inputs) {
      view.push_back(&in);
      alone_logits.push_back(mlm->logits(in.ids, in.masked_positions));
      alone_top.push_back(mlm->predict_top1(in.ids, in.masked_positions));
    }
    // The predictions, which skip the logits, are their argmax (the first one on a tie).
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      std::vector<int> argmax;
      for (std::size_t r = 0; r < inputs[i].masked_positions.size(); ++r) {
        const auto row = alone_logits[i].begin() + static_cast<long>(r) * vocab;
        argmax.push_back(static_cast<int>(std::max_element(row, row + vocab) - row));
      }
      EXPECT_EQ(alone_top[i], argmax) << i;
    }
    for (const mt::BatchOptions& options :
         {mt::BatchOptions{}, mt::BatchOptions{.max_rows = 64, .threads = 3}, mt::BatchOptions{.max_rows = 1}}) {
      SCOPED_TRACE(options.max_rows);
      EXPECT_EQ(mlm->logits_batch(view, options), alone_logits);
      EXPECT_EQ(mlm->predict_top1_batch(view, options), alone_top);
    }
    EXPECT_TRUE(mlm->predict_top1_batch({}).empty());
    // A bad input is reported as a pass of its own reports it.
    mt::MaskedLmInput outside{.ids = {2, 5, 3}, .masked_positions = {3}};
    std::vector<const mt::MaskedLmInput*> bad{view[0], &outside};
    EXPECT_THROW(mlm->predict_top1_batch(bad), host::IndexError);
    mt::MaskedLmInput too_long{.ids = std::vector<int>(static_cast<std::size_t>(mlm->max_length()) + 1, 5), .masked_positions = {1}};
    bad = {&too_long};
    EXPECT_THROW(mlm->predict_top1_batch(bad), host::ValueError);
  }
}

// Each case spoils one thing in an otherwise complete model, so the message can be tied to that
// cause. Matching a fragment of the text leaves the wording around it, such as the path, free to
// change.
TEST(ModelLoading, ClearErrors) {
  const std::string empty = (fs::path(LLM_METRICS_BINARY_DIR) / "tests" / "transformer-scratch" / "empty").string();
  fs::create_directories(empty);
  EXPECT_NE(error_of<host::ValueError>([&] { mt::NliModel::load(empty); }).find("has no config.json"), std::string::npos);

  std::string dir = scratch_copy("bert-nli", "gpt2");
  // The weights and tokenizer stay intact, so the rejection has to come from the architecture
  // named in the config.
  write(dir + "/config.json", R"({"model_type": "gpt2", "architectures": ["GPT2LMHeadModel"]})");
  EXPECT_NE(error_of<host::ValueError>([&] { mt::NliModel::load(dir); }).find("unsupported model architecture: model_type 'gpt2' (GPT2LMHeadModel)"),
            std::string::npos);

  dir = scratch_copy("bert-nli", "no-weights");
  fs::remove(dir + "/model.safetensors");
  EXPECT_NE(error_of<host::ValueError>([&] { mt::NliModel::load(dir); }).find("has no model.safetensors"), std::string::npos);

  dir = scratch_copy("bert-nli", "truncated");
  // The scratch copy is cut to 5000 bytes, which leaves it shorter than its header promises. The
  // shared test model itself is not touched.
  fs::resize_file(dir + "/model.safetensors", 5000);
  EXPECT_NE(error_of<host::ValueError>([&] { mt::NliModel::load(dir); }).find("corrupt safetensors file"), std::string::npos);

  dir = scratch_copy("bert-nli", "wordlevel");
  // This tokenizer is valid JSON with a usable vocabulary; its model type alone is what cannot be
  // handled.
  write(dir + "/tokenizer.json", R"({"model": {"type": "WordLevel", "vocab": {"a": 0}, "unk_token": "a"}})");
  EXPECT_NE(error_of<host::ValueError>([&] { mt::NliModel::load(dir); }).find("unsupported model type 'WordLevel'"), std::string::npos);

  // A masked-LM checkpoint has no classifier, and a model without a tokenizer cannot take text.
  EXPECT_NE(error_of<host::ValueError>([&] { mt::NliModel::load(kGoldenDir + "/bert-mlm"); }).find("no sequence-classification head"),
            std::string::npos);
  EXPECT_NE(error_of<host::ValueError>([&] { mt::MaskedLm::load(kGoldenDir + "/bert-nli"); }).find("no masked-LM head"), std::string::npos);
  // The message names all the tokenizer files that are looked for. The test model stays without
  // one because with_tokenizer writes to a scratch copy.
  EXPECT_NE(error_of<host::ValueError>([&] { mt::NliModel::load(kGoldenDir + "/roberta-nli"); }).find("has no tokenizer.json, spm.model, sentencepiece.bpe.model, spiece.model or vocab.txt"),
            std::string::npos);
}

TEST(ModelLoading, ResolvesDirectoriesAndCachedModelIds) {
  EXPECT_EQ(mt::resolve_model_dir(kGoldenDir + "/bert-nli"), kGoldenDir + "/bert-nli");
  const fs::path cache = fs::path(LLM_METRICS_BINARY_DIR) / "tests" / "transformer-scratch" / "hf-cache";
  fs::remove_all(cache);
  const fs::path repo = cache / "models--test-org--tiny-nli";
  const std::string main_commit(40, 'a'), other_commit(40, 'd');
  for (const std::string& commit : {main_commit, other_commit}) {
    fs::create_directories(repo / "snapshots" / commit);
    for (const char* f : {"config.json", "model.safetensors", "tokenizer.json"})
      fs::copy_file(kGoldenDir + "/bert-nli/" + f, repo / "snapshots" / commit / f);
  }
  fs::create_directories(repo / "refs");
  write((repo / "refs" / "main").string(), main_commit);
  setenv("HF_HUB_CACHE", cache.c_str(), 1);
  // Offline: whatever is absent from the cache is never fetched.
  setenv("HF_HUB_OFFLINE", "1", 1);
  EXPECT_EQ(mt::resolve_model_dir("test-org/tiny-nli"), (repo / "snapshots" / main_commit).string());
  EXPECT_EQ(mt::resolve_model_dir("test-org/tiny-nli@" + other_commit), (repo / "snapshots" / other_commit).string());
  EXPECT_NE(error_of<host::ValueError>([] { mt::resolve_model_dir("test-org/absent"); }).find("is not in the Hugging Face cache"),
            std::string::npos);
  // Neither the command line nor a ref in the cache may lead out of the model's snapshots.
  EXPECT_THROW(mt::resolve_model_dir("test-org/tiny-nli@../../x"), host::ValueError);
  for (const std::string& ref : {std::string("../../../../outside"), std::string("/etc"), std::string("abc123")}) {
    SCOPED_TRACE(ref);
    write((repo / "refs" / "main").string(), ref);
    EXPECT_NE(error_of<host::ValueError>([] { mt::resolve_model_dir("test-org/tiny-nli"); }).find((repo / "refs" / "main").string()),
              std::string::npos);
  }
  unsetenv("HF_HUB_OFFLINE");
  unsetenv("HF_HUB_CACHE");
}

// The setting is global to the process. Zero restores the automatic choice, so the test ends with
// the default in force for the tests after it.
TEST(Threads, HostSetsTheDefaultThreadsPerPass) {
  mt::set_num_threads(2);
  EXPECT_EQ(mt::num_threads(), 2);
  mt::set_num_threads(0);
  // hardware_concurrency may return 0 when the count is unknown, hence the lower bound of one
  // thread.
  EXPECT_EQ(mt::num_threads(), static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
}

}  // namespace
