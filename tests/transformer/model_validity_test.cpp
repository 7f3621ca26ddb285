// Models that load but cannot give a score, or would give a wrong one: NaN weights, an
// unusable layer_norm_eps and a config.json that does not describe the weights fail at load
// with the model (and the tensor) named, instead of passing NaN on as missing scores.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "error_of.hpp"
#include "host/errors.hpp"
#include "models/transformer/models.hpp"

namespace mt = models::transformer;
namespace fs = std::filesystem;
using nlohmann::json;
using test_support::error_of;

namespace {

// The tests only read from this directory; anything they change is a copy made by scratch_copy
// under LLM_METRICS_BINARY_DIR.
const std::string kModels = std::string(LLM_METRICS_SOURCE_DIR) + "/tests/data/transformer";

// Gives a test its own writable copy of a model and returns its path. `name` picks the directory,
// and whatever an earlier call left there is deleted, so two cases that need their files at the
// same time must use different names.
std::string scratch_copy(const std::string& model, const std::string& name) {
  const fs::path dir = fs::path(LLM_METRICS_BINARY_DIR) / "tests" / "transformer-validity" / name;
  // Must come before the copy: copy_file without options fails when the target exists, and a file
  // edited by an earlier run would otherwise survive.
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const auto& e : fs::directory_iterator(kModels + "/" + model))
    fs::copy_file(e.path(), dir / e.path().filename());
  return dir.string();
}

// Returns the whole file byte for byte; binary mode keeps line endings and weight bytes unaltered.
// A file that cannot be opened gives an empty string, which json::parse then rejects by throwing.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sets the first float of the named F32 tensor of `dir`/model.safetensors to `value`.
void poke_weight(const std::string& dir, const std::string& tensor, float value) {
  const std::string path = dir + "/model.safetensors";
  std::string bytes = read(path);
  // A safetensors file is an 8-byte little-endian header length, a JSON header of that length,
  // then the tensor data. The plain memcpy therefore relies on a little-endian host.
  uint64_t header_size = 0;
  std::memcpy(&header_size, bytes.data(), 8);
  const json header = json::parse(bytes.substr(8, header_size));
  // data_offsets count from the end of the header, hence the 8 + header_size added below: with a
  // header of 1000 bytes and begin 64, the float is written at byte 1072. An unknown tensor name
  // throws here.
  const size_t begin = header.at(tensor).at("data_offsets")[0].get<size_t>();
  std::memcpy(bytes.data() + 8 + header_size + begin, &value, sizeof value);
  // Only four data bytes differ, so the header and file size still agree and the load can fail on
  // the value alone. The temporary stream closes at the end of the statement, so the file is
  // complete before the next load.
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

TEST(ModelValidity, NonFiniteWeightsAreRefusedAtLoadNamingTheTensor) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    const char* tensor;
    float value;
    const char* what;
  };
  const Case cases[] = {
      {"nan-classifier", "classifier.bias", nan, "NaN"},
      {"inf-classifier", "classifier.weight", -inf, "an infinite value"},
      {"nan-encoder", "bert.encoder.layer.0.output.dense.weight", nan, "NaN"},
      {"inf-embedding", "bert.embeddings.LayerNorm.weight", inf, "an infinite value"},
      {"nan-word-embedding", "bert.embeddings.word_embeddings.weight", nan, "NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = scratch_copy("bert-nli", c.name);
    poke_weight(dir, c.tensor, c.value);
    // int8 too: a NaN weight of a quantized layer must not be rounded away.
    for (auto precision : {mt::Precision::kFp32, mt::Precision::kInt8}) {
      SCOPED_TRACE(precision == mt::Precision::kInt8 ? "int8" : "fp32");
      // The whole message is compared. Its index is 0 because poke_weight overwrites the first
      // element.
      EXPECT_EQ(error_of<host::ValueError>([&] { mt::NliModel::load(dir, {.precision = precision}); }),
                "tensor '" + std::string(c.tensor) + "' in '" + dir + "/model.safetensors' holds " +
                    c.what + " (at index 0): the checkpoint is damaged");
    }
  }
  // The unchanged model scores.
  const double p = mt::NliModel::load(kModels + "/bert-nli")->entailment_probability("a b c", "a b");
  // Both comparisons are false for NaN, so the pair of bounds also rejects a NaN score.
  EXPECT_GE(p, 0.0);
  EXPECT_LE(p, 1.0);
}

