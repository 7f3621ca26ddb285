// Two different transformer models scoring at once, each on its own thread, with a BLAS
// layout of several threads per forward pass: every result must be the one the model gives
// alone. A forward pass that changes process-wide BLAS state (the thread count) while the
// other model's pass runs shows here as a result that differs, or as a crash.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "models/transformer/models.hpp"

namespace mt = models::transformer;

namespace {

const std::string kModels = LLM_METRICS_TEST_TRANSFORMER_DIR;

const std::vector<std::pair<std::string, std::string>> kPairs = {
    {"the neural network model was based on new data", "the model is new"},
    {"we present a novel approach to quantum learning", "this is not about learning"},
    {"the test has an error", "the test is not an error"},
};
const std::vector<std::string> kMaskedTexts = {
    "the model is new and the data is new",
    "we present a novel approach to quantum learning",
    "the test has an error",
};

struct MaskedInput {
  std::vector<int> ids;
  std::vector<int> positions;
};

// The text's ids with every third token (after [CLS]) masked.
MaskedInput masked_input(const mt::MaskedLm& mlm, const std::string& text) {
  MaskedInput in;
  in.ids = mlm.tokenizer().encode(text).ids;
  for (size_t i = 2; i + 1 < in.ids.size(); i += 3) {
    in.ids[i] = mlm.tokenizer().mask_id();
    in.positions.push_back(static_cast<int>(i));
  }
  return in;
}

// Restores the process-wide BLAS setting the other tests expect.
struct BlasThreads {
  explicit BlasThreads(int n) : before(mt::num_threads()) { mt::set_num_threads(n); }
  ~BlasThreads() { mt::set_num_threads(before); }
  int before;
};

}  // namespace

// The test models are small enough that OpenBLAS runs their products on the calling thread,
// so a change of its thread count during a pass shows only where it corrupts state, not as
// slower or differently split products.
TEST(ConcurrentModels, TwoModelsAtOnceGiveTheirSingleThreadedResults) {
  const BlasThreads blas(4);
  const auto nli = mt::NliModel::load(kModels + "/bert-nli");
  const auto mlm = mt::MaskedLm::load(kModels + "/bert-mlm");

  std::vector<std::vector<double>> want_nli;
  for (const auto& [premise, hypothesis] : kPairs)
    want_nli.push_back(nli->label_probabilities(premise, hypothesis));
  std::vector<MaskedInput> inputs;
  std::vector<std::vector<float>> want_mlm;
  for (const std::string& text : kMaskedTexts) {
    inputs.push_back(masked_input(*mlm, text));
    ASSERT_FALSE(inputs.back().positions.empty()) << text;
    want_mlm.push_back(mlm->logits(inputs.back().ids, inputs.back().positions));
  }

  constexpr int kRounds = 200;
  int nli_mismatches = 0, mlm_mismatches = 0;
  std::thread nli_thread([&] {
    for (int r = 0; r < kRounds; ++r) {
      const size_t i = static_cast<size_t>(r) % kPairs.size();
      if (nli->label_probabilities(kPairs[i].first, kPairs[i].second) != want_nli[i])
        ++nli_mismatches;
    }
  });
  std::thread mlm_thread([&] {
    for (int r = 0; r < kRounds; ++r) {
      const size_t i = static_cast<size_t>(r) % inputs.size();
      if (mlm->logits(inputs[i].ids, inputs[i].positions) != want_mlm[i]) ++mlm_mismatches;
    }
  });
  nli_thread.join();
  mlm_thread.join();
  EXPECT_EQ(nli_mismatches, 0);
  EXPECT_EQ(mlm_mismatches, 0);
}
