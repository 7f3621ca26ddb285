/*
 * Checks how a context is cut into pieces, how the pieces are scored against response sentences,
 * and how those scores become one number. Each context piece is paired with each response
 * sentence, the scores fill a matrix of pieces by sentences, and the best score of each column is
 * pooled by average or minimum. generate_score can then compare that number with one score for the
 * whole texts, and the auto n-gram search repeats the scoring for several piece sizes. A recording
 * scorer stands in for the model, so the tests check the calls and their order as well as the
 * results. The single-fact check runs the real tagging pipeline, whose loader is shared state that
 * a test has to put back after replacing it.
 */
#include "faithfulness/corvisk.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "recording_scorer.hpp"
#include "text/pos.hpp"

namespace mf = metrics::faithfulness;
using faithfulness_test::pair;
using faithfulness_test::RecordingScorer;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// Each entry ends with a full stop so that the splitter recovers exactly these five from the
// joined text. The position tables below index into this list.
const std::vector<std::string> kFive = {"Anna sat down.", "Ben stood up.", "Cara ran off.",
                                        "Dan came in.", "Eve left early."};

// The separator goes in front of each element but the first, so one sentence comes back unchanged
// and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& sents, std::string_view sep = " ") {
  std::string out;
  for (size_t i = 0; i < sents.size(); ++i) out += (i ? std::string(sep) : "") + sents[i];
  return out;
}

// Restores the default pipeline loader when a test replaced it.
struct LoaderGuard {
  // Doing this in the destructor restores the loader even when an assertion or an exception leaves
  // the test early. Otherwise later tests in the same process would still get the replaced loader.
  ~LoaderGuard() { mf::set_pipeline_loader(nullptr); }
};

// The function stays tied to the recorder: tests change the fallback score and read the calls
// after the detector has been built from it.
mf::Corvisk detector_of(const RecordingScorer& scorer) { return mf::Corvisk(scorer.fn()); }

}  // namespace

TEST(BreakContext, FiveSentenceWindowsAndPermutations) {
  struct Case {
    int n_gram, n_skip;
    bool all_possible;
    std::vector<std::vector<int>> want;  // sentence positions of each piece
  };
  // Windows start at 0, n_skip, 2 * n_skip and so on, and are cut short at the end of the text.
  // With n_gram 3 and n_skip 2 the starts are 0, 2 and 4, so the last piece holds only sentence 4.
  // With n_gram 1 and n_skip 3 the starts are 0 and 3, and the sentences between them are in no
  // piece.
  const Case cases[] = {
      {1, 1, false, {{0}, {1}, {2}, {3}, {4}}},
      {2, 2, false, {{0, 1}, {2, 3}, {4}}},
      {2, 1, false, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4}}},
      {3, 2, false, {{0, 1, 2}, {2, 3, 4}, {4}}},
      {1, 3, false, {{0}, {3}}},
      {1, 7, true, {{0}, {1}, {2}, {3}, {4}}},
  };
  mf::Corvisk detector(RecordingScorer{}.fn());
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n_gram << "/" << c.n_skip << "/" << c.all_possible);
    std::vector<std::string> want;
    for (const auto& positions : c.want) {
      std::vector<std::string> sents;
      for (int p : positions) sents.push_back(kFive[p]);
      want.push_back(joined(sents));
    }
    EXPECT_EQ(detector.break_context(
                  joined(kFive),
                  {.n_gram = c.n_gram, .n_skip = c.n_skip, .all_possible = c.all_possible}),
              want);
  }

  // Ordered pairs of distinct sentences out of five: 5 * 4 = 20. The first four begin with
  // sentence 0 and the fifth is 1 then 0, which fixes both the order and the fact that a pair also
  // appears reversed.
  const auto pairs = detector.break_context(joined(kFive), {.n_gram = 2, .all_possible = true});
  // A fatal check, because the next statement takes an iterator five places past the start.
  ASSERT_EQ(pairs.size(), 20u);
  EXPECT_THAT(std::vector<std::string>(pairs.begin(), pairs.begin() + 5),
              ElementsAre(kFive[0] + " " + kFive[1], kFive[0] + " " + kFive[2],
                          kFive[0] + " " + kFive[3], kFive[0] + " " + kFive[4],
                          kFive[1] + " " + kFive[0]));
}

