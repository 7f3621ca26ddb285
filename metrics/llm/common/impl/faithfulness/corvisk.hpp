// Corvisk: the faithfulness detector. It turns a context and a response into entailment scores
// by calling a scoring function on (premise, hypothesis) pair texts, in the manner of SummaC
// (Laban et al., 2022): the context is broken into sentence n-grams (premise pieces), the
// response into sentences, every (piece, sentence) pair is scored once, and the value matrix
// is pooled into one score per (context, response) pair.
//
//   metrics::faithfulness::Corvisk detector(models::FaithfulnessModel::score);
//   std::vector<std::string> contexts{"The cat sat on the mat. It purred."};
//   std::vector<std::string> responses{"A cat sat."};
//   auto result = detector.generate_score(contexts, responses,
//                                         {.summac_style = true, .n_gram = 2, .n_skip = 1});
//   const auto& scored = std::get<metrics::faithfulness::ScoredPairs>(result);
//   double s = scored.score;                         // final score of the first pair
//   const auto& m = scored.value_matrices[0];        // pieces x response sentences
//
// The detector states the pairs it needs before any is scored and asks for their scores in
// batches (models::PairScorer): one batch holds every (piece, sentence) pair of a call, in a
// fixed order (pairs of the batch in order, context pieces outer, response sentences inner);
// the direct comparisons, which are due only for middling scores, are a second batch. A
// scoring function of the host interface (models::ScoringFunction) is asked pair by pair in
// that order. A host that scores many records at once takes the same steps itself
// (begin_generate, continue_generate, finish_generate) with one PairBatch for all its
// records, so that every record's text work is done once and a model sees all their pairs
// together. A detector holds only its scorer, max_seq_length and language, all set by the
// constructor, so one detector may be used from several threads when its scorer may.
//
// The detector's language (English unless given) chooses the sentence splitter's parameters
// and the part-of-speech pipeline of the single-fact check: "en_core_web_sm" for English,
// "de_core_news_sm" for German, and so on (text::language_info(language).pipeline), which
// the single-fact check (and hence every generate_score call that has a response) obtains at
// every call.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "host/errors.hpp"
#include "models/scoring.hpp"

namespace text {
class Pipeline;
// text/language.hpp; its value 0 (the value-initialised one) is English.
enum class Language;
}  // namespace text

namespace metrics::faithfulness {

// Scores of (context piece, response sentence) pairs: one row per context piece, one column
// per response sentence, row-major. It knows its shape even when it has no rows or no columns.
class LLM_METRICS_EXPORT ValueMatrix {
 public:
  ValueMatrix() = default;  // 0 x 0
  // `values` laid out row by row: value number i * cols + j goes to (i, j). host::ValueError
  // when there are not exactly rows x cols values (a scoring function that gave more or fewer
  // numbers than calls).
  ValueMatrix(size_t rows, size_t cols, std::vector<double> values);

  size_t rows() const { return rows_; }
  size_t cols() const { return cols_; }
  std::pair<size_t, size_t> shape() const { return {rows_, cols_}; }
  // host::IndexError when (i, j) lies outside the matrix.
  double at(size_t i, size_t j) const;
  double operator()(size_t i, size_t j) const { return values_[i * cols_ + j]; }
  // Column j top to bottom (one score per context piece); host::IndexError when out of range.
  std::vector<double> column(size_t j) const;
  const std::vector<double>& values() const { return values_; }
  // The largest entry of every column. host::ValueError for a matrix without rows, since a
  // column of no scores has no maximum. A NaN entry makes its column's maximum NaN.
  std::vector<double> column_maxima() const;

  friend bool operator==(const ValueMatrix&, const ValueMatrix&) = default;

