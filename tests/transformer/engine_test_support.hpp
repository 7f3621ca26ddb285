// What the engine's tests share: the float64 reference models (tests/data/transformer,
// goldens.json), random matrices, and the check that a batched pass gives every sequence its
// single pass's bits.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "encoder.hpp"

namespace engine_test {

inline const std::string kGoldenDir = std::string(LLM_METRICS_SOURCE_DIR) + "/tests/data/transformer";

// goldens.json, read once.
inline const nlohmann::json& goldens() {
  static const nlohmann::json g = [] {
    std::ifstream in(kGoldenDir + "/goldens.json");
    return nlohmann::json::parse(in);
  }();
  return g;
}

// The entry of the model called `name`; std::runtime_error when there is none.
inline const nlohmann::json& golden(const std::string& name) {
  for (const auto& m : goldens().at("models")) {
    if (m.at("name") == name) return m;
  }
  throw std::runtime_error("no golden model " + name);
}

inline std::vector<float> random_matrix(std::mt19937& rng, std::size_t n) {
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// After enc.forward_batch(ids, type ids, batch): each sequence's hidden states, and its logits
// when the encoder classifies, equal those of its own pass through `alone`, bit for bit.
inline void expect_batch_matches_single_passes(const models::transformer::Encoder& enc,
                                               const std::vector<std::vector<int>>& ids,
                                               const std::vector<std::vector<int>>& type_ids,
                                               models::transformer::Workspace& batch,
                                               models::transformer::Workspace& alone) {
  const long h = enc.config().hidden_size;
  const bool cls = enc.head() == models::transformer::HeadKind::kSequenceClassification;
  const bool types = enc.config().type_vocab_size > 1;
  std::vector<float> batch_logits(ids.size() * static_cast<std::size_t>(std::max(1, enc.num_labels())));
  if (cls) enc.classify_batch(batch, batch_logits.data());
  for (std::size_t b = 0; b < ids.size(); ++b) {
    SCOPED_TRACE(testing::Message() << "sequence " << b);
    enc.forward(ids[b], types ? std::span<const int>(type_ids[b]) : std::span<const int>(), alone);
    const float* got = batch.hidden.data() + static_cast<long>(b) * batch.length * h;
    EXPECT_TRUE(std::equal(alone.hidden.begin(), alone.hidden.begin() + static_cast<long>(ids[b].size()) * h, got));
    if (cls) {
      std::vector<float> logits(static_cast<std::size_t>(enc.num_labels()));
      enc.classify(alone, logits.data());
      EXPECT_TRUE(std::equal(logits.begin(), logits.end(), batch_logits.begin() + static_cast<long>(b) * enc.num_labels()));
    }
  }
}

}  // namespace engine_test
