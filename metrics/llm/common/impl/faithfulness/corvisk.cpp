/*
 * Scores how far responses are supported by their contexts: both are cut into pieces, and each
 * pair of context piece and response sentence goes to a scorer. Pairs from many inputs are
 * gathered in one PairBatch and scored in one call, then cut back into one matrix per input
 * through the offset kept in its PiecePlan. The best score of each response sentence is pooled by
 * mean or minimum. The generate path is split into begin, continue and finish, so several rows can
 * share a batch, with a second batch for direct comparisons. The pipeline loader is shared by the
 * whole process and guarded by a mutex.
 */
#include "faithfulness/corvisk.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <numeric>

#include "host/value.hpp"
#include "models/pair.hpp"
#include "text/pos.hpp"
#include "text/sentences.hpp"

namespace metrics::faithfulness {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string join(const std::vector<std::string>& sents, const std::vector<size_t>& positions) {
  std::string out;
  for (size_t p = 0; p < positions.size(); ++p) {
    if (p != 0) out += ' ';
    out += sents[positions[p]];
  }
  return out;
}

// Every ordered selection of `r` distinct positions out of `n`, lexicographic by position
// sequence, as itertools.permutations yields them.
void permutations(const std::vector<std::string>& sents, size_t r, std::vector<size_t>& chosen,
                  std::vector<bool>& used, std::vector<std::string>& out) {
  // Reached once for each complete selection. Three sentences with r 2 give 0 1, 0 2, 1 0, 1 2, 2
  // 0 and 2 1. The number grows fast: 10 sentences with r 3 already give 720 pieces.
  if (chosen.size() == r) {
    out.push_back(join(sents, chosen));
    return;
  }
  for (size_t i = 0; i < sents.size(); ++i) {
    if (used[i]) continue;
    used[i] = true;
    chosen.push_back(i);
    permutations(sents, r, chosen, used, out);
    // Undoes the choice, so that the same two buffers serve the whole search and the next i starts
    // from the state this one found.
    chosen.pop_back();
    used[i] = false;
  }
}

// Needs a count of at least 1, because the first element is read unconditionally; column_maxima
// makes sure of that.
double max_of(const std::vector<double>& v, size_t begin, size_t stride, size_t count) {
  double best = v[begin];
  for (size_t k = 1; k < count; ++k) {
    const double x = v[begin + k * stride];
    // A NaN compares false with everything, so it needs its own test to win. Once it has, the loop
    // stops and the maximum is NaN.
    if (std::isnan(x) || x > best) best = x;
    if (std::isnan(best)) break;
  }
  return best;
}

// A local static is built on first use, so the loader can be set even while other files' statics
// are being initialized.
std::mutex& loader_mutex() {
  static std::mutex mu;
  return mu;
}

PipelineLoader& loader_slot() {
  static PipelineLoader loader;
  return loader;
}

}  // namespace

ValueMatrix::ValueMatrix(size_t rows, size_t cols, std::vector<double> values)
    : rows_(rows), cols_(cols), values_(std::move(values)) {
  // Zero rows with no values pass this check; such a matrix fails only when its column maxima are
  // asked for.
  if (values_.size() != rows_ * cols_)
    throw host::ValueError("cannot lay out " + std::to_string(values_.size()) +
                           " scores as a value matrix of " + std::to_string(rows_) + " x " +
                           std::to_string(cols_) + " (one score per scoring call expected)");
}

double ValueMatrix::at(size_t i, size_t j) const {
  if (i >= rows_ || j >= cols_)
    throw host::IndexError("value matrix index (" + std::to_string(i) + ", " + std::to_string(j) +
                           ") is out of range for shape (" + std::to_string(rows_) + ", " +
                           std::to_string(cols_) + ")");
  return (*this)(i, j);
}

std::vector<double> ValueMatrix::column(size_t j) const {
  if (j >= cols_)
    throw host::IndexError("value matrix column " + std::to_string(j) +
                           " is out of range for " + std::to_string(cols_) + " columns");
  std::vector<double> out(rows_);
  for (size_t i = 0; i < rows_; ++i) out[i] = (*this)(i, j);
  return out;
}

