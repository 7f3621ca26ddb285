// What a result names as its scorer: the backend's name, and for a model directory the
// directory and the hash of its weights header, which tells checkpoints apart without
// reading their weights.
#include "models/model_identity.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "error_of.hpp"
#include "host/errors.hpp"
#include "host/digest.hpp"
#include "models/builtin_scorer.hpp"
#include "text/language.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using test_support::error_of;

TEST(ModelIdentity, BuiltinAndTableScorersAreNamedOnly) {
  const std::string v2 = "builtin lexical alignment v2, weights " +
                         models::AlignmentScorer::shipped()->weights().hash();
  EXPECT_EQ(models::model_identity({}).name, "builtin lexical alignment");
  EXPECT_EQ(models::model_identity({.nli_model = "builtin-v2"}).to_value().dump(),
            R"({"name":")" + v2 + R"("})");
  EXPECT_EQ(models::model_identity({.nli_model = "builtin-v1"}).to_value().dump(),
            R"({"name":"builtin lexical alignment"})");
  EXPECT_EQ(models::model_identity({.language = text::Language::german}).name,
            "builtin lexical alignment, german");
  EXPECT_EQ(models::model_identity({.nli_model = "table:s.jsonl"}).to_value().dump(),
            R"({"name":"table:s.jsonl"})");
  EXPECT_EQ(models::masked_lm_identity({}).name,
            "builtin context-copy masked LM (no neural weights)");
}

// A run's fingerprint must change with its scores: builtin-v2's names its weights, while
// builtin-v1, the default, keeps the "builtin" of the days before v2, so that runs stored then
// resume under today's builtin and under --nli-model builtin-v1, and runs of v2's days resume
// under --nli-model builtin-v2 only.
TEST(ModelFingerprint, BuiltinScorersAreToldApart) {
  EXPECT_EQ(models::model_fingerprint("builtin-v1"), "builtin");
  EXPECT_EQ(models::model_fingerprint("builtin"), "builtin");
  EXPECT_EQ(models::model_fingerprint("builtin-v2"),
            "builtin-v2 weights " + models::AlignmentScorer::shipped()->weights().hash());
  EXPECT_EQ(models::model_fingerprint(models::resolved_nli_model({})), "builtin");
  EXPECT_NE(models::model_fingerprint(models::resolved_nli_model({.nli_model = "builtin-v2"})),
            "builtin");
  EXPECT_EQ(models::model_fingerprint(
                models::resolved_nli_model({.language = text::Language::german})),
            "builtin");
}

#ifdef LLM_METRICS_TEST_TRANSFORMER_DIR
const std::string kModels = LLM_METRICS_TEST_TRANSFORMER_DIR;

std::string read_prefix(const std::string& path, size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(n, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(n));
  return bytes;
}

TEST(ModelIdentity, AModelDirectoryIsNamedByItsPathAndWeightsHeader) {
  const std::string dir = kModels + "/bert-nli";
  const models::ModelIdentity id = models::model_identity({.nli_model = dir});
  EXPECT_EQ(id.name, "transformer bert");
  EXPECT_EQ(id.path, fs::weakly_canonical(dir).string());
  // The 8-byte length and the JSON header that follows it.
  const std::string length = read_prefix(dir + "/model.safetensors", 8);
  uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(length[i]);
  EXPECT_EQ(id.weights_header_sha256,
            host::sha256_hex(read_prefix(dir + "/model.safetensors", 8 + n)));
  EXPECT_EQ(id.to_value().dump(), R"({"name":"transformer bert","path":")" + id.path +
                                      R"(","weights_header_sha256":")" +
                                      id.weights_header_sha256 + R"("})");
  // Another checkpoint has another header; the masked LM is identified the same way.
  EXPECT_NE(models::model_identity({.nli_model = kModels + "/roberta-nli"}).weights_header_sha256,
            id.weights_header_sha256);
  EXPECT_EQ(models::masked_lm_identity({.masked_lm = kModels + "/bert-mlm"}).name,
            "transformer bert");
}

TEST(ModelIdentity, UnreadableWeightsAreNamed) {
  const fs::path dir = fs::temp_directory_path() / "llm-metrics-identity-test";
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(kModels + "/bert-nli/config.json", dir / "config.json");
  EXPECT_THAT(error_of<host::ValueError>([&] { models::model_identity({.nli_model = dir.string()}); }),
              HasSubstr("cannot read the weights file '" + (dir / "model.safetensors").string()));
  std::ofstream(dir / "model.safetensors", std::ios::binary) << std::string("\xff\xff\xff\xff\xff\xff\xff\x7f{}", 10);
  EXPECT_THAT(error_of<host::ValueError>([&] { models::model_identity({.nli_model = dir.string()}); }),
              HasSubstr("does not start with a safetensors header"));
  std::ofstream(dir / "model.safetensors", std::ios::binary) << std::string("\x40\0\0\0\0\0\0\0{}", 10);
  EXPECT_THAT(error_of<host::ValueError>([&] { models::model_identity({.nli_model = dir.string()}); }),
              HasSubstr("safetensors header cut short"));
  fs::remove_all(dir);
}
#endif

}  // namespace
