// DistilBERT, ELECTRA, ALBERT, XLM-RoBERTa, ModernBERT and BART against float64 PyTorch references
// (tests/data/transformer/goldens.json, made by tools/transformer_reference/make_goldens.py):
// hidden states and heads pass by pass, the same inputs as one padded batch, and the text
// pairs (accents, curly quotes) end to end through the tokenizer and NliModel.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "encoder.hpp"
#include "engine_test_support.hpp"
#include "host/errors.hpp"
#include "models/transformer/models.hpp"
#include "models/transformer/tokenizer.hpp"

namespace mt = models::transformer;
using nlohmann::json;

namespace {

// Rows for a batch of `count` sequences: a batched pass starts every sequence on a whole row
// tile of the matrix product, so each may take up to a tile (at most 64 rows) more than its
// tokens.
template <typename E>
int batch_rows(const E& enc, std::size_t count) {
  return static_cast<int>(count) * (enc.max_tokens() + 64);
}


// Hidden states (O(1) after their last norm), logits and probabilities alike.
constexpr double kHiddenTolerance = 1e-5;
constexpr double kProbabilityTolerance = 1e-5;

using engine_test::golden;
using engine_test::kGoldenDir;

double max_abs_diff(const float* got, const std::vector<double>& want) {
  double worst = 0.0;
  for (std::size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
  return worst;
}

std::vector<double> softmax(const std::vector<float>& logits) {
  double top = *std::max_element(logits.begin(), logits.end());
  std::vector<double> p;
  double sum = 0.0;
  for (float l : logits) sum += p.emplace_back(std::exp(l - top));
  for (double& v : p) v /= sum;
  return p;
}

std::span<const int> types_for(const mt::Encoder& enc, const std::vector<int>& types) {
  return enc.config().architecture->token_types && enc.config().type_vocab_size > 1 ? std::span<const int>(types)
                                                                                     : std::span<const int>();
}

class Architecture : public testing::TestWithParam<std::string> {};
class NliArchitecture : public testing::TestWithParam<std::string> {};
class BatchedOnly : public testing::TestWithParam<std::string> {};

TEST_P(Architecture, HiddenStatesAndHeadMatchTheFloat64Reference) {
  const json& entry = golden(GetParam());
  const bool cls = entry.at("head") == "cls";
  auto enc = mt::Encoder::load(kGoldenDir + "/" + entry.at("dir").get<std::string>(),
                               cls ? mt::HeadKind::kSequenceClassification : mt::HeadKind::kMaskedLm);
  auto ws = enc->make_workspace();
  const int h = enc->config().hidden_size;
  for (const auto& c : entry.at("cases")) {
    const auto ids = c.at("ids").get<std::vector<int>>();
    const auto types = c.at("type_ids").get<std::vector<int>>();
    SCOPED_TRACE(testing::Message() << ids.size() << " tokens");
    enc->forward(ids, types_for(*enc, types), *ws);
    const auto hidden = c.at("hidden").get<std::vector<double>>();
    ASSERT_EQ(hidden.size(), ids.size() * static_cast<std::size_t>(h));
    EXPECT_LT(max_abs_diff(ws->hidden.data(), hidden), kHiddenTolerance);
    if (cls) {
      std::vector<float> logits(static_cast<std::size_t>(enc->num_labels()));
      enc->classify(*ws, logits.data());
      EXPECT_LT(max_abs_diff(logits.data(), c.at("logits").get<std::vector<double>>()), kHiddenTolerance);
      const auto want = c.at("probabilities").get<std::vector<double>>();
      const auto got = softmax(logits);
      for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], kProbabilityTolerance);
    } else {
      const auto positions = c.at("positions").get<std::vector<int>>();
      std::vector<float> logits(positions.size() * static_cast<std::size_t>(enc->config().vocab_size));
      enc->mlm_logits(*ws, positions, logits.data());
      EXPECT_LT(max_abs_diff(logits.data(), c.at("logits").get<std::vector<double>>()), kHiddenTolerance);
    }
  }
}

