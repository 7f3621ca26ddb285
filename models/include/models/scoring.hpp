// Entailment scoring: the scoring-function type, the model settings of a run, the backends
// they name, and the three scoring-model classes whose static score() serves as the default
// scoring function of the metric classes used directly.
//
// A run (pipeline::MetricRun) carries its ModelSettings and its models::ModelCache
// (models/model_cache.hpp) and scores through pair_scorer(cache.backend(settings)). The
// process-wide settings below are the host-level default: they only choose what the
// scoring-model classes (and the metric classes used directly) score with:
//
//   models::configure({.nli_model = "builtin"});             // the default
//   models::configure({.nli_model = "table:scores.jsonl"});  // replay recorded scores
//   models::configure({.nli_model = "/models/deberta-v3-large-mnli"});  // a model directory
//   double s = models::FaithfulnessModel::score("('The sky is blue.', 'The sky is blue.')");
//   std::vector<double> batch = models::configured_pair_scorer()(pairs);  // no pair texts
//
// Scores are in [0, 1]: how far the premise supports the hypothesis. The backend is loaded
// once, at the first call after configure(), and shared read-only: score() is thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/value.hpp"
#include "models/pair.hpp"

namespace text {
// text/language.hpp; its value 0 (the value-initialised one) is English.
enum class Language;
}  // namespace text

namespace models {

// A scoring function of the host interface: one call per pair text (models/pair.hpp);
// higher means better supported.
using ScoringFunction = host::Function;
// The same for a front end whose function takes the two texts (a Python callable of
// (premise, hypothesis)): handed the pair itself, never its text split back, so that a text
// holding "', '" reaches it whole.
using PairScoringFunction = std::function<double(const Pair& pair)>;

// Scores of a batch of pairs, one per pair in order, each in [0, 1]. What the detector asks
// for its pairs with: every pair a record needs, stated before any is scored.
using PairScorer = std::function<std::vector<double>(std::span<const Pair> pairs)>;

// What actually scores a pair.
class EntailmentBackend {
 public:
  virtual ~EntailmentBackend() = default;
  virtual double score(std::string_view premise, std::string_view hypothesis) const = 0;
  // The scores of `pairs`, in order. Default: one score() each. A model overrides it to
  // score the batch in length-bucketed passes on all its threads.
  virtual std::vector<double> score_batch(std::span<const Pair> pairs) const;
  // What scores, for results and logs: "builtin lexical alignment", "table:...", a model name.
  virtual std::string name() const = 0;
};

// How a transformer NLI model computes (transformer::Precision): fp32, or int8 weights in its
// encoder layers (faster as far as the processor's int8 products are; entailment probabilities
// within a few hundredths).
enum class Precision { fp32, int8 };
// "fp32" / "int8"; parse_precision throws host::ValueError "nli_precision must be fp32 or
// int8, got 'x'" for anything else.
std::string_view precision_name(Precision precision);
Precision parse_precision(std::string_view name);

struct ModelSettings {
  // "builtin" (default): the embedded scorer (resolved_nli_model), "builtin-v1", lexical
  // overlap with the language's stemmer, in every language; "builtin-v2", learned lexical
  // alignment with WordNet, English only (builtin_scorer.hpp); "table:FILE"
  // (JSON Lines of {"text": pair text, "score": number}) or the path of a model directory
  // (config.json, model.safetensors, tokenizer.json).
  std::string nli_model = "builtin";
  // The masked LM of BLANC-help: "builtin" (the embedded context-copy model) or a BERT-style
  // model directory (see models/masked_lm.hpp).
  std::string masked_lm = "builtin";
  // Threads of a transformer backend: its share of the process's model workers, which score
  // its batches (each pass on one thread) and serve as teams for the passes of direct
  // score() calls; the same for a transformer masked LM (load_masked_lm). Every model of
  // the process draws on one pool of workers (the machine's cores, or the most threads any
  // model asked for); 0 = all of them.
  int threads = 0;
  // The precision of a transformer NLI model. int8 with any other scorer (builtin, table:)
  // is a host::ValueError (check_precision): they have no weights to quantize, and a setting
  // silently ignored would suggest results it did not give.
  Precision precision = Precision::fp32;
  // The class of a transformer NLI model read as "supported": an id2label name, or an index;
  // "" (default) the label whose name starts with "entail" (ENTAILMENT, entailment, ...).
  // Set with any other scorer it is a host::ValueError (check_precision), as it would be
  // silently ignored.
  std::string entailment_label = {};
  // The language of the texts scored (English unless given, e.g. text::parse_language("de")).
  // builtin-v1 then stems with that language's Snowball stemmer and skips its stop words
  // (host::ValueError when the text layer has no word lists for it); builtin-v2 scores
  // English only and refuses any other language; a table or a transformer model scores
  // whatever it is given.
  text::Language language{};
};

// host::ValueError when settings.precision is int8 and settings.nli_model is no transformer
// model.
void check_precision(const ModelSettings& settings);

// The builtin scorer "builtin" (or "") stands for: "builtin-v1" in every language (held out it
// is ahead of builtin-v2 on the mean of the bundled figures, and v2's lexicon is the English
// WordNet). Every other choice, "builtin-v1" and "builtin-v2" included, is returned as it is.
std::string resolved_nli_model(const ModelSettings& settings);

// Replaces the settings; the next score() loads the backend they name.
void configure(const ModelSettings& settings);
ModelSettings settings();

// The backend the settings name, loaded on first use (host::ValueError / host::ImportError
// when it cannot be loaded, naming what failed).
std::shared_ptr<const EntailmentBackend> backend();
std::shared_ptr<const EntailmentBackend> make_backend(const ModelSettings& settings);

// A scoring function over one backend, independent of the global settings: each pair text
// it is called with is read back (parse_pair_text) and scored.
ScoringFunction scoring_function(std::shared_ptr<const EntailmentBackend> backend);

// The batches of one backend: score_batch, or the thread's BatchRoute when one is active.
PairScorer pair_scorer(std::shared_ptr<const EntailmentBackend> backend);
// A scoring function of the host interface asked pair by pair, in order, with each pair's
// text (an empty function throws std::bad_function_call when asked, as calling it would).
PairScorer pair_scorer(ScoringFunction fn);
// The batches of the configured backend (configure()), the pairs given as they are: what
// the metric classes used directly score with by default.
PairScorer configured_pair_scorer();

// While alive, this thread's batches of a backend's pair_scorer go to `route` in place of the
// backend's score_batch(): a server gathers the pairs of concurrent requests into one batch,
// so that they share length buckets and passes. The route returns the scores of the pairs
// it is given, in order (by calling score_batch on them among others).
class BatchRoute {
 public:
  using Fn = std::function<std::vector<double>(const EntailmentBackend& backend,
                                               std::span<const Pair> pairs)>;
  explicit BatchRoute(Fn route);
  ~BatchRoute();
  BatchRoute(const BatchRoute&) = delete;
  BatchRoute& operator=(const BatchRoute&) = delete;

 private:
  friend std::vector<double> route_batch(const EntailmentBackend&, std::span<const Pair>);
  Fn route_;
  BatchRoute* outer_;
};

// The scores of `pairs` by `backend`, through this thread's BatchRoute when one is active.
std::vector<double> route_batch(const EntailmentBackend& backend, std::span<const Pair> pairs);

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
