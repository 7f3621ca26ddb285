// T5 against float64 references of tiny random models (tests/data/transformer/t5_goldens.json,
// made by tools/transformer_reference/make_t5_goldens.py): v1.0 and v1.1 shapes through the
// encoder, the decoder and the output layer, an encoder-only classifier; batched passes against
// single ones, bit for bit; int8 near fp32. Then google-t5/t5-small and google/flan-t5-small,
// from the Hugging Face cache or the hub (skipped when neither has them), against transformers' own outputs
// (tests/data/transformer/t5_hub_reference.json, made by tools/transformer_reference/t5_hub_reference.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <nlohmann/json.hpp>

#include "encoder.hpp"
#include "engine_test_support.hpp"
#include "host/errors.hpp"
#include "models/transformer/models.hpp"
#include "models/transformer/tokenizer.hpp"

namespace mt = models::transformer;
using engine_test::kGoldenDir;
using nlohmann::json;

namespace {

const json& t5_goldens() {
  static const json g = [] {
    std::ifstream in(kGoldenDir + "/t5_goldens.json");
    return json::parse(in);
  }();
  return g;
}

const json& t5_golden(const std::string& name) {
  for (const auto& m : t5_goldens().at("models")) {
    if (m.at("name") == name) return m;
  }
  throw std::runtime_error("no golden model " + name);
}

double max_abs_diff(const float* got, const std::vector<double>& want) {
  double worst = 0.0;
  for (std::size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
  return worst;
}

class T5Seq2Seq : public testing::TestWithParam<std::string> {};

// Encoder states, decoder states and logits at every decoder position, inputs of 1 to 70
// tokens (past the bucket distance of both models) and decoder inputs of 1 to 24 steps.
TEST_P(T5Seq2Seq, EncoderDecoderAndLogitsMatchTheFloat64Reference) {
  const json& entry = t5_golden(GetParam());
  auto enc = mt::Encoder::load(kGoldenDir + "/" + entry.at("dir").get<std::string>(), mt::HeadKind::kSeq2SeqLm);
  ASSERT_TRUE(enc->has_decoder());
  auto ws = enc->make_workspace();
  const int h = enc->config().hidden_size;
  const int vocab = enc->config().vocab_size;
  for (const auto& c : entry.at("cases")) {
    const auto ids = c.at("ids").get<std::vector<int>>();
    ws->decoder_ids = c.at("decoder_ids").get<std::vector<int>>();
    SCOPED_TRACE(testing::Message() << ids.size() << " tokens, " << ws->decoder_ids.size() << " decoder steps");
    enc->forward(ids, {}, *ws);
    // With a decoder, the encoder's final states are what its cross-attention reads (ws.head).
    const auto memory = c.at("encoder_hidden").get<std::vector<double>>();
    ASSERT_EQ(memory.size(), ids.size() * static_cast<std::size_t>(h));
    EXPECT_LT(max_abs_diff(ws->head.data(), memory), 1e-5);
    const auto states = c.at("decoder_hidden").get<std::vector<double>>();
    ASSERT_EQ(ws->decoder_steps * h, static_cast<int>(states.size()));
    EXPECT_LT(max_abs_diff(ws->decoder_hidden.data(), states), 1e-5);
    std::vector<float> logits(ws->decoder_ids.size() * static_cast<std::size_t>(vocab));
    enc->decoder_logits(*ws, {}, logits.data());
    EXPECT_LT(max_abs_diff(logits.data(), c.at("logits").get<std::vector<double>>()), 1e-5);
    // A few tokens' logits are the same products as the whole vocabulary's.
    const std::vector<int> tokens{5, 0, vocab - 1};
    std::vector<float> some(ws->decoder_ids.size() * tokens.size());
    enc->decoder_logits(*ws, tokens, some.data());
    for (std::size_t r = 0; r < ws->decoder_ids.size(); ++r) {
      for (std::size_t k = 0; k < tokens.size(); ++k) {
        EXPECT_EQ(some[r * tokens.size() + k], logits[r * vocab + static_cast<std::size_t>(tokens[k])]);
      }
    }
  }
}

// Every input of a model in one padded batch, with one decoder input for all: each sequence's
// decoder states and logits are its own pass's bits, alone, with three threads, and in int8 too.
TEST_P(T5Seq2Seq, BatchedPassEqualsSinglePassesBitForBit) {
  const json& entry = t5_golden(GetParam());
  const std::string dir = kGoldenDir + "/" + entry.at("dir").get<std::string>();
  for (const auto precision : {mt::Precision::kFp32, mt::Precision::kInt8}) {
    auto enc = mt::Encoder::load(dir, mt::HeadKind::kSeq2SeqLm, 1, precision);
    std::vector<std::vector<int>> ids;
    for (const auto& c : entry.at("cases")) ids.push_back(c.at("ids").get<std::vector<int>>());
    std::vector<std::span<const int>> spans(ids.begin(), ids.end());
    const std::vector<int> decoder{0, 7, 3, 12};
    const int h = enc->config().hidden_size;
    for (int threads : {1, 3}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, " << (precision == mt::Precision::kInt8 ? "int8" : "fp32"));
      auto batch = enc->make_workspace(static_cast<int>(ids.size()) * (enc->max_tokens() + 64), threads);
      batch->decoder_ids = decoder;
      enc->forward_batch(spans, {}, *batch);
      const std::vector<int> labels{3, 9};
      std::vector<float> batched(ids.size() * decoder.size() * labels.size());
      enc->decoder_logits(*batch, labels, batched.data());
      auto alone = enc->make_workspace();
      alone->decoder_ids = decoder;
      for (std::size_t b = 0; b < ids.size(); ++b) {
        enc->forward(ids[b], {}, *alone);
        const float* rows = batch->decoder_hidden.data() + b * decoder.size() * h;
        EXPECT_TRUE(std::equal(alone->decoder_hidden.begin(), alone->decoder_hidden.begin() + static_cast<long>(decoder.size()) * h, rows))
            << "sequence " << b;
        std::vector<float> single(decoder.size() * labels.size());
        enc->decoder_logits(*alone, labels, single.data());
        EXPECT_TRUE(std::equal(single.begin(), single.end(), batched.begin() + static_cast<long>(b * single.size())))
            << "sequence " << b;
      }
    }
  }
}

// int8 products keep the logits near fp32's: a tenth of their spread on these random models.
TEST_P(T5Seq2Seq, Int8LogitsStayNearFp32) {
  const json& entry = t5_golden(GetParam());
  const std::string dir = kGoldenDir + "/" + entry.at("dir").get<std::string>();
  auto fp32 = mt::Encoder::load(dir, mt::HeadKind::kSeq2SeqLm);
  auto int8 = mt::Encoder::load(dir, mt::HeadKind::kSeq2SeqLm, 1, mt::Precision::kInt8);
  const auto& c = entry.at("cases").at(2);
  const auto ids = c.at("ids").get<std::vector<int>>();
  const auto want = c.at("logits").get<std::vector<double>>();
  auto ws = int8->make_workspace();
  ws->decoder_ids = c.at("decoder_ids").get<std::vector<int>>();
  int8->forward(ids, {}, *ws);
  std::vector<float> got(want.size());
  int8->decoder_logits(*ws, {}, got.data());
  const auto [lo, hi] = std::minmax_element(want.begin(), want.end());
  EXPECT_LT(max_abs_diff(got.data(), want), 0.1 * (*hi - *lo));
  EXPECT_GT(max_abs_diff(got.data(), want), 0.0);  // the int8 products did run
}

INSTANTIATE_TEST_SUITE_P(Models, T5Seq2Seq, testing::Values("t5-v1_0-tiny", "t5-v1_1-tiny"),
                         [](const testing::TestParamInfo<std::string>& info) {
                           std::string n = info.param;
                           for (char& ch : n) {
                             if (ch == '-') ch = '_';
                           }
                           return n;
                         });

// T5ForTokenClassification (HHEM's shape): the encoder alone under transformer., its classifier
// on the first token's state.
TEST(T5EncoderClassifier, StatesAndFirstTokenLogitsMatchTheReference) {
  const json& entry = t5_golden("t5-encoder-cls-tiny");
  const std::string dir = kGoldenDir + "/t5-encoder-cls-tiny";
  auto enc = mt::Encoder::load(dir, mt::HeadKind::kSequenceClassification);
  EXPECT_FALSE(enc->has_decoder());
  EXPECT_EQ(enc->num_labels(), 2);
  auto ws = enc->make_workspace();
  const int h = enc->config().hidden_size;
  std::vector<std::vector<int>> all;
  for (const auto& c : entry.at("cases")) {
    const auto ids = c.at("ids").get<std::vector<int>>();
    all.push_back(ids);
    enc->forward(ids, {}, *ws);
    const auto hidden = c.at("hidden").get<std::vector<double>>();
    ASSERT_EQ(hidden.size(), ids.size() * static_cast<std::size_t>(h));
    EXPECT_LT(max_abs_diff(ws->hidden.data(), hidden), 1e-5);
    float logits[2];
    enc->classify(*ws, logits);
    EXPECT_LT(max_abs_diff(logits, c.at("logits").get<std::vector<double>>()), 1e-5);
  }
  std::vector<std::span<const int>> spans(all.begin(), all.end());
  auto batch = enc->make_workspace(static_cast<int>(all.size()) * (enc->max_tokens() + 64));
  enc->forward_batch(spans, {}, *batch);
  auto alone = enc->make_workspace();
  engine_test::expect_batch_matches_single_passes(*enc, all, {}, *batch, *alone);
  // Without a decoder there is nothing for an output layer to read.
  EXPECT_THROW(mt::Encoder::load(dir, mt::HeadKind::kSeq2SeqLm), host::ValueError);
}

// What a pass refuses: decoder tokens outside the vocabulary, and a config whose relative
// buckets cannot be laid out.
TEST(T5, BadDecoderInputsAndConfigsAreRefusedByName) {
  const std::string dir = kGoldenDir + "/t5-v1_1-tiny";
  auto enc = mt::Encoder::load(dir, mt::HeadKind::kSeq2SeqLm);
  auto ws = enc->make_workspace();
  const std::vector<int> ids{5, 6, 1};
  ws->decoder_ids = {0, 64};
  EXPECT_THROW(enc->forward(ids, {}, *ws), host::IndexError);
  ws->decoder_ids = {0, -1};
  EXPECT_THROW(enc->forward(ids, {}, *ws), host::IndexError);
  for (const char* bad : {R"("relative_attention_num_buckets": 1)", R"("d_kv": 0)", R"("decoder_start_token_id": 64)"}) {
    SCOPED_TRACE(bad);
    const std::string text = std::string(R"({"model_type": "t5", "d_model": 32, "num_layers": 2, "num_heads": 3,
        "d_ff": 40, "vocab_size": 64, )") + bad + "}";
    EXPECT_THROW(mt::ModelConfig::from_json_text(text, "config.json"), host::ValueError);
  }
}

// ---- Hugging Face checkpoints -----------------------------------------------------------------

const json& hub_reference() {
  static const json g = [] {
    std::ifstream in(kGoldenDir + "/t5_hub_reference.json");
    return json::parse(in);
  }();
  return g;
}

// The checkpoint's directory: from the local cache, else fetched from the hub; "" (the test
// skips) when neither has it.
std::string cached_model(const std::string& id) {
  try {
    return mt::resolve_model_dir(id);
  } catch (const host::Error&) {
    return "";
  }
}

class T5Hub : public testing::TestWithParam<std::string> {};

// The texts' ids (sentencepiece Unigram, extra ids, </s>), the logits of transformers'
// T5ForConditionalGeneration within 1e-4 at every decoder position (at the tokens the
// reference kept: its top ten and a fixed sample), and its greedy decoding.
TEST_P(T5Hub, TokensLogitsAndGreedyDecodingMatchTransformers) {
  const std::string dir = cached_model(GetParam());
  if (dir.empty()) GTEST_SKIP() << GetParam() << " is neither in the Hugging Face cache nor reachable on the hub";
  const json& ref = hub_reference().at("models").at(GetParam());
  auto lm = mt::Seq2SeqLm::load(dir, {.threads = 2});
  const int vocab = lm->vocab_size();
  for (const auto& c : ref.at("cases")) {
    const std::string text = c.at("text");
    SCOPED_TRACE(text);
    const auto ids = lm->tokenizer().encode(text).ids;
    ASSERT_EQ(ids, c.at("ids").get<std::vector<int>>());
    const auto decoder = c.at("decoder_ids").get<std::vector<int>>();
    const auto logits = lm->logits(ids, decoder);
    const auto tokens = c.at("tokens").get<std::vector<int>>();
    const auto want = c.at("logits").get<std::vector<std::vector<double>>>();
    double worst = 0.0;
    for (std::size_t r = 0; r < decoder.size(); ++r) {
      for (std::size_t k = 0; k < tokens.size(); ++k) {
        worst = std::max(worst, std::fabs(logits[r * vocab + static_cast<std::size_t>(tokens[k])] - want[r][k]));
      }
    }
    EXPECT_LT(worst, 1e-4);
    EXPECT_EQ(lm->generate(ids, static_cast<int>(c.at("generated").size())), c.at("generated").get<std::vector<int>>());
  }
}

// The seq2seq detector's format: "predict: " premise </s> hypothesis </s>, one decoder step,
// softmax over the first tokens of "0" and "1"; the probabilities transformers gives.
TEST_P(T5Hub, DetectorProbabilitiesMatchTransformers) {
  const std::string dir = cached_model(GetParam());
  if (dir.empty()) GTEST_SKIP() << GetParam() << " is neither in the Hugging Face cache nor reachable on the hub";
  const json& ref = hub_reference().at("models").at(GetParam());
  auto nli = mt::NliModel::load(dir, {.threads = 2});
  EXPECT_EQ(nli->labels(), (std::vector<std::string>{"unsupported", "supported"}));
  EXPECT_EQ(nli->entailment_index(), 1);
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  for (const auto& c : ref.at("pairs")) {
    const std::string premise = c.at("premise"), hypothesis = c.at("hypothesis");
    SCOPED_TRACE(premise + " / " + hypothesis);
    const auto inputs = nli->pair_inputs(premise, hypothesis);
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].ids, c.at("ids").get<std::vector<int>>());
    EXPECT_NEAR(nli->entailment_probability(premise, hypothesis), c.at("supported").get<double>(), 1e-5);
    pairs.emplace_back(c.at("premise").get_ref<const std::string&>(), c.at("hypothesis").get_ref<const std::string&>());
  }
  // Batched, as the detector scores them: every pair its single pass's value, bit for bit.
  const auto batched = nli->entailment_probabilities(pairs, {.max_rows = 1024, .threads = 2});
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_EQ(batched[i], nli->entailment_probability(pairs[i].first, pairs[i].second));
  }
  // int8 stays near: the log-odds within 1 of fp32's (these untuned checkpoints give
  // probabilities near 0, where a difference of probabilities says little).
  auto int8 = mt::NliModel::load(dir, {.threads = 2, .precision = mt::Precision::kInt8});
  const auto log_odds = [](double p) { return std::log(p / (1.0 - p)); };
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_NEAR(log_odds(int8->entailment_probability(pairs[i].first, pairs[i].second)), log_odds(batched[i]), 1.0);
  }
}

