// FaithfulnessHFDetector: the alternative detector that Veltrane's record scoring calls once
// per record. It scores the whole record at once, SummaC-style, with Corvisk's own breaking
// and scoring loop, and returns the matrices with the pieces, so that the metric can give
// every response sentence a score and trace its best pieces back to the context columns.
//
//   metrics::faithfulness::FaithfulnessHFDetector detector(models::FaithfulnessHFModel::score);
//   auto r = detector.generate_score({full_context}, {response},
//                                    {.summac_style = true, .n_gram = 2, .n_skip = 1,
//                                     .questions = std::vector<std::string>{question}});
//   // r.value_matrices[0], r.context_response[0], r.scores[0]
//
// How it differs from Corvisk.generate_score, by design:
// - The score of a pair is the mean of the column maxima; no direct-score comparison.
// - A question is put in front of its response ("<question> <response>") only when the
//   response is a single fact; the caller's responses are not changed (it works on a copy).
//   The part-of-speech pipeline is needed only for responses that have a question.
// - A context without pieces (empty, white space only) supports nothing: its matrix has no
//   rows and its score is 0.0, instead of an error. A response without sentences has no
//   columns and scores NaN, the mean of nothing.
// - Without summac_style the whole context and the whole response form the only piece and
//   the only sentence: a 1 x 1 matrix holding the direct score.
// Same thread-safety as Corvisk.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "faithfulness/corvisk.hpp"

namespace metrics::faithfulness {

struct HFGenerateOptions {
  bool summac_style = true;
  int n_gram = 2;
  int n_skip = 2;
  std::optional<std::vector<std::string>> questions = std::nullopt;  // one per response
};

class LLM_METRICS_EXPORT FaithfulnessHFDetector {
 public:
  explicit FaithfulnessHFDetector(models::ScoringFunction scoring_fn);
  // Breaks and tags with the language of `options` (see Corvisk).
  FaithfulnessHFDetector(models::ScoringFunction scoring_fn, const Corvisk::Options& options);
  FaithfulnessHFDetector(models::PairScorer scorer, const Corvisk::Options& options);

  // generate_score in two steps, for a host scoring many calls in one batch: begin states
  // every pair in `batch` (with `row`), finish reads their scores back.
  //   PairBatch batch;
  //   auto plans = detector.begin(contexts, responses, options, batch);
  //   SummacResult r = detector.finish(std::move(plans), batch.score(scorer));
  std::vector<PiecePlan> begin(const std::vector<std::string>& contexts,
                               const std::vector<std::string>& responses,
                               const HFGenerateOptions& options, PairBatch& batch,
                               size_t row = 0) const;
  // begin for one context given as its passages (Corvisk::break_passages: a sentence never
  // runs from one passage into the next) and one response.
  PiecePlan begin_passages(const std::vector<std::string>& passages, const std::string& response,
                           const HFGenerateOptions& options, PairBatch& batch,
                           size_t row = 0) const;
  SummacResult finish(std::vector<PiecePlan>&& plans, const std::vector<double>& scores) const;

  // One entry per (context, response) pair, paired by position up to the shorter sequence:
  // value_matrices[k] (pieces x response sentences), context_response[k], scores[k].
  // Failures of breaking, tagging and scoring propagate unchanged.
  SummacResult generate_score(const std::vector<std::string>& contexts,
                              const std::vector<std::string>& responses,
                              const HFGenerateOptions& options = {}) const;

  const Corvisk& detector() const { return detector_; }
  const models::ScoringFunction& scoring_fn() const { return detector_.scoring_fn(); }

 private:
  // The responses with a single-fact one put after its question.
  std::vector<std::string> prefixed(const std::vector<std::string>& responses,
                                    const HFGenerateOptions& options) const;

  Corvisk detector_;
};

}  // namespace metrics::faithfulness
