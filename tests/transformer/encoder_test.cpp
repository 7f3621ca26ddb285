// The encoders and heads against float64 PyTorch references (tests/data/transformer/goldens.json,
// made by tools/transformer_reference/make_goldens.py from the models stored beside it and
// from the shared tiny-bert).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "encoder.hpp"
#include "engine_test_support.hpp"
#include "ops/gemm.hpp"
#include "host/errors.hpp"
#include "models/transformer/tokenizer.hpp"

namespace mt = models::transformer;
using nlohmann::json;

namespace {

using engine_test::goldens;
using engine_test::kGoldenDir;
// Absolute bound on each element, for hidden states and logits alike: the engine works in float,
// so it can't match float64 values exactly.
constexpr double kTolerance = 1e-4;

std::string model_dir(const json& entry) {
  const std::string dir = entry.at("dir");
  return kGoldenDir + "/" + dir;
}

// The reference sets the length, so the caller must make sure that `got` holds at least
// want.size() floats. An empty reference gives 0.
double max_abs_diff(const float* got, const std::vector<double>& want) {
  double worst = 0.0;
  for (std::size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
  return worst;
}

// Carries only the model's name as its parameter. Both TEST_P bodies below run once for each name
// in the instantiation.
class GoldenModel : public testing::TestWithParam<std::string> {};

TEST_P(GoldenModel, HiddenStatesAndHeadMatchTheFloat64Reference) {
  // Stays null when no entry has the parameter's name, and the assertion below then ends the test
  // before the pointer is used. The pointer stays valid because goldens() returns a static object.
  const json* entry = nullptr;
  for (const auto& m : goldens().at("models")) {
    if (m.at("name") == GetParam()) entry = &m;
  }
  ASSERT_NE(entry, nullptr);
  const std::string head = entry->at("head");
  // Any head other than "cls" or "mlm" loads the bare encoder, and then only the hidden states are
  // compared.
  const auto kind = head == "cls" ? mt::HeadKind::kSequenceClassification
                    : head == "mlm" ? mt::HeadKind::kMaskedLm : mt::HeadKind::kNone;
  auto enc = mt::Encoder::load(model_dir(*entry), kind);
  // One workspace serves all cases of the model, so each later case runs over what the one before
  // it left behind.
  auto ws = enc->make_workspace();
  const int h = enc->config().hidden_size;
  for (const auto& c : entry->at("cases")) {
    const auto ids = c.at("ids").get<std::vector<int>>();
    const auto types = c.at("type_ids").get<std::vector<int>>();
    SCOPED_TRACE(testing::Message() << ids.size() << " tokens");
    // A model with a single token type gets an empty span, even though the reference case lists
    // type ids.
    enc->forward(ids, enc->config().type_vocab_size > 1 ? std::span<const int>(types) : std::span<const int>(), *ws);
    const auto hidden = c.at("hidden").get<std::vector<double>>();
    // Must hold before the comparison, which reads as many floats from the workspace as the
    // reference has: tokens times hidden size.
    ASSERT_EQ(hidden.size(), ids.size() * static_cast<std::size_t>(h));
    EXPECT_LT(max_abs_diff(ws->hidden.data(), hidden), kTolerance);
    if (head == "cls") {
      std::vector<float> logits(static_cast<std::size_t>(enc->num_labels()));
      enc->classify(*ws, logits.data());
      EXPECT_LT(max_abs_diff(logits.data(), c.at("logits").get<std::vector<double>>()), kTolerance);
    } else if (head == "mlm") {
      const auto positions = c.at("positions").get<std::vector<int>>();
      // One row of vocab_size logits for each requested position, not for each token.
      std::vector<float> logits(positions.size() * static_cast<std::size_t>(enc->config().vocab_size));
      enc->mlm_logits(*ws, positions, logits.data());
      EXPECT_LT(max_abs_diff(logits.data(), c.at("logits").get<std::vector<double>>()), kTolerance);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Models, GoldenModel,
                         testing::Values("tiny-bert", "bert-mlm", "bert-nli", "roberta-nli", "roberta-mlm",
                                         "deberta-v3-nli", "deberta-v2-nli"),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so "bert-mlm" becomes "bert_mlm".
                           std::string n = info.param;
                           for (char& ch : n) {
                             if (ch == '-') ch = '_';
                           }
                           return n;
                         });

TEST(TinyBert, TokenizerGivesTheReferenceIds) {
  auto tok = mt::Tokenizer::from_directory(std::string(LLM_METRICS_TEST_DATA_DIR) + "/models/tiny-bert");
  for (const auto& m : goldens().at("models")) {
    for (const auto& c : m.at("cases")) {
      // Cases without text have nothing to tokenize, and the ids of models in other directories
      // don't belong to this tokenizer's vocabulary.
      if (!c.contains("text") || m.at("dir").get<std::string>().find("tiny-bert") == std::string::npos) continue;
      SCOPED_TRACE(c.at("text").get<std::string>());
      auto enc = c.contains("text_pair") ? tok->encode_pair(c.at("text").get<std::string>(), c.at("text_pair").get<std::string>())
                                         : tok->encode(c.at("text").get<std::string>());
      EXPECT_EQ(enc.ids, c.at("ids").get<std::vector<int>>());
      EXPECT_EQ(enc.type_ids, c.at("type_ids").get<std::vector<int>>());
    }
  }
}

TEST(Encoder, RejectsInputsOutsideTheModel) {
  auto enc = mt::Encoder::load(std::string(LLM_METRICS_TEST_DATA_DIR) + "/models/tiny-bert", mt::HeadKind::kNone);
  auto ws = enc->make_workspace();
  EXPECT_EQ(enc->max_tokens(), 128);
  std::vector<int> ids{2, 300, 3};
  EXPECT_THROW(enc->forward(ids, {}, *ws), host::IndexError);
  // One token over the limit of 128. The id 5 is repeated so that length is the only thing wrong,
  // hence ValueError and not IndexError.
  std::vector<int> too_long(129, 5);
  EXPECT_THROW(enc->forward(too_long, {}, *ws), host::ValueError);
  // The ids are fine here, so the IndexError has to come from the type id 2 in the middle.
  std::vector<int> ok{2, 5, 3}, bad_types{0, 2, 0};
  EXPECT_THROW(enc->forward(ok, bad_types, *ws), host::IndexError);
  EXPECT_THROW(enc->forward({}, {}, *ws), host::ValueError);
}

TEST(Encoder, ForwardPassIsDeterministicAndReusesItsWorkspace) {
  auto enc = mt::Encoder::load(kGoldenDir + "/deberta-v3-nli", mt::HeadKind::kSequenceClassification);
  auto ws = enc->make_workspace();
  std::vector<int> a{1, 10, 20, 30, 2}, b{1, 50, 60, 70, 80, 90, 100, 2};
  float first[3], second[3];
  enc->forward(a, {}, *ws);
  enc->classify(*ws, first);
  // Taken after the first pass. The same address at the end shows that the 8-token pass did not
  // reallocate the buffer first used for 5 tokens.
  const float* buffer = ws->hidden.data();
  enc->forward(b, {}, *ws);  // a longer input in between must not leak into the next result
  enc->forward(a, {}, *ws);
  enc->classify(*ws, second);
  EXPECT_EQ(ws->hidden.data(), buffer);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(first[i], second[i]);
}

// A batch pads every sequence to the longest; each sequence must still come out exactly as
// when it runs alone, for every architecture and head.
TEST_P(GoldenModel, BatchedPassGivesEachSequenceItsSinglePassResult) {
  const json* entry = nullptr;
  for (const auto& m : goldens().at("models")) {
    if (m.at("name") == GetParam()) entry = &m;
  }
  ASSERT_NE(entry, nullptr);
  const bool cls = entry->at("head") == "cls";
  // Masked LMs are loaded without their head, since the shared check compares logits only for
  // classifiers.
  auto enc = mt::Encoder::load(model_dir(*entry), cls ? mt::HeadKind::kSequenceClassification : mt::HeadKind::kNone);
  const bool types = enc->config().type_vocab_size > 1;
  std::vector<std::vector<int>> ids, type_ids;
  // More sequences than a BLAS register tile has rows, so that places in it differ.
  for (int len : {7, 19, 3, 19, 30, 12, 25, 1, 16, 9, 30, 2, 5, 11, 28, 4, 21, 6, 13, 17, 8, 30, 3, 10, 26, 14}) {
    std::vector<int> seq, seg;
    for (int i = 0; i < len; ++i) {
      // Ids run from 2 to 61 and depend only on length and place: length 7 starts 51, 22. Equal
      // lengths, such as the three of 30, therefore give equal sequences at different places in
      // the batch.
      seq.push_back(2 + (i * 31 + len * 7) % 60);
      // The second half, rounded up, is segment 1: length 7 gives three 0s and four 1s, and length
      // 1 a single 1.
      seg.push_back(i < len / 2 ? 0 : 1);
    }
    ids.push_back(seq);
    type_ids.push_back(seg);
  }
  // The spans only view the vectors in `ids` and `type_ids`, which must not change while the batch
  // uses them.
  std::vector<std::span<const int>> id_spans(ids.begin(), ids.end()), type_spans;
  if (types) type_spans.assign(type_ids.begin(), type_ids.end());
  // Room for 26 * 64 = 1664 rows, where padding to 31 needs 806; the rest allows for the length
  // being rounded up to a tile.
  auto batch = enc->make_workspace(static_cast<int>(ids.size()) * 64);
  // Padded past the longest, too; to 31 rows where rows round alone (BERT, RoBERTa), so that
  // sequences start at odd rows, on no tile of any kernel.
  enc->forward_batch(id_spans, type_spans, *batch, 31);
  ASSERT_GE(batch->length, 31);
  ASSERT_EQ(batch->length % std::max(1, enc->row_tile()), 0);
  if (enc->row_tile() == 1) {
    EXPECT_EQ(batch->length, 31);
  }
  auto alone = enc->make_workspace();
  // Needs the batch's hidden states as forward_batch left them, and overwrites `alone` with one
  // pass per sequence.
  engine_test::expect_batch_matches_single_passes(*enc, ids, type_ids, *batch, *alone);
  EXPECT_THROW(enc->forward_batch(id_spans, type_spans, *alone), host::ValueError);  // more rows than it holds
}

// Passes of different models running at the same time, one with a team of threads per pass,
// must each give exactly what a pass alone on one thread gives: nothing they share (the BLAS
// library above all) may be retuned by one of them while the other runs.
TEST(Encoder, ConcurrentPassesOfTwoModelsEqualTheirSingleThreadedResults) {
  struct Run {
    std::string dir;
    int threads;
    std::vector<std::vector<int>> inputs;
    // For each input, the hidden states of its tokens followed by the logits, in one flat vector.
    std::vector<std::vector<float>> want;
  };
  std::vector<Run> runs = {{kGoldenDir + "/deberta-v3-nli", 3, {}, {}}, {kGoldenDir + "/bert-nli", 1, {}, {}}};
  for (auto& r : runs) {
    for (int len : {5, 17, 40, 64}) {
      std::vector<int> ids;
      for (int i = 0; i < len; ++i) ids.push_back(1 + (i * 37 + len) % 90);
      r.inputs.push_back(ids);
    }
    auto alone = mt::Encoder::load(r.dir, mt::HeadKind::kSequenceClassification, 1);
    auto ws = alone->make_workspace();
    for (const auto& ids : r.inputs) {
      alone->forward(ids, {}, *ws);
      // Copies only this input's tokens times hidden size, because the reused workspace may hold
      // more than that.
      std::vector<float> out(ws->hidden.begin(), ws->hidden.begin() + static_cast<long>(ids.size()) * alone->config().hidden_size);
      float logits[8];
      alone->classify(*ws, logits);
      out.insert(out.end(), logits, logits + alone->num_labels());
      r.want.push_back(std::move(out));
    }
  }
  // Each thread writes only its own element, so the counters need no lock.
  std::vector<int> mismatches(runs.size(), 0);
  std::vector<std::thread> threads;
  for (std::size_t m = 0; m < runs.size(); ++m) {
    // `m` is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, m] {
      const Run& r = runs[m];
      auto enc = mt::Encoder::load(r.dir, mt::HeadKind::kSequenceClassification, r.threads);
      // Declared after the encoder, so the lease is released before the encoder is destroyed.
      auto lease = enc->acquire();
      // 30 rounds of 4 inputs make 120 passes per model, which gives the two threads many chances
      // to overlap.
      for (int round = 0; round < 30; ++round) {
        for (std::size_t i = 0; i < r.inputs.size(); ++i) {
          enc->forward(r.inputs[i], {}, *lease);
          const auto& want = r.want[i];
          // Where the logits start in `want`: everything before the last num_labels() values is
          // hidden state.
          const std::size_t hidden = want.size() - static_cast<std::size_t>(enc->num_labels());
          std::vector<float> logits(static_cast<std::size_t>(enc->num_labels()));
          enc->classify(*lease, logits.data());
          if (!std::equal(want.begin(), want.begin() + static_cast<long>(hidden), (*lease).hidden.begin()) ||
              !std::equal(logits.begin(), logits.end(), want.begin() + static_cast<long>(hidden))) {
            ++mismatches[m];
          }
        }
      }
    });
  }
  // The counters may be read only once both threads have finished.
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches, std::vector<int>(runs.size(), 0));
}

}  // namespace
