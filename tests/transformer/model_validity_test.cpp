// Models that load but cannot give a score: NaN weights and an unusable layer_norm_eps fail
// with the model named, instead of passing NaN on as missing scores.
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

const std::string kModels = std::string(LLM_METRICS_SOURCE_DIR) + "/tests/data/transformer";

std::string scratch_copy(const std::string& model, const std::string& name) {
  const fs::path dir = fs::path(LLM_METRICS_BINARY_DIR) / "tests" / "transformer-validity" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const auto& e : fs::directory_iterator(kModels + "/" + model))
    fs::copy_file(e.path(), dir / e.path().filename());
  return dir.string();
}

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
  uint64_t header_size = 0;
  std::memcpy(&header_size, bytes.data(), 8);
  const json header = json::parse(bytes.substr(8, header_size));
  const size_t begin = header.at(tensor).at("data_offsets")[0].get<size_t>();
  std::memcpy(bytes.data() + 8 + header_size + begin, &value, sizeof value);
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

TEST(ModelValidity, NanWeightsAreAnErrorNamingTheModel) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    const char* tensor;
    float value;
  };
  const Case cases[] = {
      {"nan-classifier", "classifier.bias", nan},
      {"nan-encoder", "bert.encoder.layer.0.output.dense.weight", nan},
      {"inf-embedding", "bert.embeddings.LayerNorm.weight", inf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = scratch_copy("bert-nli", c.name);
    poke_weight(dir, c.tensor, c.value);
    // int8 too: a NaN weight of a quantized layer must not be rounded away.
    for (auto precision : {mt::Precision::kFp32, mt::Precision::kInt8}) {
      SCOPED_TRACE(precision == mt::Precision::kInt8 ? "int8" : "fp32");
      const auto model = mt::NliModel::load(dir, {.precision = precision});
      const std::string want =
          "model '" + dir + "' gives NaN scores: its weights hold NaN or infinite values";
      EXPECT_EQ(error_of<host::ValueError>([&] { model->entailment_probability("a b c", "a b"); }),
                want);
      EXPECT_EQ(error_of<host::ValueError>([&] { model->label_probabilities("a b c", "a b"); }), want);
      // A premise longer than the input is scored in windows; NaN must not vanish in their max.
      EXPECT_EQ(error_of<host::ValueError>([&] {
                  model->entailment_probability(std::string(3000, 'a'), "a b");
                }),
                want);
    }
  }
  // The unchanged model scores.
  const double p = mt::NliModel::load(kModels + "/bert-nli")->entailment_probability("a b c", "a b");
  EXPECT_GE(p, 0.0);
  EXPECT_LE(p, 1.0);
}

TEST(ModelValidity, LayerNormEpsMustBePositiveAndFinite) {
  struct Case {
    const char* name;
    json eps;
    const char* shown;
  };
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
  dir = scratch_copy("bert-nli", "deep-tokenizer");
  std::ofstream(dir + "/tokenizer.json", std::ios::binary) << "{\"extra\": " << deep << "}";
  EXPECT_EQ(error_of<host::ValueError>([&] { mt::NliModel::load(dir); }),
            "tokenizer '" + dir + "/tokenizer.json' has no model object");
}