 private:
  size_t rows_ = 0;
  size_t cols_ = 0;
  std::vector<double> values_;
};

// What one (context, response) pair was broken into: the premise pieces of the context (the
// matrix rows) and the sentences of the response (the columns), in that order.
struct PieceSplit {
  std::vector<std::string> context_pieces;
  std::vector<std::string> response_sentences;
  friend bool operator==(const PieceSplit&, const PieceSplit&) = default;
};

// A batch of (context, response) pairs, context first.
using Batch = std::vector<std::pair<std::string, std::string>>;

// Pairs stated before any is scored, each with the row (the record of a host's table) that
// stated it, scored with one call of a scorer. The pairs are kept as stated: a repeated pair
// is asked for again (a scorer that keeps scores, such as a model's cache, answers it once).
class LLM_METRICS_EXPORT PairBatch {
 public:
  // The position of the pair's score in score()'s result.
  size_t add(std::string premise, std::string hypothesis, size_t row = 0);
  size_t size() const { return pairs_.size(); }
  bool empty() const { return pairs_.empty(); }
  std::span<const models::Pair> pairs() const { return pairs_; }
  // rows()[k]: the row that stated pair k.
  const std::vector<size_t>& rows() const { return rows_; }
  // The scores of every pair from `scorer` (none asked for an empty batch). host::ValueError
  // when it gives another number of scores than pairs.
  std::vector<double> score(const models::PairScorer& scorer) const;

 private:
  std::vector<models::Pair> pairs_;
  std::vector<size_t> rows_;
};

// The pairs of a value matrix, stated in a PairBatch: the matrix's pieces and sentences, and
// where in that batch its rows x cols pairs begin (pieces outer, sentences inner).
struct PiecePlan {
  PieceSplit split;
  size_t first = 0;
};

// The SummaC-style result of a batch, one entry per pair in batch order in each sequence:
// value_matrices[k] has context_response[k].context_pieces.size() rows and
// context_response[k].response_sentences.size() columns; scores[k] is the pooled score.
struct SummacResult {
  std::vector<ValueMatrix> value_matrices;
  std::vector<PieceSplit> context_response;
  std::vector<double> scores;
};

// generate_score's SummaC-style result: the matrices and splits of every pair, and one number,
// the final score of the first pair.
struct ScoredPairs {
  std::vector<ValueMatrix> value_matrices;
  std::vector<PieceSplit> context_response;
  double score = 0.0;
};

// generate_score returns the direct scores (one per pair, in batch order) when summac_style is
// off, and ScoredPairs when it is on; never both.
using GenerateResult = std::variant<std::vector<double>, ScoredPairs>;

struct BreakOptions {
  int n_gram = 1;  // sentences per piece; must be at least 1
  int n_skip = 1;  // window step; must be at least 1 unless all_possible is set
  // Every ordered selection of n_gram distinct sentences (permutations, lexicographic by
  // position) instead of a sliding window; n_skip is then not used.
  bool all_possible = false;
};

struct SummacOptions {
  // "avg" (exactly) pools the column maxima by their mean; any other text by their minimum.
  std::string pool_mode = "avg";
  // Off: only SummacResult::scores is filled; the matrices and splits are left empty.
  bool return_matrix = false;
  int n_gram = 2;
  int n_skip = 2;
  bool all_possible = false;
};

struct GenerateOptions {
  bool summac_style = false;
  int n_gram = 2;
  int n_skip = 2;
  bool all_possible = false;
  // When the first pair's SummaC score s lies strictly inside
  // (direct_compare_threshold, 1 - direct_compare_threshold), the whole-text (direct) score is
  // computed as well and the higher of the two is returned.
  bool compare_with_direct_score = true;
  double direct_compare_threshold = 0.3;
  // Put questions[k] and one space in front of responses[k] when that response is a single
  // fact (see is_single_fact_repsonse).
  bool add_question_if_not_sentence = false;
  std::optional<std::vector<std::string>> questions = std::nullopt;  // one per response
};

struct AutoNgramOptions {
  bool summac_style = false;  // must be set
  std::vector<int> n_gram_list = {2, 3, 4, 5, 6};
  int n_skip = 2;
  bool all_possible = false;
};

// The part-of-speech pipeline used by the single-fact check, looked up by model name. The
// default is text::load_pipeline; tests and hosts may put another in place (for instance one
// that fails, to see the detector's failure message).
using PipelineLoader = std::function<std::shared_ptr<const text::Pipeline>(std::string_view)>;
LLM_METRICS_EXPORT void set_pipeline_loader(PipelineLoader loader);  // empty: the default
LLM_METRICS_EXPORT PipelineLoader pipeline_loader();

// generate_score between its steps (see Corvisk::begin_generate): what it has stated, and
// what it needs to finish.
class GenerateStep {
 private:
  friend class Corvisk;
  bool summac_style = false;
  bool compare_with_direct_score = true;
  double direct_compare_threshold = 0.3;
  Batch batch;                   // (context, response) after prefixing
  std::vector<PiecePlan> plans;  // summac_style: one per pair of `batch`
  size_t first_direct = 0;       // otherwise: where the direct pairs begin
  std::vector<double> scores;    // summac_style: the pooled scores, by continue_generate
  std::vector<ValueMatrix> matrices;
  std::optional<size_t> direct;  // the direct comparison's pair in the second batch
};

class LLM_METRICS_EXPORT Corvisk {
 public:
  struct Options {
    int max_seq_length = 512;
    text::Language language{};  // English unless given (e.g. text::parse_language("de"))
  };
  // Stores the values unchecked; the scoring function is not called here. A scoring function
  // of the host interface is asked pair by pair with each pair's text.
  explicit Corvisk(models::ScoringFunction scoring_fn, int max_seq_length = 512);
  Corvisk(models::ScoringFunction scoring_fn, const Options& options);
  // Scores with `scorer`, the pairs given as they are, in batches.
  Corvisk(models::PairScorer scorer, const Options& options);