// Passages are split each on its own, then windowed together: the lines of a web page, which
// one text would make a single sentence, stay apart.
TEST(BreakContext, PassagesEndTheirSentences) {
  mf::Corvisk detector(RecordingScorer{}.fn());
  const std::vector<std::string> lines = {"Skip to content", "About Us", "We cover news. We sell ads."};
  // As one text, a line break without a full stop ends no sentence, so three lines form the first
  // sentence and keep their line breaks.
  EXPECT_THAT(detector.break_context("Skip to content\nAbout Us\nWe cover news. We sell ads.",
                                     {.n_gram = 1}),
              ElementsAre("Skip to content\nAbout Us\nWe cover news.", "We sell ads."));
  EXPECT_THAT(detector.break_passages(lines, {.n_gram = 1}),
              ElementsAre("Skip to content", "About Us", "We cover news.", "We sell ads."));
  // Windows run across passage borders: the first piece joins two passages, the second joins both
  // sentences of the third one.
  EXPECT_THAT(detector.break_passages(lines, {.n_gram = 2, .n_skip = 2}),
              ElementsAre("Skip to content About Us", "We cover news. We sell ads."));
  // The three passages hold four sentences, and 4 * 3 = 12 ordered pairs.
  EXPECT_THAT(detector.break_passages(lines, {.n_gram = 2, .all_possible = true}),
              testing::SizeIs(12));
  EXPECT_TRUE(detector.break_passages({}, {.n_gram = 2}).empty());
  // Passages of nothing but whitespace add no sentences, so the result is the same as for no
  // passages at all.
  EXPECT_TRUE(detector.break_passages({"", " \n"}, {.n_gram = 2}).empty());
  EXPECT_THROW(detector.break_passages(lines, {.n_gram = 0}), host::ValueError);
}

TEST(BreakContext, EdgeCases) {
  mf::Corvisk detector(RecordingScorer{}.fn());
  for (bool all : {false, true}) {
    EXPECT_TRUE(detector.break_context("", {.all_possible = all}).empty());
    EXPECT_TRUE(detector.break_context("  \n\t ", {.n_gram = 2, .all_possible = all}).empty());
  }
  const std::string one = "Only one sentence here.";
  // The only window starts at sentence 0 and is cut to that sentence, so neither the size nor the
  // skip changes the result.
  for (int n : {1, 2, 5})
    for (int skip : {1, 3})
      EXPECT_THAT(detector.break_context(one, {.n_gram = n, .n_skip = skip}), ElementsAre(one));
  EXPECT_THAT(detector.break_context(one, {.n_gram = 1, .all_possible = true}), ElementsAre(one));
  // Permutation mode does not shorten a piece the way windows do: two different positions cannot
  // be drawn from one sentence, so there is no piece at all.
  EXPECT_TRUE(detector.break_context(one, {.n_gram = 2, .all_possible = true}).empty());

  // Fewer sentences than n_gram: the whole text, then the shorter suffix.
  EXPECT_THAT(detector.break_context("Anna sat down. Ben stood up.", {.n_gram = 3, .n_skip = 1}),
              ElementsAre("Anna sat down. Ben stood up.", "Ben stood up."));
  // Several spaces or a line break between sentences become one space.
  EXPECT_THAT(detector.break_context("Anna sat down.   Ben stood up.\nCara ran off.",
                                     {.n_gram = 3, .n_skip = 3}),
              ElementsAre("Anna sat down. Ben stood up. Cara ran off."));
  // Permutations of three sentences in lexicographic order of positions.
  EXPECT_THAT(detector.break_context("A came. B went. C sat.", {.n_gram = 2, .all_possible = true}),
              ElementsAre("A came. B went.", "A came. C sat.", "B went. A came.",
                          "B went. C sat.", "C sat. A came.", "C sat. B went."));
  // Equal sentences are told apart by position.
  EXPECT_EQ(detector.break_context("It rained. It rained.", {.n_gram = 2, .all_possible = true})
                .size(),
            2u);
}

TEST(BreakContext, ZeroSkipIsAValueErrorEvenWithoutSentences) {
  mf::Corvisk detector(RecordingScorer{}.fn());
  EXPECT_THROW(detector.break_context(joined(kFive), {.n_skip = 0}), host::ValueError);
  // Empty text would give no pieces anyway, yet the bad skip still raises. The argument check must
  // not depend on there being sentences to walk over.
  EXPECT_THROW(detector.break_context("", {.n_skip = 0}), host::ValueError);
  EXPECT_THROW(detector.break_context(joined(kFive), {.n_gram = 0}), host::ValueError);
  // The skip plays no part in permutation mode.
  EXPECT_EQ(detector.break_context(joined(kFive), {.n_skip = 0, .all_possible = true}).size(), 5u);
}