// Every case of a model in one padded batch: each sequence's hidden states and logits are
// what its pass alone gives.
void expect_batched_equals_single(const std::string& name) {
  const json& entry = golden(name);
  auto enc = mt::Encoder::load(kGoldenDir + "/" + entry.at("dir").get<std::string>(),
                               mt::HeadKind::kSequenceClassification);
  const int h = enc->config().hidden_size;
  const int labels = enc->num_labels();
  std::vector<std::vector<int>> ids, types;
  for (const auto& c : entry.at("cases")) {
    ids.push_back(c.at("ids").get<std::vector<int>>());
    types.push_back(c.at("type_ids").get<std::vector<int>>());
  }
  const bool typed = !types_for(*enc, types[0]).empty();
  std::vector<std::span<const int>> id_spans(ids.begin(), ids.end());
  std::vector<std::span<const int>> type_spans;
  if (typed) type_spans.assign(types.begin(), types.end());
  auto batch = enc->make_workspace(batch_rows(*enc, ids.size()));
  enc->forward_batch(id_spans, type_spans, *batch);
  std::vector<float> batched(ids.size() * static_cast<std::size_t>(labels));
  enc->classify_batch(*batch, batched.data());

  auto single = enc->make_workspace();
  for (std::size_t b = 0; b < ids.size(); ++b) {
    SCOPED_TRACE(testing::Message() << "sequence " << b << " of " << ids[b].size() << " tokens");
    enc->forward(ids[b], typed ? std::span<const int>(types[b]) : std::span<const int>(), *single);
    const float* rows = batch->hidden.data() + static_cast<long>(b) * batch->length * h;
    double worst = 0.0;
    for (std::size_t i = 0; i < ids[b].size() * static_cast<std::size_t>(h); ++i) {
      worst = std::max(worst, std::fabs(double(rows[i]) - single->hidden[i]));
    }
    EXPECT_LT(worst, 1e-5);
    std::vector<float> logits(static_cast<std::size_t>(labels));
    enc->classify(*single, logits.data());
    for (int l = 0; l < labels; ++l) EXPECT_NEAR(batched[b * labels + l], logits[l], 1e-5);
  }
}

TEST_P(NliArchitecture, BatchedPassEqualsSinglePasses) { expect_batched_equals_single(GetParam()); }

// The pieces' own loops (rotary, windowed, causal and cross attention) shared out over a team
// of threads give what one thread gives, to rounding of the products.
TEST_P(NliArchitecture, ThreadTeamGivesTheOneThreadResults) {
  const json& entry = golden(GetParam());
  const std::string dir = kGoldenDir + "/" + entry.at("dir").get<std::string>();
  auto one = mt::Encoder::load(dir, mt::HeadKind::kSequenceClassification, 1);
  auto team = mt::Encoder::load(dir, mt::HeadKind::kSequenceClassification, 3);
  std::vector<std::vector<int>> ids;
  for (const auto& c : entry.at("cases")) ids.push_back(c.at("ids").get<std::vector<int>>());
  std::vector<std::span<const int>> spans(ids.begin(), ids.end());
  const int labels = one->num_labels();
  std::vector<float> want(ids.size() * static_cast<std::size_t>(labels)), got(want.size());
  auto ws1 = one->make_workspace(batch_rows(*one, ids.size()));
  auto ws3 = team->make_workspace(batch_rows(*team, ids.size()));
  one->forward_batch(spans, {}, *ws1);
  one->classify_batch(*ws1, want.data());
  team->forward_batch(spans, {}, *ws3);
  team->classify_batch(*ws3, got.data());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5);
}
TEST_P(BatchedOnly, BatchedPassEqualsSinglePasses) { expect_batched_equals_single(GetParam()); }

// The pairs written as text: the model directory's tokenizer gives the reference ids (for
// XLM-R those of the sentencepiece library), and NliModel the reference probabilities.
TEST_P(NliArchitecture, TextPairsGiveTheReferenceIdsAndProbabilities) {
  const json& entry = golden(GetParam());
  const std::string dir = kGoldenDir + "/" + entry.at("dir").get<std::string>();
  auto nli = mt::NliModel::load(dir, {.threads = 1});
  int pairs = 0;
  for (const auto& c : entry.at("cases")) {
    if (!c.contains("text_pair")) continue;
    ++pairs;
    const std::string a = c.at("text"), b = c.at("text_pair");
    SCOPED_TRACE(a + " / " + b);
    const auto enc = nli->tokenizer().encode_pair(a, b);
    EXPECT_EQ(enc.ids, c.at("ids").get<std::vector<int>>());
    EXPECT_EQ(enc.type_ids, c.at("type_ids").get<std::vector<int>>());
    const auto got = nli->label_probabilities(a, b);
    const auto want = c.at("probabilities").get<std::vector<double>>();
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], kProbabilityTolerance);
    EXPECT_NEAR(nli->entailment_probability(a, b), want[static_cast<std::size_t>(nli->entailment_index())],
                kProbabilityTolerance);
  }
  EXPECT_EQ(pairs, 2);
}

