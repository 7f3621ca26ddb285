/*
 * Scores whole responses against whole contexts in three stages: begin or begin_passages breaks
 * the texts and states their pairs in a PairBatch, a scorer rates the batch, and finish turns the
 * scores into matrices and one mean per pair. generate_score runs the stages in a row for a single
 * call. The plans tie the stages together, so finish must get the scores of the same batch that
 * the plans were made with. Questions are put in front of responses before any breaking.
 */
#include "faithfulness/faithfulness_hf_detector.hpp"

#include <limits>

namespace metrics::faithfulness {

FaithfulnessHFDetector::FaithfulnessHFDetector(models::ScoringFunction scoring_fn)
    : detector_(std::move(scoring_fn)) {}

FaithfulnessHFDetector::FaithfulnessHFDetector(models::ScoringFunction scoring_fn,
                                               const Corvisk::Options& options)
    : detector_(std::move(scoring_fn), options) {}

FaithfulnessHFDetector::FaithfulnessHFDetector(models::PairScorer scorer,
                                               const Corvisk::Options& options)
    : detector_(std::move(scorer), options) {}

std::vector<std::string> FaithfulnessHFDetector::prefixed(const std::vector<std::string>& responses,
                                                         const HFGenerateOptions& options) const {
  std::vector<std::string> out = responses;
  if (options.questions) {
    const std::vector<std::string>& questions = *options.questions;
    // Stops at the shorter list, so responses beyond the last question stay as they are. Without
    // questions the single-fact test is not run at all.
    for (size_t k = 0; k < out.size() && k < questions.size(); ++k)
      if (detector_.is_single_fact_repsonse(out[k])) out[k] = questions[k] + " " + out[k];
  }
  return out;
}

PiecePlan FaithfulnessHFDetector::begin_passages(const std::vector<std::string>& passages,
                                                 const std::string& response,
                                                 const HFGenerateOptions& options,
                                                 PairBatch& batch, size_t row) const {
  // One response goes in and one comes out, so front() exists; of the questions, the first alone
  // can apply.
  const std::string claim = prefixed({response}, options).front();
  if (!options.summac_style) {
    std::string context;
    // No space is added while the context is still empty: {"", "a", "b"} gives "a b".
    for (const std::string& p : passages) context += (context.empty() ? "" : " ") + p;
    return Corvisk::plan_pieces({std::move(context)}, {claim}, batch, row);
  }
  return Corvisk::plan_pieces(
      detector_.break_passages(passages, {.n_gram = options.n_gram, .n_skip = options.n_skip}),
      detector_.break_context(claim), batch, row);
}

std::vector<PiecePlan> FaithfulnessHFDetector::begin(const std::vector<std::string>& contexts,
                                                     const std::vector<std::string>& responses,
                                                     const HFGenerateOptions& options,
                                                     PairBatch& batch, size_t row) const {
  const std::vector<std::string> claims = prefixed(responses, options);

  std::vector<PiecePlan> plans;
  for (const auto& [context, response] : make_batch(contexts, claims)) {
    std::vector<std::string> pieces, sentences;
    // The claims already carry their questions here, so a question is split into sentences
    // together with its response.
    if (options.summac_style) {
      pieces = detector_.break_context(context, {.n_gram = options.n_gram, .n_skip = options.n_skip});
      sentences = detector_.break_context(response);
    } else {
      pieces = {context};
      sentences = {response};
    }
    plans.push_back(Corvisk::plan_pieces(std::move(pieces), std::move(sentences), batch, row));
  }
  return plans;
}

SummacResult FaithfulnessHFDetector::finish(std::vector<PiecePlan>&& plans,
                                            const std::vector<double>& scores) const {
  SummacResult result;
  for (PiecePlan& plan : plans) {
    ValueMatrix matrix = Corvisk::matrix_of(plan, scores);
    double score;
    // Columns are tested before rows, so a pair with neither pieces nor sentences scores NaN and
    // not 0.0. Column maxima of 0.9 and 0.5 give 0.7.
    if (matrix.cols() == 0)
      score = std::numeric_limits<double>::quiet_NaN();
    else if (matrix.rows() == 0)
      score = 0.0;
    else
      score = mean(matrix.column_maxima());
    result.value_matrices.push_back(std::move(matrix));
    // The plan gives up its split only now, after matrix_of has read the plan.
    result.context_response.push_back(std::move(plan.split));
    result.scores.push_back(score);
  }
  return result;
}

SummacResult FaithfulnessHFDetector::generate_score(const std::vector<std::string>& contexts,
                                                    const std::vector<std::string>& responses,
                                                    const HFGenerateOptions& options) const {
  PairBatch batch;
  // `begin` has to fill the batch before it is scored on the next line; the plans then find their
  // scores in the result.
  std::vector<PiecePlan> plans = begin(contexts, responses, options, batch);
  return finish(std::move(plans), batch.score(detector_.scorer()));
}

}  // namespace metrics::faithfulness