std::vector<double> ValueMatrix::column_maxima() const {
  // Zero rows leave no value to start a maximum from. Zero columns are allowed and give an empty
  // vector, which the pooling step deals with.
  if (rows_ == 0)
    throw host::ValueError("no context piece to score against: the maximum of a column of a " +
                           std::to_string(rows_) + " x " + std::to_string(cols_) +
                           " value matrix does not exist");
  std::vector<double> out(cols_);
  // Values lie row after row, so column j starts at offset j and advances by the number of
  // columns: in a 2 x 3 matrix, column 1 reads offsets 1 and 4.
  for (size_t j = 0; j < cols_; ++j) out[j] = max_of(values_, j, cols_, rows_);
  return out;
}

// Setting an empty loader brings back the default, since pipeline_loader tests for emptiness.
void set_pipeline_loader(PipelineLoader loader) {
  std::lock_guard lock(loader_mutex());
  loader_slot() = std::move(loader);
}

PipelineLoader pipeline_loader() {
  std::lock_guard lock(loader_mutex());
  // Returned by value, so the caller runs the loader, which may be slow, after the lock is
  // released.
  if (loader_slot()) return loader_slot();
  return [](std::string_view name) { return text::load_pipeline(name); };
}

Batch make_batch(const std::vector<std::string>& contexts,
                 const std::vector<std::string>& responses) {
  Batch batch;
  // The longer list is cut without an error: 3 contexts and 2 responses give 2 pairs.
  const size_t n = std::min(contexts.size(), responses.size());
  batch.reserve(n);
  for (size_t k = 0; k < n; ++k) batch.emplace_back(contexts[k], responses[k]);
  return batch;
}