// int8 products (the feed-forward's output layer stays fp32: its inputs carry T5's outliers)
// keep the logits within 6% of their spread of fp32's, and fp32's clear greedy choices.
TEST_P(T5Hub, Int8LogitsStayNearFp32) {
  const std::string dir = cached_model(GetParam());
  if (dir.empty()) GTEST_SKIP() << GetParam() << " is neither in the Hugging Face cache nor reachable on the hub";
  auto fp32 = mt::Seq2SeqLm::load(dir, {.threads = 2});
  auto int8 = mt::Seq2SeqLm::load(dir, {.threads = 2, .precision = mt::Precision::kInt8});
  for (const auto& c : hub_reference().at("models").at(GetParam()).at("cases")) {
    const std::string text = c.at("text");
    SCOPED_TRACE(text);
    const auto ids = c.at("ids").get<std::vector<int>>();
    const auto decoder = c.at("decoder_ids").get<std::vector<int>>();
    const auto want = fp32->logits(ids, decoder);
    const auto got = int8->logits(ids, decoder);
    double worst = 0.0;
    for (std::size_t i = 0; i < want.size(); ++i) worst = std::max(worst, double(std::fabs(got[i] - want[i])));
    const auto [lo, hi] = std::minmax_element(want.begin(), want.end());
    EXPECT_LT(worst, 0.06 * (*hi - *lo));
    // The greedy choice, step by step along fp32's decoding: int8 picks fp32's token wherever
    // fp32's top two logits are further apart than twice int8's largest logit difference at
    // that step. (A near tie, as one of t5-small's steps here with its top two 0.024 apart, may
    // go either way under any quantization.)
    const auto decoded = fp32->generate(ids, 4);
    std::vector<int> prefix = {fp32->decoder_start_token()};
    for (int token : decoded) {
      const auto a = fp32->logits(ids, prefix), b = int8->logits(ids, prefix);
      const std::size_t vocab = a.size() / prefix.size();
      const std::vector<float> la(a.end() - static_cast<long>(vocab), a.end()), lb(b.end() - static_cast<long>(vocab), b.end());
      double step_worst = 0.0;
      for (std::size_t i = 0; i < vocab; ++i) step_worst = std::max(step_worst, double(std::fabs(la[i] - lb[i])));
      std::vector<float> sorted = la;
      std::nth_element(sorted.begin(), sorted.begin() + 1, sorted.end(), std::greater<float>());
      const auto best = static_cast<int>(std::max_element(la.begin(), la.end()) - la.begin());
      ASSERT_EQ(best, token);
      if (sorted[0] - sorted[1] > 2.0 * step_worst) {
        EXPECT_EQ(static_cast<int>(std::max_element(lb.begin(), lb.end()) - lb.begin()), token) << "step " << prefix.size();
      }
      prefix.push_back(token);
    }
  }
}