TEST(ValueMatrix, KnowsItsShapeWhenADimensionIsZero) {
  // The values are empty in both zero cases, so the shape cannot be worked out from them and has
  // to be kept apart.
  const mf::ValueMatrix no_cols(3, 0, {});
  EXPECT_EQ(no_cols.shape(), std::make_pair(size_t{3}, size_t{0}));
  // With no columns there is nothing to take a maximum of, so the result is empty. With two
  // columns and no rows, as below, each column lacks a maximum and that is an error.
  EXPECT_TRUE(no_cols.column_maxima().empty());
  const mf::ValueMatrix no_rows(0, 2, {});
  EXPECT_EQ(no_rows.rows(), 0u);
  EXPECT_EQ(no_rows.cols(), 2u);
  EXPECT_THROW(no_rows.column_maxima(), host::ValueError);

  // Values are laid out row by row: (1, 0) is the third value, 0.1, and column 1 takes the second
  // and fourth, 0.2 and 0.6.
  const mf::ValueMatrix m(2, 2, {0.9, 0.2, 0.1, 0.6});
  EXPECT_EQ(m.at(1, 0), 0.1);
  EXPECT_THAT(m.column(1), ElementsAre(0.2, 0.6));
  EXPECT_THROW(m.at(2, 0), host::IndexError);
  EXPECT_THROW(m.column(2), host::IndexError);
  // Scores that cannot be laid out as rows x cols numbers.
  EXPECT_THROW(mf::ValueMatrix(2, 2, {0.1, 0.2, 0.3}), host::ValueError);
}

TEST(ComputeSummacScore, WorkedExampleCallsPiecesOuterAndPools) {
  RecordingScorer scorer;
  // The scores are handed out in call order, so the matrix below is right only if the context
  // piece is the outer loop and the response sentence the inner one.
  scorer.in_order({0.9, 0.2, 0.1, 0.6});
  mf::Corvisk detector = detector_of(scorer);
  // With the default size and skip of 2, three context sentences make two pieces, the second a
  // single sentence. Two response sentences then give a 2 x 2 matrix.
  const mf::Batch batch = {{"C zero here. C one here. C two here.", "R zero here. R one here."}};

  const mf::SummacResult r = detector.compute_summac_score(batch, {.return_matrix = true});
  EXPECT_THAT(scorer.calls(),
              ElementsAre(pair("C zero here. C one here.", "R zero here."),
                          pair("C zero here. C one here.", "R one here."),
                          pair("C two here.", "R zero here."), pair("C two here.", "R one here.")));
  ASSERT_EQ(r.value_matrices.size(), 1u);
  EXPECT_EQ(r.value_matrices[0], mf::ValueMatrix(2, 2, {0.9, 0.2, 0.1, 0.6}));
  EXPECT_THAT(r.value_matrices[0].column_maxima(), ElementsAre(0.9, 0.6));
  ASSERT_EQ(r.context_response.size(), 1u);
  EXPECT_THAT(r.context_response[0].context_pieces,
              ElementsAre("C zero here. C one here.", "C two here."));
  EXPECT_THAT(r.context_response[0].response_sentences,
              ElementsAre("R zero here.", "R one here."));
  // The column maxima are max(0.9, 0.1) = 0.9 and max(0.2, 0.6) = 0.6, and their average is 0.75.
  // Taking the maxima along the rows would give 0.9 and 0.6 as well, so the matrix check above is
  // what fixes the layout.
  EXPECT_THAT(r.scores, ElementsAre(0.75));

  // Every pool mode other than exactly "avg" takes the minimum.
  for (const char* mode : {"min", "max", "AVG", ""}) {
    SCOPED_TRACE(mode);
    scorer.clear_calls();
    const mf::SummacResult m = detector.compute_summac_score(batch, {.pool_mode = mode});
    EXPECT_THAT(m.scores, ElementsAre(0.6));
    // Matrices and splits are handed back only on request; without return_matrix the scores come
    // alone.
    EXPECT_TRUE(m.value_matrices.empty());
    EXPECT_TRUE(m.context_response.empty());
  }
}

