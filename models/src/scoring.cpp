#include "models/scoring.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>

#include "host/errors.hpp"
#include "host/settings.hpp"
#include "models/builtin_scorer.hpp"
#include "models/model_cache.hpp"
#include "models/table_scorer.hpp"
#include "text/language.hpp"
#include "transformer_backend.hpp"

namespace models {

namespace {

// The host-level default: the settings configure() gave and the cache of their model, for
// the metric classes used directly (a run keeps its own cache, pipeline::MetricRun).
struct State {
  std::mutex mu;
  ModelSettings settings;
  ModelCache models;
  // Bumped by every configure(), so that a thread sees when its cached backend is stale.
  std::atomic<uint64_t> generation{0};
};

State& state() {
  static auto* s = new State();
  return *s;
}

thread_local BatchRoute* active_route = nullptr;

double score_text(const EntailmentBackend& backend, std::string_view pair_text) {
  const Pair pair = parse_pair_text(pair_text);
  return backend.score(pair.premise, pair.hypothesis);
}

std::shared_ptr<const EntailmentBackend> backend_locked(State& s) {
  return s.models.backend(s.settings);
}

// The configured backend without taking the lock on every scoring call: each thread keeps
// the one it last saw and asks again only after configure().
const EntailmentBackend& current_backend() {
  thread_local uint64_t seen = UINT64_MAX;
  thread_local std::shared_ptr<const EntailmentBackend> cached;
  State& s = state();
  if (seen != s.generation.load(std::memory_order_acquire)) {
    std::lock_guard lock(s.mu);
    cached = backend_locked(s);
    seen = s.generation.load(std::memory_order_relaxed);
  }
  return *cached;
}

}  // namespace

void configure(const ModelSettings& settings) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.settings = settings;
  s.models.clear();
  s.generation.fetch_add(1, std::memory_order_release);
}

ModelSettings settings() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.settings;
}

std::string_view precision_name(Precision precision) { return precision == Precision::int8 ? "int8" : "fp32"; }

Precision parse_precision(std::string_view name) {
  if (name == "fp32") return Precision::fp32;
  if (name == "int8") return Precision::int8;
  throw host::ValueError("nli_precision must be fp32 or int8, got '" + std::string(name) + "'");
}

void check_precision(const ModelSettings& settings) {
  if (!settings.entailment_label.empty()) {
    const std::string& choice = settings.nli_model;
    if (choice.empty() || choice.starts_with("builtin") || choice.starts_with("table:"))
      throw host::ValueError("entailment_label applies to transformer NLI models; '" +
                             (choice.empty() ? std::string("builtin") : choice) + "' has no classes to choose from");
  }
  if (settings.precision == Precision::fp32) return;
  const std::string& choice = settings.nli_model;
  if (choice.empty() || choice.starts_with("builtin") || choice.starts_with("table:"))
    throw host::ValueError("nli_precision int8 applies to transformer NLI models; '" +
                           (choice.empty() ? std::string("builtin") : choice) +
                           "' has no weights to quantize (use fp32, or a model directory)");
}

std::string resolved_nli_model(const ModelSettings& settings) {
  if (!settings.nli_model.empty() && settings.nli_model != "builtin") return settings.nli_model;
  // In every language: held out, v1 is ahead of v2 on the mean of the bundled figures
  // (bench/expected/alignment_cross_validation.json, "mean_held_out"), and v2 reads English only.
  return "builtin-v1";
}

std::shared_ptr<const EntailmentBackend> make_backend(const ModelSettings& settings) {
  check_precision(settings);
  const std::string choice = resolved_nli_model(settings);
  if (choice == "builtin-v1") return std::make_shared<LexicalAlignmentScorer>(settings.language);
  if (choice == "builtin-v2") {
    // Its lexicon is WordNet's and its features were fitted on English pairs: German words
    // would all look unaligned and score as unsupported.
    if (settings.language != text::Language::english) {
      const text::LanguageInfo& info = text::language_info(settings.language);
      throw host::ValueError("builtin-v2 scores English only (its lexicon is the English "
                             "WordNet), not " + std::string(info.name) + " (" +
                             std::string(info.code) + "): use builtin (builtin-v1) or a "
                             "multilingual NLI model");
    }
    return AlignmentScorer::shipped();
  }
  if (choice.starts_with("table:")) return TableScorer::load(choice.substr(6));
  // A slip in a builtin scorer's name ("bultin") would otherwise be looked up as a model
  // directory and then asked of the Hugging Face Hub.
  std::error_code ec;
  if (choice.find('/') == std::string::npos && !std::filesystem::exists(choice, ec)) {
    static const std::vector<std::string> kNamed{"builtin", "builtin-v1", "builtin-v2", "recommended",
                                                 "recommended-multilingual"};
    const std::string near = host::closest_name(choice, kNamed);
    if (!near.empty() && near != choice)
      throw host::ValueError("no model directory '" + choice + "' and no scorer of that name; did "
                             "you mean '" + near + "'? (scorers: builtin, builtin-v1, builtin-v2, "
                             "table:FILE, recommended, recommended-multilingual, a model directory, "
                             "a Hugging Face model id)");
  }
  return detail::load_transformer_backend(choice, settings.threads, settings.precision, settings.entailment_label);
}

std::shared_ptr<const EntailmentBackend> backend() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return backend_locked(s);
}

std::vector<double> EntailmentBackend::score_batch(std::span<const Pair> pairs) const {
  std::vector<double> out;
  out.reserve(pairs.size());
  for (const Pair& p : pairs) out.push_back(score(p.premise, p.hypothesis));
  return out;
}

ScoringFunction scoring_function(std::shared_ptr<const EntailmentBackend> b) {
  if (!b) throw host::ValueError("scoring_function: no backend");
  return [b = std::move(b)](std::string_view pair_text) { return score_text(*b, pair_text); };
}

PairScorer pair_scorer(std::shared_ptr<const EntailmentBackend> b) {
  if (!b) throw host::ValueError("pair_scorer: no backend");
  return [b = std::move(b)](std::span<const Pair> pairs) { return route_batch(*b, pairs); };
}

PairScorer pair_scorer(ScoringFunction fn) {
  return [fn = std::move(fn)](std::span<const Pair> pairs) {
    std::vector<double> out;
    out.reserve(pairs.size());
    for (const Pair& p : pairs) out.push_back(fn(make_pair_text(p)));
    return out;
  };
}

PairScorer configured_pair_scorer() {
  return [](std::span<const Pair> pairs) { return route_batch(current_backend(), pairs); };
}

std::vector<double> route_batch(const EntailmentBackend& backend, std::span<const Pair> pairs) {
  if (active_route == nullptr || pairs.empty()) return backend.score_batch(pairs);
  // The route may score on this thread: it sees no route of its own.
  BatchRoute* route = active_route;
  active_route = route->outer_;
  struct Restore {
    BatchRoute* route;
    ~Restore() { active_route = route; }
  } restore{route};
  return route->route_(backend, pairs);
}

BatchRoute::BatchRoute(Fn route) : route_(std::move(route)), outer_(active_route) {
  active_route = this;
}
BatchRoute::~BatchRoute() { active_route = outer_; }

double FaithfulnessModel::score(std::string_view pair_text) {
  return score_text(current_backend(), pair_text);
}
double FaithfulnessCpuModel::score(std::string_view pair_text) {
  return score_text(current_backend(), pair_text);
}
double FaithfulnessHFModel::score(std::string_view pair_text) {
  return score_text(current_backend(), pair_text);
}

}  // namespace models
