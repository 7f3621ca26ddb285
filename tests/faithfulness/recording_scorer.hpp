// A scoring function for tests that records every pair text it is called with and answers
// from a table of pair texts, else from a list of scores in call order, else a fallback.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/pair.hpp"
#include "models/scoring.hpp"

namespace faithfulness_test {

struct RecordingScorer {
  struct State {
    std::vector<std::string> calls;
    std::map<std::string, double, std::less<>> by_text;
    std::vector<double> in_order;
    double fallback = 0.5;
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  RecordingScorer& answer(std::string_view premise, std::string_view hypothesis, double score) {
    state->by_text[models::make_pair_text(premise, hypothesis)] = score;
    return *this;
  }
  RecordingScorer& in_order(std::vector<double> scores) {
    state->in_order = std::move(scores);
    return *this;
  }
  RecordingScorer& fallback(double score) {
    state->fallback = score;
    return *this;
  }

  models::ScoringFunction fn() const {
    return [s = state](std::string_view pair_text) {
      const size_t n = s->calls.size();
      s->calls.emplace_back(pair_text);
      if (auto it = s->by_text.find(pair_text); it != s->by_text.end()) return it->second;
      if (n < s->in_order.size()) return s->in_order[n];
      return s->fallback;
    };
  }
  const std::vector<std::string>& calls() const { return state->calls; }
  void clear_calls() const { state->calls.clear(); }
};

inline std::string pair(std::string_view premise, std::string_view hypothesis) {
  return models::make_pair_text(premise, hypothesis);
}

}  // namespace faithfulness_test