TEST(ComputeSummacScore, PairTextKeepsApostrophesAndBatchesAreIndependent) {
  RecordingScorer scorer;
  mf::Corvisk detector = detector_of(scorer);
  const mf::SummacResult r = detector.compute_summac_score(
      {{"It's late.", "Don't go."}, {"The cat sat.", "It sat."}}, {.return_matrix = true});
  // The pair text keeps its single quotes and leaves the apostrophe unescaped, where Python's repr
  // would switch to double quotes. Scoring functions that look pairs up by text depend on this
  // exact form.
  EXPECT_THAT(scorer.calls(), ElementsAre("('It's late.', 'Don't go.')",
                                          "('The cat sat.', 'It sat.')"));
  EXPECT_EQ(r.value_matrices.size(), 2u);
  EXPECT_EQ(r.context_response.size(), 2u);
  EXPECT_EQ(r.scores.size(), 2u);
  // Matrices and splits correspond entry by entry.
  for (size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(r.value_matrices[k].rows(), r.context_response[k].context_pieces.size());
    EXPECT_EQ(r.value_matrices[k].cols(), r.context_response[k].response_sentences.size());
  }
}

TEST(ComputeSummacScore, PieceCountsAndCallCounts) {
  RecordingScorer scorer;
  mf::Corvisk detector = detector_of(scorer);
  // Defaults n_gram 2, n_skip 2: five sentences make three pieces, the last a single sentence.
  auto r = detector.compute_summac_score({{joined(kFive), "Anna sat."}}, {.return_matrix = true});
  EXPECT_THAT(r.context_response[0].context_pieces,
              ElementsAre(kFive[0] + " " + kFive[1], kFive[2] + " " + kFive[3], kFive[4]));

  // Permutation mode: ten sentences, n_gram 2, three response sentences: 90 x 3 calls.
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back("Sentence number " + std::to_string(i) + " is here.");
  scorer.clear_calls();
  // Ten sentences give 10 * 9 = 90 ordered pairs at the default size of 2, and each is scored
  // against all three response sentences.
  r = detector.compute_summac_score({{joined(ten), "One is. Two is. Three is."}},
                                    {.return_matrix = true, .all_possible = true});
  EXPECT_EQ(r.value_matrices[0].shape(), std::make_pair(size_t{90}, size_t{3}));
  EXPECT_EQ(scorer.calls().size(), 270u);
}

TEST(ComputeSummacScore, EmptyPiecesAndEmptyResponses) {
  RecordingScorer scorer;
  mf::Corvisk detector = detector_of(scorer);
  // A context without pieces has no column maxima, whatever the response.
  EXPECT_THROW(detector.compute_summac_score({{"", "Anna sat."}}), host::ValueError);
  EXPECT_THROW(detector.compute_summac_score({{"", ""}}), host::ValueError);
  // The context is not empty here, but one sentence yields no two-sentence permutation, so the
  // matrix has no rows and fails in the same way.
  EXPECT_THROW(detector.compute_summac_score({{"One only.", "Anna sat."}},
                                             {.n_gram = 2, .all_possible = true}),
               host::ValueError);
  // A response without sentences: M x 0 matrix, NaN with "avg", an error with the minimum.
  const auto r = detector.compute_summac_score({{joined(kFive), "  "}}, {.return_matrix = true});
  EXPECT_EQ(r.value_matrices[0].shape(), std::make_pair(size_t{3}, size_t{0}));
  // The average over zero columns is NaN, which is unequal even to itself, so it has to be tested
  // with isnan.
  EXPECT_TRUE(std::isnan(r.scores[0]));
  EXPECT_THROW(detector.compute_summac_score({{joined(kFive), ""}}, {.pool_mode = "min"}),
               host::ValueError);
  // An empty batch gives empty results; a failing item loses the whole call.
  const auto empty = detector.compute_summac_score({}, {.return_matrix = true});
  EXPECT_TRUE(empty.scores.empty() && empty.value_matrices.empty() &&
              empty.context_response.empty());
  // The first item could be scored, but its result is not returned once the second one, with an
  // empty context, raises.
  EXPECT_THROW(detector.compute_summac_score({{"Fine here.", "Yes."}, {"", "No."}}),
               host::ValueError);
}