// A T5 checkpoint published with spiece.model and no tokenizer.json (many fine-tunes are):
// the same ids as its tokenizer.json's, specials, sentinels and the pair template included,
// and the same detector inputs.
TEST_P(T5Hub, SpieceModelAloneTokenizesAsTokenizerJson) {
  namespace fs = std::filesystem;
  const std::string dir = cached_model(GetParam());
  if (dir.empty()) GTEST_SKIP() << GetParam() << " is neither in the Hugging Face cache nor reachable on the hub";
  const fs::path alone = fs::path(LLM_METRICS_BINARY_DIR) / "tests" / "transformer-scratch" /
                         ("spiece-only-" + fs::path(dir).parent_path().parent_path().filename().string());
  fs::remove_all(alone);
  fs::create_directories(alone);
  for (const char* f : {"config.json", "spiece.model", "model.safetensors"}) {
    fs::create_symlink(fs::canonical(fs::path(dir) / f), alone / f);
  }
  const auto want = mt::Tokenizer::from_file(dir + "/tokenizer.json");
  const auto got = mt::Tokenizer::from_directory(alone.string());
  EXPECT_EQ(got->vocab_size(), want->vocab_size());
  const std::string texts[] = {
      "The cat sat on the mat.", "  leading and   inner   spaces  ", "Café déjà vu, naïve Zoë — “quoted” ‘text’",
      "東京は日本の首都です。", "emoji 🙂 and tabs\tand\nnew lines", "a </s> inside and <extra_id_0> a sentinel <pad>",
      "numbers 3.14159 and 1,000,000; (brackets) [more] {curly}", "",
  };
  // t5-small's tokenizer.json predates the converter's present pipeline (a WhitespaceSplit
  // before Metaspace, which drops a trailing space and the spaces around special tokens); from
  // spiece.model, transformers builds today's, Flan-T5's.
  const bool old_converter = GetParam() == "google-t5/t5-small";
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    if (old_converter && (t.find("</s>") != std::string::npos || t.ends_with(' '))) continue;
    EXPECT_EQ(got->encode(t).ids, want->encode(t).ids);
    EXPECT_EQ(got->encode_pair(t, "The claim.").ids, want->encode_pair(t, "The claim.").ids);
  }
  EXPECT_EQ(got->token_to_id("<extra_id_0>"), want->token_to_id("<extra_id_0>"));
  EXPECT_EQ(got->token_to_id("<extra_id_99>"), want->token_to_id("<extra_id_99>"));
  auto with_json = mt::NliModel::load(dir);
  auto with_spiece = mt::NliModel::load(alone.string());
  EXPECT_EQ(with_spiece->pair_inputs("A man sleeps.", "A person rests.")[0].ids,
            with_json->pair_inputs("A man sleeps.", "A person rests.")[0].ids);
}

INSTANTIATE_TEST_SUITE_P(Checkpoints, T5Hub, testing::Values("google-t5/t5-small", "google/flan-t5-small"),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return info.param == "google-t5/t5-small" ? std::string("t5_small")
                                                                     : std::string("flan_t5_small");
                         });

}  // namespace