  // The pieces of `context`: its sentences (Punkt splitter of the detector's language) regrouped by a window of
  // n_gram sentences moving n_skip sentences at a time (short trailing windows included), or
  // with all_possible by every permutation of n_gram sentence positions. Sentences in a piece
  // are joined by one space. No sentences, no pieces. host::ValueError when n_gram < 1, or
  // when n_skip < 1 in window mode (even for an empty context).
  std::vector<std::string> break_context(std::string_view context,
                                         const BreakOptions& options = {}) const;
  // The pieces of a context given as its passages (a list cell's texts), in order: each
  // passage is split into sentences on its own, so that a sentence never runs from one
  // passage into the next (evidence lines, headings and menus often lack end punctuation,
  // and Punkt does not break at a line end); the windows then run over all the sentences,
  // across passage ends, as break_context's over one text. Same errors as break_context.
  std::vector<std::string> break_passages(const std::vector<std::string>& passages,
                                          const BreakOptions& options = {}) const;

  // SummaC-style scoring of every pair of the batch: contexts broken with the options'
  // n-gram settings, responses into their sentences, one scoring call per (piece, sentence)
  // pair (pieces outer), the column maxima pooled by mean ("avg") or minimum. host::ValueError
  // when a context yields no piece (no maximum exists) and, with minimum pooling, when a
  // response has no sentence; with "avg" such a response scores NaN. A failure ends the whole
  // call.
  SummacResult compute_summac_score(const Batch& raw_batch,
                                    const SummacOptions& options = {}) const;

  // True when every token of `input_text` is tagged PROPN or ADP ("Paris", "in New York");
  // a text without tokens is a single fact. Tagged by the pipeline of the detector's
  // language. When the pipeline cannot be obtained: host::GeneralError with
  // kPipelineMissingMessage (for English; for another language the same message naming its
  // pipeline, see pipeline_missing_message) and the loading failure as its cause. Failures
  // while tagging propagate unchanged.
  bool is_single_fact_repsonse(std::string_view input_text) const;
  static constexpr std::string_view kPipelineMissingMessage =
      "spacy model is not found. Please install it using 'python -m spacy download "
      "en_core_web_sm'";
  static std::string pipeline_missing_message(text::Language language);

  // One scoring call per pair on the pair text of the whole context and the whole response.
  std::vector<double> compute_direct_scores(const Batch& raw_batch) const;

  // The detector's entry point. First the part-of-speech pipeline is obtained for every
  // response (always, prefixing or not: a missing one fails the call with
  // is_single_fact_repsonse's error) and, when prefixing is on, a response that
  // is_single_fact_repsonse finds a single fact is replaced in `responses` itself by
  // "<question> <response>". Contexts and responses are then paired by
  // position up to the shorter sequence. Without summac_style: the direct scores. With it:
  // compute_summac_score ("avg", matrices kept), then the threshold comparison on the first
  // pair. Errors: host::TypeError when a prefix is due and no questions were given,
  // host::IndexError when the question for that response is missing or, with summac_style,
  // when the batch is empty; host::ValueError when the comparison is due and the batch holds
  // more than one pair. Prefixes already written stay written when a later step fails.
  GenerateResult generate_score(const std::vector<std::string>& contexts,
                                std::vector<std::string>& responses,
                                const GenerateOptions& options = {}) const;