TEST(ComputeSummacScore, ScoringFailuresPropagate) {
  // The scoring function's own error type must come out unchanged on both the SummaC and the
  // direct path, so that callers can catch it.
  mf::Corvisk detector([](std::string_view) -> double { throw host::KeyError("unknown pair"); });
  EXPECT_THROW(detector.compute_summac_score({{"Anna sat.", "Ben sat."}}), host::KeyError);
  EXPECT_THROW(detector.compute_direct_scores({{"Anna sat.", "Ben sat."}}), host::KeyError);
}

TEST(ComputeDirectScores, OneCallPerPairOnTheWholeTexts) {
  RecordingScorer scorer;
  scorer.in_order({0.25, 0.75});
  mf::Corvisk detector = detector_of(scorer);
  // The first context has two sentences but still makes a single call: direct scoring does no
  // splitting.
  EXPECT_THAT(detector.compute_direct_scores({{"A b. C d.", "E f."}, {"G's h.", "I j."}}),
              ElementsAre(0.25, 0.75));
  EXPECT_THAT(scorer.calls(), ElementsAre(pair("A b. C d.", "E f."), pair("G's h.", "I j.")));
  EXPECT_TRUE(detector.compute_direct_scores({}).empty());
}

// The SummaC pair is (sentence 1, response) and (sentence 2, response) with n_gram 1; the
// direct pair holds the whole two-sentence context, so the two are told apart by their text.
TEST(GenerateScore, ThresholdBandAndDirectComparison) {
  const std::string s1 = "Anna sat down.", s2 = "Ben stood up.", context = s1 + " " + s2;
  const std::string response = "Anna is seated.";
  struct Case {
    // The score given to the first context sentence, the score given to the whole context, and the
    // threshold that sets the band.
    double summac, direct, threshold;
    bool compare;
    double want;
    bool direct_called;
  };
  // The direct score is asked for only when threshold < summac < 1 - threshold, and the larger of
  // the two then wins. With 0.3 the band runs from 0.3 to 0.7 with both ends left out: 0.69 is
  // inside, 0.7 is not. A threshold of 0.5 or 0.6 leaves the band empty, while -0.1 widens it to
  // -0.1 up to 1.1, so that even 0.0 and 1.0 are compared.
  const Case cases[] = {
      {0.5, 0.4, 0.3, true, 0.5, true},    {0.5, 0.9, 0.3, true, 0.9, true},
      {0.5, 0.5, 0.3, true, 0.5, true},    {0.2, 0.9, 0.3, true, 0.2, false},
      {0.3, 0.9, 0.3, true, 0.3, false},   {0.7, 0.9, 0.3, true, 0.7, false},
      {0.69, 0.9, 0.3, true, 0.9, true},   {0.5, 0.9, 0.5, true, 0.5, false},
      {0.5, 0.9, 0.6, true, 0.5, false},   {0.95, 0.99, -0.1, true, 0.99, true},
      {0.0, 0.3, -0.1, true, 0.3, true},   {1.0, 0.2, -0.1, true, 1.0, true},
      {0.5, 0.9, 0.3, false, 0.5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.summac << " " << c.direct << " " << c.threshold << " "
                                    << c.compare);
    RecordingScorer scorer;
    // The second sentence scores 0.0, so the maximum of the only column, and with it the average,
    // is exactly c.summac.
    scorer.answer(s1, response, c.summac).answer(s2, response, 0.0).answer(context, response,
                                                                           c.direct);
    mf::Corvisk detector = detector_of(scorer);
    std::vector<std::string> responses{response};
    const mf::GenerateResult r = detector.generate_score(
        {context}, responses,
        {.summac_style = true, .n_gram = 1, .n_skip = 1,
         .compare_with_direct_score = c.compare, .direct_compare_threshold = c.threshold});
    const auto& scored = std::get<mf::ScoredPairs>(r);
    EXPECT_EQ(scored.score, c.want);
    std::vector<std::string> want_calls{pair(s1, response), pair(s2, response)};
    // The direct call comes after the SummaC calls, since whether it is needed depends on their
    // result.
    if (c.direct_called) want_calls.push_back(pair(context, response));
    EXPECT_EQ(scorer.calls(), want_calls);
    // The matrix keeps the sentence scores even when the direct score replaces the final one.
    EXPECT_EQ(scored.value_matrices.at(0), mf::ValueMatrix(2, 1, {c.summac, 0.0}));
    EXPECT_THAT(scored.context_response.at(0).context_pieces, ElementsAre(s1, s2));
  }
}