// A config.json that does not describe its weights is refused at load, naming what differs,
// rather than scoring with part of the model (a 2-layer checkpoint read as 1 layer scores).
TEST(ModelValidity, AConfigThatDoesNotDescribeItsWeightsIsRefused) {
  const std::string weights = kModels + "/bert-nli/model.safetensors";
  struct Case {
    const char* name;
    json change;
    std::string message;
  };
  // '%' stands for the scratch directory, known only inside the loop. In the shape messages the
  // file's shape comes first and the one implied by the config second. The hidden-size case also
  // sets the head count, so that 48 splits evenly into 4 heads of 12 and the shape is what gets
  // reported.
  const Case cases[] = {
      {"fewer-layers", {{"num_hidden_layers", 1}},
       "model weights '%/model.safetensors' hold layer 1 of 'bert.encoder.layer.' (tensor "
       "'bert.encoder.layer.1."},
      {"more-layers", {{"num_hidden_layers", 3}}, "have no tensor 'encoder.layer.2."},
      {"hidden-size", {{"hidden_size", 48}, {"num_attention_heads", 4}}, "has shape [256, 32], expected [256, 48]"},
      {"intermediate-size", {{"intermediate_size", 32}}, "has shape [64, 32], expected [32, 32]"},
      {"vocabulary", {{"vocab_size", 200}}, "has shape [256, 32], expected [200, 32]"},
      {"positions", {{"max_position_embeddings", 128}}, "has shape [64, 32], expected [128, 32]"},
      {"token-types", {{"type_vocab_size", 1}}, "has shape [2, 32], expected [1, 32]"},
      {"labels", {{"id2label", {{"0", "CONTRADICTION"}, {"1", "ENTAILMENT"}}},
                  {"label2id", {{"CONTRADICTION", 0}, {"ENTAILMENT", 1}}}},
       "config id2label has 2 labels but the classifier of"},
      {"duplicate-label", {{"id2label", {{"0", "ENTAILMENT"}, {"1", "NEUTRAL"}, {"2", "ENTAILMENT"}}},
                           {"label2id", {{"ENTAILMENT", 2}, {"NEUTRAL", 1}}}},
       "model '%' names two classes 'ENTAILMENT' in id2label (ids 0 and 2)"},
      {"two-entailments", {{"id2label", {{"0", "entailed"}, {"1", "NEUTRAL"}, {"2", "ENTAILMENT"}}},
                           {"label2id", {{"entailed", 0}, {"NEUTRAL", 1}, {"ENTAILMENT", 2}}}},
       "model '%' has two entailment labels in id2label ('entailed' and 'ENTAILMENT')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = scratch_copy("bert-nli", std::string("config-") + c.name);
    json config = json::parse(read(dir + "/config.json"));
    // update replaces top-level keys whole and does not merge nested objects: the labels case ends
    // up with exactly two id2label entries, with no third one left from the original config.
    config.update(c.change);
    std::ofstream(dir + "/config.json") << config.dump(2);
    std::string want = c.message;
    // Replaces just the first '%', which is enough as no message holds more than one; messages
    // without it are searched for as they stand.
    if (const size_t at = want.find('%'); at != std::string::npos) want.replace(at, 1, dir);
    const std::string got = error_of<host::ValueError>([&] { mt::NliModel::load(dir); });
    EXPECT_NE(got.find(want), std::string::npos) << got;
  }
  EXPECT_EQ(read(kModels + "/bert-nli/model.safetensors"), read(weights));
}

TEST(ModelValidity, LayerNormEpsMustBePositiveAndFinite) {
  struct Case {
    const char* name;
    json eps;
    const char* shown;
  };
  // `shown` is the value as JSON text, so the string case keeps its quotes. 1e39 is finite as a
  // double but above the largest float, about 3.4e38, so it would become infinite in single
  // precision.
  const Case cases[] = {
      {"eps-negative", -1, "-1"},
      {"eps-zero", 0.0, "0.0"},
      {"eps-beyond-float", 1e39, "1e+39"},
      {"eps-text", "1e-12", "\"1e-12\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = scratch_copy("bert-nli", c.name);
    json config = json::parse(read(dir + "/config.json"));
    config["layer_norm_eps"] = c.eps;
    std::ofstream(dir + "/config.json", std::ios::binary) << config.dump(2);
    // The end of the message pins the offending value, and the second check pins the config path,
    // leaving the wording before them free.
    EXPECT_THAT(error_of<host::ValueError>([&] { mt::NliModel::load(dir); }),
                ::testing::EndsWith("': layer_norm_eps must be a positive finite number, got " +
                                    std::string(c.shown)));
    EXPECT_THAT(error_of<host::ValueError>([&] { mt::NliModel::load(dir); }),
                ::testing::HasSubstr(dir + "/config.json"));
  }
}

// Model files are JSON too: a config.json nested 100,000 levels deep is refused like any
// configuration, and a tokenizer.json that deep fails as a bad tokenizer, neither by a crash.
TEST(ModelValidity, DeeplyNestedModelFilesAreErrors) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::string dir = scratch_copy("bert-nli", "deep-config");
  json config = json::parse(read(dir + "/config.json"));
  std::string text = config.dump();
  text.insert(1, "\"extra\": " + deep + ", ");
  std::ofstream(dir + "/config.json", std::ios::binary) << text;
  EXPECT_EQ(error_of<host::ValueError>([&] { mt::NliModel::load(dir); }),
            "model config '" + dir + "/config.json': JSON nested deeper than 256 levels at line 1, column 266");
  // A fresh copy brings back the intact config.json, so loading gets as far as the tokenizer.
  dir = scratch_copy("bert-nli", "deep-tokenizer");
  // Replaces the whole tokenizer with an object whose sole member is "extra", so there is no
  // "model" entry to find, and the expected error speaks of that and not of depth.
  std::ofstream(dir + "/tokenizer.json", std::ios::binary) << "{\"extra\": " << deep << "}";
  EXPECT_EQ(error_of<host::ValueError>([&] { mt::NliModel::load(dir); }),
            "tokenizer '" + dir + "/tokenizer.json' has no model object");
}