  // Tries every n-gram size of the list, in order, with SummaC-style scoring ("avg", no
  // direct comparison) and returns the result of the size whose first pair scored highest;
  // ties keep the earlier size, and only scores above 0 count, so the result is absent when
  // no size scored above 0 or the list is empty. host::AssertionError "SummaC needs to be true
  // for auto ngram" without summac_style; host::IndexError for an empty batch.
  std::optional<SummacResult> generate_score_auto_ngram(
      const std::vector<std::string>& contexts, const std::vector<std::string>& responses,
      const AutoNgramOptions& options = {}) const;

  // The M x N scoring of compute_summac_score on pieces already made: one batch of every
  // (premise, hypothesis) pair, premises outer, in order.
  ValueMatrix score_pieces(const std::vector<std::string>& premises,
                           const std::vector<std::string>& hypotheses) const;

  // ---- generate_score in steps, for a host scoring many calls in shared batches ----
  //
  //   PairBatch first;
  //   GenerateStep step = detector.begin_generate(contexts, responses, options, first);
  //   const std::vector<double> scores = first.score(scorer);   // with other calls' pairs
  //   PairBatch second;
  //   detector.continue_generate(step, scores, second);
  //   GenerateResult r = detector.finish_generate(std::move(step), second.score(scorer));
  //
  // generate_score(contexts, responses, options) is exactly these steps with the detector's
  // own scorer; each step throws what generate_score throws at that point.

  // The single-fact checks and prefixes, the pieces and sentences; every pair they make is
  // stated in `batch` (with `row`). Without summac_style the direct pairs are stated.
  GenerateStep begin_generate(const std::vector<std::string>& contexts,
                              std::vector<std::string>& responses, const GenerateOptions& options,
                              PairBatch& batch, size_t row = 0) const;
  // With the scores of begin_generate's batch: the value matrices and their pooled scores,
  // and the direct comparison, when due, stated in `direct` (with `row`).
  void continue_generate(GenerateStep& step, const std::vector<double>& scores, PairBatch& direct,
                         size_t row = 0) const;
  // With the scores of continue_generate's batch: generate_score's result.
  GenerateResult finish_generate(GenerateStep&& step, const std::vector<double>& direct_scores) const;

  // The pairs of pieces x sentences stated in `batch`; matrix_of reads their scores back.
  static PiecePlan plan_pieces(std::vector<std::string> pieces, std::vector<std::string> sentences,
                               PairBatch& batch, size_t row = 0);
  static ValueMatrix matrix_of(const PiecePlan& plan, const std::vector<double>& scores);

  // The scoring function of the host interface this detector scores with (for a detector
  // made with a PairScorer: one that reads its pair text back and asks the scorer).
  const models::ScoringFunction& scoring_fn() const { return scoring_fn_; }
  const models::PairScorer& scorer() const { return scorer_; }
  int max_seq_length() const { return max_seq_length_; }  // kept for hosts; unused here
  text::Language language() const { return language_; }

 private:
  // The part-of-speech pipeline of the detector's language (is_single_fact_repsonse's
  // errors when it cannot be obtained).
  std::shared_ptr<const text::Pipeline> tagging_pipeline() const;
  static void check_break_options(const BreakOptions& options);
  // The pieces of sentences in order: break_context's windows or permutations.
  static std::vector<std::string> pieces_of(const std::vector<std::string>& sents,
                                            const BreakOptions& options);

  models::ScoringFunction scoring_fn_;
  models::PairScorer scorer_;
  int max_seq_length_;
  text::Language language_{};
};

// Helpers shared with the metric.
// Pairs contexts[k] with responses[k], stopping at the end of the shorter sequence.
LLM_METRICS_EXPORT Batch make_batch(const std::vector<std::string>& contexts,
                                    const std::vector<std::string>& responses);
// Arithmetic mean; NaN for an empty sequence.
LLM_METRICS_EXPORT double mean(const std::vector<double>& values);

}  // namespace metrics::faithfulness