TEST(GenerateScore, WithoutSummacStyleReturnsDirectScoresOfTheShorterBatch) {
  RecordingScorer scorer;
  scorer.in_order({0.1, 0.2});
  mf::Corvisk detector = detector_of(scorer);
  std::vector<std::string> responses{"Anna sat.", "Ben sat."};
  // Contexts and responses are paired up to the shorter list, so "Four." is dropped. The n_gram of
  // 7 has no effect, because the direct path does not split the texts.
  const mf::GenerateResult r =
      detector.generate_score({"One. Two.", "Three.", "Four."}, responses, {.n_gram = 7});
  EXPECT_THAT(std::get<std::vector<double>>(r), ElementsAre(0.1, 0.2));
  EXPECT_THAT(scorer.calls(), ElementsAre(pair("One. Two.", "Anna sat."),
                                          pair("Three.", "Ben sat.")));
  // One pair still gives an array, never a triple.
  std::vector<std::string> one{"Anna sat."};
  EXPECT_TRUE(std::holds_alternative<std::vector<double>>(
      detector.generate_score({"One."}, one)));
}

TEST(GenerateScore, FailuresOfTheSummacPath) {
  RecordingScorer scorer;
  mf::Corvisk detector = detector_of(scorer);
  std::vector<std::string> none;
  // Pairing with an empty list leaves no pairs. compute_summac_score accepts an empty batch, but
  // generate_score in SummaC style raises.
  EXPECT_THROW(detector.generate_score({"Anna sat."}, none, {.summac_style = true}),
               host::IndexError);
  std::vector<std::string> one{"Anna sat."};
  EXPECT_THROW(detector.generate_score({}, one, {.summac_style = true}), host::IndexError);
  // The comparison is due (0.5 lies in the band) but two pairs give two direct scores.
  std::vector<std::string> two{"Anna sat.", "Ben sat."};
  EXPECT_THROW(detector.generate_score({"Anna sat.", "Ben sat."}, two, {.summac_style = true}),
               host::ValueError);
  // Outside the band the comparison is not due, and several pairs are fine.
  scorer.fallback(0.9);
  // Both pairs score 0.9, which lies above the default band, so the direct comparison that failed
  // above is skipped.
  const auto r = detector.generate_score({"Anna sat.", "Ben sat."}, two, {.summac_style = true});
  EXPECT_EQ(std::get<mf::ScoredPairs>(r).value_matrices.size(), 2u);
}

TEST(GenerateScore, QuestionPrefixingEndToEnd) {
  RecordingScorer scorer;
  // A score outside the comparison band keeps the direct call away, so the call list below holds
  // only the sentence pairs.
  scorer.fallback(0.9);
  mf::Corvisk detector = detector_of(scorer);
  const std::string question = "What is the capital of France?";
  std::vector<std::string> responses{"Paris"};
  const auto r = detector.generate_score(
      {"Paris is the capital of France."}, responses,
      {.summac_style = true, .add_question_if_not_sentence = true,
       .questions = std::vector<std::string>{question}});
  // The prefix is written into the caller's own vector, which is why responses is passed as a
  // variable and checked afterwards.
  EXPECT_THAT(responses, ElementsAre("What is the capital of France? Paris"));
  const auto& scored = std::get<mf::ScoredPairs>(r);
  // The question becomes the first sentence of the response, so it is scored against the context
  // as a column of its own and counts in the average.
  EXPECT_EQ(scored.value_matrices.at(0).cols(), 2u);
  EXPECT_THAT(scored.context_response.at(0).response_sentences, ElementsAre(question, "Paris"));
  EXPECT_THAT(scorer.calls(), ElementsAre(pair("Paris is the capital of France.", question),
                                          pair("Paris is the capital of France.", "Paris")));

  // A sentence is not prefixed; without the flag nothing is prefixed.
  std::vector<std::string> sentence{"The capital is Paris"}, fact{"Paris"};
  detector.generate_score({"Paris."}, sentence,
                          {.add_question_if_not_sentence = true,
                           .questions = std::vector<std::string>{question}});
  detector.generate_score({"Paris."}, fact, {.questions = std::vector<std::string>{question}});
  EXPECT_THAT(sentence, ElementsAre("The capital is Paris"));
  EXPECT_THAT(fact, ElementsAre("Paris"));

  // An empty response is a single fact: its question and one space.
  std::vector<std::string> empty{""};
  detector.generate_score({"Paris."}, empty, {.add_question_if_not_sentence = true,
                                              .questions = std::vector<std::string>{question}});
  EXPECT_THAT(empty, ElementsAre(question + " "));
}

