// Entailment scoring: the scoring-function type, the three scoring-model classes whose
// static score() serves as a scoring function, and the host-level model settings that choose
// what scores behind them.
//
//   models::configure({.nli_model = "builtin"});             // the default
//   models::configure({.nli_model = "table:scores.jsonl"});  // replay recorded scores
//   models::configure({.nli_model = "/models/deberta-v3-large-mnli"});  // a model directory
//   double s = models::FaithfulnessModel::score("('The sky is blue.', 'The sky is blue.')");
//
// Scores are in [0, 1]: how far the premise supports the hypothesis. The backend is loaded
// once, at the first call after configure(), and shared read-only: score() is thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/value.hpp"

namespace models {

// One call per pair text; higher means better supported.
using ScoringFunction = host::Function;

// What actually scores a pair.
class EntailmentBackend {
 public:
  virtual ~EntailmentBackend() = default;
  // `pair_text` is the text the scoring function received; premise and hypothesis are what
  // it reads back into.
  virtual double score(std::string_view pair_text, std::string_view premise,
                       std::string_view hypothesis) const = 0;
  // What scores, for results and logs: "builtin lexical alignment", "table:...", a model name.
  virtual std::string name() const = 0;

  // Backends for which scoring ahead pays (a model: batched passes on all its threads) say
  // so, score the given pair texts in prefetch() and keep the results for score(); the score
  // of a pair text already kept is known_score()'s. Defaults: nothing to gain, nothing kept.
  virtual bool prefetches() const { return false; }
  virtual void prefetch(const std::vector<std::string>& pair_texts) const { (void)pair_texts; }
  virtual std::optional<double> known_score(std::string_view pair_text) const {
    (void)pair_text;
    return std::nullopt;
  }
};

struct ModelSettings {
  // "builtin" (default: the embedded lexical-alignment scorer, no weights), "table:FILE"
  // (JSON Lines of {"text": pair text, "score": number}) or the path of a model directory
  // (config.json, model.safetensors, tokenizer.json).
  std::string nli_model = "builtin";
  // Threads of a transformer backend: the workers that score prefetched pairs (each pass on
  // one thread), shared as teams by the passes of direct score() calls; 0 = the machine's
  // cores.
  int threads = 0;
};

// Replaces the settings; the next score() loads the backend they name.
void configure(const ModelSettings& settings);
ModelSettings settings();

// The backend the settings name, loaded on first use (host::ValueError / host::ImportError
// when it cannot be loaded, naming what failed).
std::shared_ptr<const EntailmentBackend> backend();
std::shared_ptr<const EntailmentBackend> make_backend(const ModelSettings& settings);

// A scoring function over one backend, independent of the global settings.
ScoringFunction scoring_function(std::shared_ptr<const EntailmentBackend> backend);

// The three scoring-model classes. They differ by the hardware their original counterparts
// ran on; here they all score with the configured backend.
struct FaithfulnessModel {
  static double score(std::string_view pair_text);
};
struct FaithfulnessCpuModel {
  static double score(std::string_view pair_text);
};
struct FaithfulnessHFModel {
  static double score(std::string_view pair_text);
};

}  // namespace models