double mean(const std::vector<double>& values) {
  // A response without sentences therefore scores NaN under mean pooling, and later comparisons
  // with it are false.
  if (values.empty()) return kNaN;
  return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

// The returned index is also the position of this pair's score in the result of score(). The row
// is stored alongside under the same index.
size_t PairBatch::add(std::string premise, std::string hypothesis, size_t row) {
  pairs_.push_back({std::move(premise), std::move(hypothesis)});
  rows_.push_back(row);
  return pairs_.size() - 1;
}

std::vector<double> PairBatch::score(const models::PairScorer& scorer) const {
  // The scorer is not called for an empty batch, which is the usual case when no direct comparison
  // is needed.
  if (pairs_.empty()) return {};
  std::vector<double> scores = scorer(pairs_);
  // matrix_of cuts ranges out of this vector without checking bounds, so a wrong count has to be
  // stopped here.
  if (scores.size() != pairs_.size())
    throw host::ValueError("the scorer gave " + std::to_string(scores.size()) + " scores for " +
                           std::to_string(pairs_.size()) + " pairs; one per pair expected");
  return scores;
}

Corvisk::Corvisk(models::ScoringFunction scoring_fn, int max_seq_length)
    : Corvisk(std::move(scoring_fn), Options{.max_seq_length = max_seq_length}) {}

Corvisk::Corvisk(models::ScoringFunction scoring_fn, const Options& options)
    : scoring_fn_(std::move(scoring_fn)),
      scorer_(models::pair_scorer(scoring_fn_)),
      max_seq_length_(options.max_seq_length),
      language_(options.language) {}

Corvisk::Corvisk(models::PairScorer scorer, const Options& options)
    : scorer_(std::move(scorer)), max_seq_length_(options.max_seq_length), language_(options.language) {
  // Offers the pair scorer as a function of one text by parsing the text into a pair and scoring a
  // batch of one. The lambda holds its own copy of the scorer, so it does not depend on this
  // object's address.
  scoring_fn_ = [scorer = scorer_](std::string_view pair_text) {
    const models::Pair pair = models::parse_pair_text(pair_text);
    return scorer(std::span<const models::Pair>(&pair, 1)).at(0);
  };
}

std::string Corvisk::pipeline_missing_message(text::Language language) {
  if (language == text::Language::english) return std::string(kPipelineMissingMessage);
  const std::string_view name = text::language_info(language).pipeline;
  // Without a pipeline name there is nothing to install, so the message gives no command.
  if (name.empty()) {
    return "no part-of-speech pipeline for " + std::string(text::language_info(language).name) +
           "; the single-fact check needs one";
  }
  return "spacy model is not found. Please install it using 'python -m spacy download " +
         std::string(name) + "'";
}

std::vector<std::string> Corvisk::break_context(std::string_view context,
                                                const BreakOptions& options) const {
  check_break_options(options);
  return pieces_of(text::sent_tokenize(context, language_), options);
}

std::vector<std::string> Corvisk::break_passages(const std::vector<std::string>& passages,
                                                 const BreakOptions& options) const {
  // Each passage is split on its own, so no sentence runs across two passages. The sentences then
  // form one list, so a window may join the end of one passage to the start of the next.
  check_break_options(options);
  std::vector<std::string> sents;
  for (const std::string& passage : passages)
    for (std::string& s : text::sent_tokenize(passage, language_)) sents.push_back(std::move(s));
  return pieces_of(sents, options);
}

// Has to run before pieces_of, whose casts to size_t would turn a negative number into a huge one.
// The skip is not checked for all_possible, which does not use it.
void Corvisk::check_break_options(const BreakOptions& options) {
  if (options.n_gram < 1)
    throw host::ValueError("n_gram must be at least 1, got " + std::to_string(options.n_gram));
  // A window that does not advance never ends, so the skip is checked before splitting.
  if (!options.all_possible && options.n_skip < 1)
    throw host::ValueError("n_skip must be at least 1, got " + std::to_string(options.n_skip));
}

std::vector<std::string> Corvisk::pieces_of(const std::vector<std::string>& sents,
                                            const BreakOptions& options) {
  const size_t len_nums = sents.size();
  const auto n_gram = static_cast<size_t>(options.n_gram);
  std::vector<std::string> pieces;

  if (options.all_possible) {
    // Too few sentences give no piece at all here, whereas the sliding window below would still
    // give shorter ones. With no context piece, column_maxima later throws.
    if (n_gram > len_nums) return pieces;
    std::vector<size_t> chosen;
    std::vector<bool> used(len_nums, false);
    permutations(sents, n_gram, chosen, used, pieces);
    return pieces;
  }

  const auto n_skip = static_cast<size_t>(options.n_skip);
  std::vector<size_t> window;
  // Five sentences with n_gram 2 and n_skip 2 give the pieces 0 1, 2 3 and 4. Windows at the end
  // are cut short, not dropped, and a skip larger than n_gram leaves out the sentences in between.
  for (size_t k = 0; k < len_nums; k += n_skip) {
    window.clear();
    for (size_t p = k; p < std::min(k + n_gram, len_nums); ++p) window.push_back(p);
    pieces.push_back(join(sents, window));
  }
  return pieces;
}

PiecePlan Corvisk::plan_pieces(std::vector<std::string> pieces, std::vector<std::string> sentences,
                               PairBatch& batch, size_t row) {
  // The batch size is read before any pair is added, so it marks where this plan's scores begin.
  // With 10 pairs already present, 2 pieces and 3 sentences, piece 1 with sentence 2 lands at 10 +
  // 1 * 3 + 2 = 15.
  PiecePlan plan{{std::move(pieces), std::move(sentences)}, batch.size()};
  for (const std::string& premise : plan.split.context_pieces)
    for (const std::string& hypothesis : plan.split.response_sentences) batch.add(premise, hypothesis, row);
  return plan;
}

// The scores have to come from the batch the plan was made with. The plan traced in plan_pieces
// takes positions 10 to 15, in the row order that ValueMatrix expects.
ValueMatrix Corvisk::matrix_of(const PiecePlan& plan, const std::vector<double>& scores) {
  const size_t rows = plan.split.context_pieces.size(), cols = plan.split.response_sentences.size();
  const auto begin = scores.begin() + static_cast<std::ptrdiff_t>(plan.first);
  return ValueMatrix(rows, cols, std::vector<double>(begin, begin + static_cast<std::ptrdiff_t>(rows * cols)));
}

ValueMatrix Corvisk::score_pieces(const std::vector<std::string>& premises,
                                  const std::vector<std::string>& hypotheses) const {
  PairBatch batch;
  const PiecePlan plan = plan_pieces(premises, hypotheses, batch);
  return matrix_of(plan, batch.score(scorer_));
}

namespace {

// The mean ("avg") or minimum of a value matrix's column maxima.
double pooled(const ValueMatrix& value_matrix, const std::string& pool_mode) {
  // Each maximum is the best support one response sentence finds among the context pieces. Rows
  // (0.9, 0.2) and (0.1, 0.6) give 0.9 and 0.6, so "avg" returns 0.75 and any other mode returns
  // the minimum, 0.6.
  const std::vector<double> generated_rewards = value_matrix.column_maxima();
  if (pool_mode == "avg") return mean(generated_rewards);
  if (generated_rewards.empty())
    throw host::ValueError(
        "the response has no sentence, so minimum pooling has no column maximum to take");
  double response_factuality = generated_rewards[0];
  // A NaN replaces the minimum and then stays, as no later value compares less than it.
  for (double x : generated_rewards)
    if (std::isnan(x) || x < response_factuality) response_factuality = x;
  return response_factuality;
}

}  // namespace

SummacResult Corvisk::compute_summac_score(const Batch& raw_batch,
                                           const SummacOptions& options) const {
  const BreakOptions context_options{
      .n_gram = options.n_gram, .n_skip = options.n_skip, .all_possible = options.all_possible};
  PairBatch batch;
  std::vector<PiecePlan> plans;
  plans.reserve(raw_batch.size());
  for (const auto& [context, response] : raw_batch)
    plans.push_back(plan_pieces(break_context(context, context_options), break_context(response), batch));
  const std::vector<double> scores = batch.score(scorer_);

  SummacResult result;
  for (PiecePlan& plan : plans) {
    ValueMatrix value_matrix = matrix_of(plan, scores);
    // Pooled before the matrix is moved into the result. Without return_matrix only the scores are
    // kept.
    result.scores.push_back(pooled(value_matrix, options.pool_mode));
    if (options.return_matrix) {
      result.value_matrices.push_back(std::move(value_matrix));
      result.context_response.push_back(std::move(plan.split));
    }
  }
  return result;
}

bool Corvisk::is_single_fact_repsonse(std::string_view input_text) const {
  return text::is_single_fact(tagging_pipeline()->tag(input_text));
}

std::shared_ptr<const text::Pipeline> Corvisk::tagging_pipeline() const {
  std::shared_ptr<const text::Pipeline> nlp;
  try {
    const std::string name(text::language_info(language_).pipeline);
    if (name.empty()) throw host::ImportError(pipeline_missing_message(language_));
    nlp = pipeline_loader()(name);
    if (!nlp) throw host::ImportError("the pipeline '" + name + "' could not be loaded");
  } catch (...) {
    // Also catches the two errors thrown above, so a caller sees one kind of error whatever went
    // wrong, with the original attached as its cause.
    throw host::GeneralError(pipeline_missing_message(language_), std::current_exception());
  }
  return nlp;
}

std::vector<double> Corvisk::compute_direct_scores(const Batch& raw_batch) const {
  PairBatch batch;
  // Whole texts are paired without splitting, so there is one score per input, in input order.
  for (const auto& [context, response] : raw_batch) batch.add(context, response);
  return batch.score(scorer_);
}

GenerateStep Corvisk::begin_generate(const std::vector<std::string>& contexts,
                                     std::vector<std::string>& responses,
                                     const GenerateOptions& options, PairBatch& batch,
                                     size_t row) const {
  // Responses are changed in place, so the caller sees the added questions. If a later response
  // throws, the earlier ones keep theirs.
  for (size_t k = 0; k < responses.size(); ++k) {
    // The pipeline is obtained for every response, prefixing or not (a missing one fails the
    // call either way); a response is tagged only when its answer can change it.
    if (!options.add_question_if_not_sentence) {
      (void)tagging_pipeline();
      continue;
    }
    if (!is_single_fact_repsonse(responses[k])) continue;
    if (!options.questions)
      throw host::TypeError("response " + std::to_string(k) +
                            " is a single fact and needs its question, but no questions were "
                            "given");
    // Checked only for a response that needs its question, so the list may be shorter when the
    // responses past its end are not single facts.
    if (k >= options.questions->size())
      throw host::IndexError("response " + std::to_string(k) +
                             " is a single fact and needs its question, but only " +
                             std::to_string(options.questions->size()) + " questions were given");
    // "Which city?" and "Paris" become "Which city? Paris".
    responses[k] = (*options.questions)[k] + " " + responses[k];
  }

  GenerateStep step;
  step.summac_style = options.summac_style;
  step.compare_with_direct_score = options.compare_with_direct_score;
  step.direct_compare_threshold = options.direct_compare_threshold;
  // Built after the loop so that it holds the prefixed responses.
  step.batch = make_batch(contexts, responses);
  if (!options.summac_style) {
    // The batch may already hold pairs of other rows, so this step's start is remembered for
    // continue_generate.
    step.first_direct = batch.size();
    for (const auto& [context, response] : step.batch) batch.add(context, response, row);
    return step;
  }
  const BreakOptions context_options{
      .n_gram = options.n_gram, .n_skip = options.n_skip, .all_possible = options.all_possible};
  step.plans.reserve(step.batch.size());
  for (const auto& [context, response] : step.batch)
    step.plans.push_back(
        plan_pieces(break_context(context, context_options), break_context(response), batch, row));
  return step;
}

void Corvisk::continue_generate(GenerateStep& step, const std::vector<double>& scores,
                                PairBatch& direct, size_t row) const {
  if (!step.summac_style) {
    step.scores.assign(scores.begin() + static_cast<std::ptrdiff_t>(step.first_direct),
                       scores.begin() + static_cast<std::ptrdiff_t>(step.first_direct + step.batch.size()));
    return;
  }
  for (const PiecePlan& plan : step.plans) {
    step.matrices.push_back(matrix_of(plan, scores));
    step.scores.push_back(pooled(step.matrices.back(), "avg"));
  }
  if (step.scores.empty())
    throw host::IndexError("no (context, response) pair to score: the batch is empty");
  // Only the first pair decides whether a direct comparison is made.
  const double factuality_score = step.scores[0];
  const double t = step.direct_compare_threshold;
  // With a threshold of 0.1, only scores strictly between 0.1 and 0.9 are compared again. A
  // threshold of 0.5 or more leaves no such range, and a NaN score never qualifies.
  const bool threshold_condition = factuality_score > t && factuality_score < 1 - t;
  if (!step.compare_with_direct_score || !threshold_condition) return;
  // Tested after the threshold, so a larger batch is refused only when its first score calls for
  // the comparison.
  if (step.batch.size() != 1)
    throw host::ValueError("the direct-score comparison handles one (context, response) pair, "
                           "got " + std::to_string(step.batch.size()));
  step.direct = direct.add(step.batch[0].first, step.batch[0].second, row);
}

GenerateResult Corvisk::finish_generate(GenerateStep&& step,
                                        const std::vector<double>& direct_scores) const {
  if (!step.summac_style) return std::move(step.scores);
  // continue_generate has to run first: it fills the scores and throws if there are none, so the
  // first one exists here.
  double final_score = step.scores[0];
  if (step.direct) {
    const double direct_score = direct_scores.at(*step.direct);
    // The direct score can only raise the result: 0.4 with a direct 0.7 gives 0.7, with a direct
    // 0.3 it stays 0.4.
    if (direct_score > final_score) final_score = direct_score;
  }
  ScoredPairs out{std::move(step.matrices), {}, final_score};
  out.context_response.reserve(step.plans.size());
  for (PiecePlan& plan : step.plans) out.context_response.push_back(std::move(plan.split));
  return out;
}

GenerateResult Corvisk::generate_score(const std::vector<std::string>& contexts,
                                       std::vector<std::string>& responses,
                                       const GenerateOptions& options) const {
  PairBatch first;
  GenerateStep step = begin_generate(contexts, responses, options, first);
  const std::vector<double> scores = first.score(scorer_);
  PairBatch second;
  // Adds at most one pair to the second batch; when it adds none, the scoring below returns an
  // empty list that finish_generate does not read.
  continue_generate(step, scores, second);
  return finish_generate(std::move(step), second.score(scorer_));
}

std::optional<SummacResult> Corvisk::generate_score_auto_ngram(
    const std::vector<std::string>& contexts, const std::vector<std::string>& responses,
    const AutoNgramOptions& options) const {
  const Batch batch = make_batch(contexts, responses);
  if (!options.summac_style) throw host::AssertionError("SummaC needs to be true for auto ngram");

  // A size has to score strictly above this to be chosen, so the result is empty when the list is
  // empty or when each first score is zero, negative or NaN.
  double best_score = 0.0;
  std::optional<SummacResult> best_returns;
  for (int n : options.n_gram_list) {
    SummacResult returns = compute_summac_score(batch, {.return_matrix = true,
                                                        .n_gram = n,
                                                        .n_skip = options.n_skip,
                                                        .all_possible = options.all_possible});
    if (returns.scores.empty())
      throw host::IndexError("no (context, response) pair to score: the batch is empty");
    // Only the first pair's score is compared, and a tie keeps the earlier size: 0.6, 0.8 and 0.8
    // for sizes 1, 2 and 3 choose size 2.
    if (returns.scores[0] > best_score) {
      best_score = returns.scores[0];
      best_returns = std::move(returns);
    }
  }
  return best_returns;
}

}  // namespace metrics::faithfulness