TEST(GenerateScore, PrefixDueWithoutItsQuestion) {
  mf::Corvisk detector(RecordingScorer{}.fn());
  std::vector<std::string> responses{"Paris"};
  // No question list at all is a TypeError, while a list too short for the response, as below, is
  // an IndexError.
  EXPECT_THROW(detector.generate_score({"Paris."}, responses,
                                       {.add_question_if_not_sentence = true}),
               host::TypeError);
  // The first prefix is written before the second response finds no question.
  responses = {"Paris", "London"};
  EXPECT_THROW(detector.generate_score({"Paris.", "London."}, responses,
                                       {.add_question_if_not_sentence = true,
                                        .questions = std::vector<std::string>{"Where?"}}),
               host::IndexError);
  // The error does not undo the prefix already written, so a caller that catches it and tries
  // again starts from changed responses.
  EXPECT_THAT(responses, ElementsAre("Where? Paris", "London"));
}

TEST(IsSingleFactResponse, TagsOfTheRealPipeline) {
  mf::Corvisk detector(RecordingScorer{}.fn());
  struct Case {
    const char* text;
    bool want;
  };
  // Proper nouns count as a single fact, also after a preposition, and so does empty text. A
  // closing full stop is enough to turn "Paris" into false, and a sentence with a verb, a numeral,
  // a pronoun or a common noun phrase is false too.
  const Case cases[] = {
      {"Paris", true},         {"New York City", true},         {"in Paris", true},
      {"", true},              {"Paris.", false},               {"The capital is Paris", false},
      {"1889", false},         {"it", false},                   {"the city", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(detector.is_single_fact_repsonse(c.text), c.want);
  }
}

TEST(IsSingleFactResponse, MissingPipelineFailsEveryCallWithTheInstallHint) {
  // Declared before the loader is replaced, so the default comes back however the test ends.
  LoaderGuard guard;
  mf::set_pipeline_loader([](std::string_view name) -> std::shared_ptr<const text::Pipeline> {
    throw host::ImportError("no model file for '" + std::string(name) + "'");
  });
  RecordingScorer scorer;
  mf::Corvisk detector = detector_of(scorer);
  // The second round shows that the first failure does not let later calls through, and that empty
  // text needs the pipeline as well, although its answer does not depend on any tags.
  for (const char* input : {"Paris", ""}) {
    try {
      detector.is_single_fact_repsonse(input);
      // Without this line a call that raised nothing would pass unnoticed, because the
      // expectations sit in the handler.
      ADD_FAILURE() << "no error for '" << input << "'";
    } catch (const host::GeneralError& e) {
      EXPECT_STREQ(e.what(),
                   "spacy model is not found. Please install it using 'python -m spacy download "
                   "en_core_web_sm'");
      // The loader's own error travels along as the cause: its message shows which model name was
      // asked for, and rethrowing it gives back the original type.
      EXPECT_EQ(e.cause_message(), "no model file for 'en_core_web_sm'");
      EXPECT_THROW(std::rethrow_exception(e.cause()), host::ImportError);
    }
  }
  // generate_score checks every response, prefixing or not, before any scoring call.
  std::vector<std::string> responses{"Anna sat."};
  // This call uses the direct path and asks for no prefix, yet it still fails, so a working
  // pipeline is needed for plain scoring too.
  EXPECT_THROW(detector.generate_score({"Anna sat."}, responses), host::GeneralError);
  EXPECT_TRUE(scorer.calls().empty());
  std::vector<std::string> none;
  // With no responses there is nothing to check, so the missing pipeline goes unnoticed.
  EXPECT_NO_THROW(detector.generate_score({"Anna sat."}, none));
}

namespace {

// Six context sentences; with a skip larger than the context, size n gives one piece, the
// first n sentences, so the score of a size is the score of that piece.
struct AutoNgramFixture {
  std::vector<std::string> sents = {"S one.", "S two.", "S three.", "S four.", "S five.",
                                    "S six."};
  std::string context = joined(sents);
  // A single sentence, so each size gives a 1 x 1 matrix and the pooled score equals the one score
  // set for that piece.
  std::string response = "R one.";
  RecordingScorer scorer;

  // Rebuilds the text the detector should produce for size n. n must not exceed the six sentences,
  // since the end iterator is not checked.
  std::string piece(int n) const {
    return joined(std::vector<std::string>(sents.begin(), sents.begin() + n));
  }
  void set(int n, double score) { scorer.answer(piece(n), response, score); }
  // Each run builds a new detector on the same recorder, so scores set earlier still apply and
  // calls pile up until they are cleared. The skip of 100 leaves sentence 0 as the only window
  // start.
  std::optional<mf::SummacResult> run(std::vector<int> sizes) {
    mf::Corvisk detector(scorer.fn());
    return detector.generate_score_auto_ngram(
        {context}, {response}, {.summac_style = true, .n_gram_list = sizes, .n_skip = 100});
  }
};

}  // namespace

TEST(GenerateScoreAutoNgram, WorkedExampleKeepsTheFirstBestSize) {
  AutoNgramFixture f;
  // Sizes 3 and 4 tie at 0.55. Size 3 is kept because a later size has to score strictly higher to
  // replace it.
  const double scores[] = {0.40, 0.55, 0.55, 0.30, 0.50};
  for (int n = 2; n <= 6; ++n) f.set(n, scores[n - 2]);
  const auto best = f.run({2, 3, 4, 5, 6});
  // Fatal on purpose: the lines below dereference the optional.
  ASSERT_TRUE(best.has_value());
  EXPECT_THAT(best->context_response.at(0).context_pieces, ElementsAre(f.piece(3)));
  EXPECT_THAT(best->scores, ElementsAre(0.55));
  // Every size is scored, in list order, with no early stop.
  std::vector<std::string> want;
  for (int n = 2; n <= 6; ++n) want.push_back(pair(f.piece(n), f.response));
  EXPECT_EQ(f.scorer.calls(), want);
}

TEST(GenerateScoreAutoNgram, OrderTiesAndAbsentResults) {
  AutoNgramFixture f;
  f.set(2, 0.6);
  f.set(3, 0.8);
  EXPECT_THAT(f.run({2, 3})->context_response[0].context_pieces, ElementsAre(f.piece(3)));
  EXPECT_THAT(f.run({3, 2})->context_response[0].context_pieces, ElementsAre(f.piece(3)));
  // Sizes 2 and 3 now both score 0.6, so the winner is whichever comes first in the list, not the
  // smaller size.
  f.set(3, 0.6);
  EXPECT_THAT(f.run({2, 3})->context_response[0].context_pieces, ElementsAre(f.piece(2)));
  EXPECT_THAT(f.run({3, 2})->context_response[0].context_pieces, ElementsAre(f.piece(3)));
  // A best score of 0.0 counts as no result: a size has to score above zero to be kept, so callers
  // must handle an empty optional even after a run without errors.
  f.set(4, 0.0);
  EXPECT_FALSE(f.run({4}).has_value());
  f.scorer.clear_calls();
  EXPECT_FALSE(f.run({}).has_value());
  EXPECT_TRUE(f.scorer.calls().empty());
}

TEST(GenerateScoreAutoNgram, Failures) {
  mf::Corvisk detector(RecordingScorer{}.fn());
  try {
    // summac_style is off by default, and the search refuses to run without it.
    detector.generate_score_auto_ngram({"Anna sat."}, {"Anna sat."});
    ADD_FAILURE() << "no assertion error";
  } catch (const host::AssertionError& e) {
    EXPECT_STREQ(e.what(), "SummaC needs to be true for auto ngram");
  }
  EXPECT_THROW(detector.generate_score_auto_ngram({}, {"Anna sat."}, {.summac_style = true}),
               host::IndexError);
  // The same empty batch raises nothing when the size list is empty too, since no size is ever
  // scored.
  EXPECT_FALSE(detector.generate_score_auto_ngram({}, {}, {.summac_style = true, .n_gram_list = {}})
                   .has_value());
  // A size beyond the sentence count yields no piece in permutation mode, ending the search.
  EXPECT_THROW(detector.generate_score_auto_ngram(
                   {"A came. B went."}, {"A came."},
                   {.summac_style = true, .n_gram_list = {2, 3}, .all_possible = true}),
               host::ValueError);
}