// XLM-R directories may carry only sentencepiece.bpe.model: read with the fairseq numbering it
// gives the ids of its tokenizer.json, which for the text pairs are the sentencepiece library's.
// (Not around a special token written in the text after a space: tokenizer.json then keeps a
// lone "\u2581" before it, as Hugging Face's fast tokenizer does, the model file strips it.)
TEST(XlmRoberta, SentencePieceModelAloneGivesTheTokenizerJsonIds) {
  const std::string dir = kGoldenDir + "/xlm-roberta-nli";
  auto from_json = mt::Tokenizer::from_file(dir + "/tokenizer.json");
  auto from_spm = mt::Tokenizer::from_sentencepiece(dir + "/sentencepiece.bpe.model", {.fairseq_ids = true});
  EXPECT_EQ(from_spm->vocab_size(), from_json->vocab_size());
  for (const auto& c : golden("xlm-roberta-nli").at("cases")) {
    if (!c.contains("text_pair")) continue;
    const auto enc = from_spm->encode_pair(c.at("text").get<std::string>(), c.at("text_pair").get<std::string>());
    EXPECT_EQ(enc.ids, c.at("ids").get<std::vector<int>>());
  }
  for (const char* text : {"  D\u00e9j\u00e0   vu, \u201cna\u00efve\u201d <mask> caf\u00e9\u2026 \uff21\uff22 qxz",
                           "</s>The owner \u2014 it\u2019s", ""}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(from_spm->encode(text).ids, from_json->encode(text).ids);
    EXPECT_EQ(from_spm->encode_pair(text, "a pair").ids, from_json->encode_pair(text, "a pair").ids);
  }
}

// ALBERT directories often carry only spiece.model: read with AlbertTokenizer's steps
// (accents removed, lowercased, TeX quotes) it gives the ids of the sentencepiece library.
TEST(Albert, SpieceModelGivesTheSentencePieceIds) {
  const std::string dir = kGoldenDir + "/albert-spiece";
  auto tok = mt::Tokenizer::from_directory(dir);
  std::ifstream in(dir + "/test_vectors.json");
  const json vectors = json::parse(in);
  for (const auto& c : vectors.at("cases")) {
    const std::string a = c.at("text"), b = c.at("text_pair");
    SCOPED_TRACE(a + " / " + b);
    const auto enc = tok->encode_pair(a, b);
    EXPECT_EQ(enc.ids, c.at("ids").get<std::vector<int>>());
    EXPECT_EQ(enc.type_ids, c.at("type_ids").get<std::vector<int>>());
  }
}

// BART's classifier reads the state of the last </s>: an input without one is refused, not
// scored from another row.
TEST(Bart, InputWithoutEndOfSequenceIsAValueError) {
  auto enc = mt::Encoder::load(kGoldenDir + "/bart-nli-encoder", mt::HeadKind::kSequenceClassification);
  auto ws = enc->make_workspace();
  std::vector<int> ids{0, 17, 30, 41};
  enc->forward(ids, {}, *ws);
  float logits[3];
  EXPECT_THROW(enc->classify(*ws, logits), host::ValueError);
}

std::string test_name(const testing::TestParamInfo<std::string>& info) {
  std::string n = info.param;
  for (char& ch : n) {
    if (ch == '-') ch = '_';
  }
  return n;
}

INSTANTIATE_TEST_SUITE_P(Models, Architecture,
                         testing::Values("distilbert-nli", "distilbert-mlm", "electra-nli", "albert-nli",
                                         "xlm-roberta-nli", "modernbert-nli", "modernbert-mlm", "bart-nli-shared",
                                         "bart-nli-encoder", "bart-nli-decoder"),
                         test_name);
INSTANTIATE_TEST_SUITE_P(Models, NliArchitecture,
                         testing::Values("distilbert-nli", "electra-nli", "albert-nli", "xlm-roberta-nli",
                                         "modernbert-nli", "bart-nli-shared"),
                         test_name);
// BART's embedding table stored under the encoder's or the decoder's name (the models above
// store it as model.shared); these carry no tokenizer.
INSTANTIATE_TEST_SUITE_P(BartNamings, BatchedOnly, testing::Values("bart-nli-encoder", "bart-nli-decoder"), test_name);

}  // namespace
