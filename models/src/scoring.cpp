#include "models/scoring.hpp"

#include <mutex>

#include "host/errors.hpp"
#include "models/builtin_scorer.hpp"
#include "models/pair_text.hpp"
#include "models/table_scorer.hpp"
#include "transformer_backend.hpp"

namespace models {

namespace {

struct State {
  std::mutex mu;
  ModelSettings settings;
  std::shared_ptr<const EntailmentBackend> backend;
};

State& state() {
  static auto* s = new State();
  return *s;
}

double score_with(const EntailmentBackend& backend, std::string_view pair_text) {
  const PairTexts pair = parse_pair_text(pair_text);
  return backend.score(pair_text, pair.premise, pair.hypothesis);
}

}  // namespace

void configure(const ModelSettings& settings) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.settings = settings;
  s.backend.reset();
}

ModelSettings settings() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.settings;
}

std::shared_ptr<const EntailmentBackend> make_backend(const ModelSettings& settings) {
  const std::string& choice = settings.nli_model;
  if (choice.empty() || choice == "builtin") return std::make_shared<LexicalAlignmentScorer>();
  if (choice.starts_with("table:")) return TableScorer::load(choice.substr(6));
  return detail::load_transformer_backend(choice, settings.threads);
}

std::shared_ptr<const EntailmentBackend> backend() {
  State& s = state();
  std::lock_guard lock(s.mu);
  // Loaded under the lock so that concurrent first calls load the model once.
  if (!s.backend) s.backend = make_backend(s.settings);
  return s.backend;
}

ScoringFunction scoring_function(std::shared_ptr<const EntailmentBackend> b) {
  if (!b) throw host::ValueError("scoring_function: no backend");
  return [b = std::move(b)](std::string_view pair_text) { return score_with(*b, pair_text); };
}

double FaithfulnessModel::score(std::string_view pair_text) {
  return score_with(*backend(), pair_text);
}
double FaithfulnessCpuModel::score(std::string_view pair_text) {
  return score_with(*backend(), pair_text);
}
double FaithfulnessHFModel::score(std::string_view pair_text) {
  return score_with(*backend(), pair_text);
}

}  // namespace models
