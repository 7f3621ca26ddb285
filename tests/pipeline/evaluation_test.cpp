// Evaluation figures against small cases worked out by hand, and the bootstrap's contract.
#include "pipeline/evaluation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "error_of.hpp"

namespace {

using test_support::error_of;
using ::testing::HasSubstr;

// Kendall's tau-b straight from its definition, over all pairs: the oracle for Knight's
// algorithm.
double kendall_by_pairs(const std::vector<double>& x, const std::vector<double>& y) {
  // The counts are doubles so that the product under the root and the final division need no
  // conversion.
  double concordant = 0, discordant = 0, tied_x = 0, tied_y = 0, pairs = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    for (size_t j = i + 1; j < x.size(); ++j) {
      ++pairs;
      const double dx = x[i] - x[j], dy = y[i] - y[j];
      // A pair tied in both x and y counts in both tallies, as tau-b requires, and its zero
      // product keeps it out of the concordant and discordant counts.
      if (dx == 0) ++tied_x;
      if (dy == 0) ++tied_y;
      if (dx * dy > 0) ++concordant;
      if (dx * dy < 0) ++discordant;
    }
  }
  // Each factor is the number of pairs not tied on that side. For x = 1, 1, 2 and y = 1, 2, 3
  // there are 3 pairs, 2 concordant and 1 tied in x, giving 2 / sqrt(2 * 3). A constant x or y
  // would make this 0 / 0, so callers must pass varied values.
  return (concordant - discordant) / std::sqrt((pairs - tied_x) * (pairs - tied_y));
}

// Scores and labels are parallel, with 1 as the positive class that is expected to score higher.
struct AucCase {
  const char* name;
  std::vector<double> scores;
  std::vector<int> labels;
  double auc;
};

TEST(RocAuc, HandComputedCasesWithTies) {
  const AucCase cases[] = {
      // Positive pairs (0.4 > 0.1), (0.4 = 0.4, half), (0.8 > 0.1), (0.8 > 0.4): 3.5 / 4.
      {"one tie across classes", {0.1, 0.4, 0.4, 0.8}, {0, 0, 1, 1}, 0.875},
      // Every pair tied.
      {"all tied", {0.5, 0.5, 0.5}, {0, 1, 1}, 0.5},
      {"perfectly reversed", {0.9, 0.1}, {0, 1}, 0.0},
      {"perfect", {0.1, 0.2, 0.3, 0.9}, {0, 0, 1, 1}, 1.0},
      // Positives 0.2, 0.3, 0.7 against negatives 0.3, 0.3: 0 + 0 + .5 + .5 + 1 + 1 = 3 of 6.
      {"ties inside a run", {0.2, 0.3, 0.3, 0.3, 0.7}, {1, 0, 1, 0, 1}, 0.5},
      // Order of records does not matter.
      {"shuffled", {0.8, 0.4, 0.1, 0.4}, {1, 1, 0, 0}, 0.875},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(pipeline::roc_auc(c.scores, c.labels), c.auc);
    // The trapezoids under the curve give the same area: ties make a diagonal step.
    const auto curve = pipeline::roc_curve(c.scores, c.labels);
    // Each step adds its width times the mean of its two heights. With all scores tied the curve
    // is one step from (0, 0) to (1, 1), and 1 * (0 + 1) / 2 gives the expected 0.5.
    double area = 0;
    for (size_t i = 1; i < curve.size(); ++i) {
      area += (curve[i].false_positive_rate - curve[i - 1].false_positive_rate) *
              (curve[i].true_positive_rate + curve[i - 1].true_positive_rate) / 2;
    }
    EXPECT_NEAR(area, c.auc, 1e-12);
    // The sum above covers the full area just when the curve starts at the left edge and reaches
    // the top, so both ends are checked.
    EXPECT_EQ(curve.front().false_positive_rate, 0.0);
    EXPECT_EQ(curve.back().true_positive_rate, 1.0);
  }
}

// Precision, recall and F1 describe label 0 as the class to be found, so a record is flagged when
// its score is below the threshold. Balanced accuracy is the mean of the hit rates of the two
// classes.
struct ThresholdCase {
  double threshold;
  double balanced_accuracy;
  double precision, recall, f1;
};

TEST(BalancedAccuracy, AndInconsistentClassFiguresAtThresholds) {
  // Scores 0.1 (0), 0.4 (0), 0.4 (1), 0.8 (1); score >= T predicts consistent.
  const std::vector<double> scores = {0.1, 0.4, 0.4, 0.8};
  const std::vector<int> labels = {0, 0, 1, 1};
  // In the first row three records are flagged, two of them rightly, so F1 is 2 * (2/3 * 1) / (2/3
  // + 1) = 0.8. The thresholds 0.1 and -3 behave alike because no score lies below either.
  const ThresholdCase cases[] = {
      // Flags 0.1, 0.4, 0.4: TPR 1/2, TNR 1; precision 2/3, recall 1.
      {0.5, 0.75, 2.0 / 3, 1.0, 0.8},
      // T equal to a score predicts that score consistent: flags only 0.1.
      {0.4, 0.75, 1.0, 0.5, 2.0 / 3},
      // Nothing flagged: precision taken as 0, and so F1.
      {0.1, 0.5, 0.0, 0.0, 0.0},
      {-3.0, 0.5, 0.0, 0.0, 0.0},
      // Everything flagged.
      {0.9, 0.5, 0.5, 1.0, 2.0 / 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threshold);
    EXPECT_DOUBLE_EQ(pipeline::balanced_accuracy(scores, labels, c.threshold), c.balanced_accuracy);
    const auto f = pipeline::inconsistent_class_figures(scores, labels, c.threshold);
    EXPECT_DOUBLE_EQ(f.precision, c.precision);
    EXPECT_DOUBLE_EQ(f.recall, c.recall);
    EXPECT_DOUBLE_EQ(f.f1, c.f1);
  }
}

// The threshold is the exact score that must be chosen, and balanced_accuracy is the figure
// reached with it.
struct BestCase {
  const char* name;
  std::vector<double> scores;
  std::vector<int> labels;
  double threshold;
  double balanced_accuracy;
};

TEST(BestThreshold, IsADistinctScoreAndTiesGoToTheMedianCandidate) {
  const BestCase cases[] = {
      // Candidates 0.1 (0.5), 0.4 (0.75), 0.8 (0.75): the lower of the two tied.
      {"two tied", {0.1, 0.4, 0.4, 0.8}, {0, 0, 1, 1}, 0.4, 0.75},
      // Candidates 1..6 give 1/2, 2/3, 1/2, 2/3, 1/2, 2/3: tied 2, 4, 6, median 4.
      {"three tied", {1, 2, 3, 4, 5, 6}, {0, 1, 0, 1, 0, 1}, 4, 2.0 / 3},
      {"separable", {0.2, 0.3, 0.6, 0.7}, {0, 0, 1, 1}, 0.6, 1.0},
      // Reversed scores: only everything-consistent (the smallest score) reaches chance.
      {"reversed", {0.9, 0.1}, {0, 1}, 0.1, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto best = pipeline::best_threshold(c.scores, c.labels);
    // Compared exactly because the result is one of the input scores and not a computed midpoint:
    // the separable case expects 0.6, not 0.45.
    EXPECT_EQ(best.threshold, c.threshold);
    EXPECT_DOUBLE_EQ(best.balanced_accuracy, c.balanced_accuracy);
    // Handed back as the threshold, it reproduces the best figure.
    EXPECT_DOUBLE_EQ(pipeline::balanced_accuracy(c.scores, c.labels, best.threshold),
                     best.balanced_accuracy);
    // And no candidate on the curve does better.
    for (const auto& p : pipeline::balanced_accuracy_curve(c.scores, c.labels)) {
      // The small allowance covers rounding, since equal accuracies may be reached through
      // different sums.
      EXPECT_LE(p.balanced_accuracy, best.balanced_accuracy + 1e-15);
    }
  }
}

// x and y are parallel samples. The expected values are written as fractions over roots so that
// they can be checked against the worked ranks and pairs.
struct CorrelationCase {
  const char* name;
  std::vector<double> x, y;
  double spearman, kendall;
};

TEST(RankCorrelations, HandComputedCasesWithTies) {
  const CorrelationCase cases[] = {
      // Ranks x 1, 2.5, 2.5, 4 against y 1, 3, 2, 4: 4.5 / sqrt(4.5 * 5). Pairs: 5
      // concordant, 1 tied in x: 5 / sqrt(5 * 6).
      {"tie in x", {1, 2, 2, 3}, {1, 3, 2, 4}, 4.5 / std::sqrt(22.5), 5 / std::sqrt(30.0)},
      // Ranks y 2.5, 1, 2.5, 5, 4: 7 / sqrt(10 * 9.5). Pairs: 7 concordant, 2 discordant,
      // 1 tied in y: 5 / sqrt(10 * 9).
      {"tie in y", {1, 2, 3, 4, 5}, {2, 1, 2, 4, 3}, 7 / std::sqrt(95.0), 5 / std::sqrt(90.0)},
      {"reversed", {1, 2, 3}, {3, 2, 1}, -1, -1},
      // Monotone but not linear: ranks agree.
      {"monotone", {0.1, 0.2, 0.3, 10}, {1, 4, 9, 16}, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(pipeline::spearman(c.x, c.y), c.spearman, 1e-12);
    EXPECT_NEAR(pipeline::kendall_tau_b(c.x, c.y), c.kendall, 1e-12);
  }
  // Ranks start at 1, and equal values share the mean of the places they fill. The three 3s fill
  // places 3, 4 and 5, so each gets 4.
  EXPECT_EQ(pipeline::average_ranks(std::vector<double>{3, 1, 3, 2, 3}),
            (std::vector<double>{4, 1, 4, 2, 4}));
}

TEST(RankCorrelations, KendallMatchesThePairwiseDefinitionOnHeavyTies) {
  // Few distinct values on both sides, so runs of ties in x, in y and in both are common.
  std::vector<double> x, y;
  // The fixed start value makes the sample the same on each run, so a failure can be repeated.
  uint64_t state = 12345;
  for (int i = 0; i < 300; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    x.push_back(static_cast<double>((state >> 33) % 7));
    // Adding half of x ties the two samples together, so the result is not close to zero by chance
    // alone. Multiples of 0.5 are exact in binary, so equal sums are truly equal and count as
    // ties.
    y.push_back(static_cast<double>((state >> 45) % 5) + 0.5 * x.back());
  }
  // With 300 records the oracle visits 44,850 pairs, still cheap enough for a test.
  EXPECT_NEAR(pipeline::kendall_tau_b(x, y), kendall_by_pairs(x, y), 1e-12);
}

TEST(Figures, UndefinedCasesAreClearErrorsNotNaN) {
  const std::vector<double> three = {0.2, 0.5, 0.9};
  // The call is stored as a function so that it runs inside error_of, where its exception can be
  // caught. Several of the lambdas hold a reference to three, which is declared before the table
  // and so outlives it.
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* message;
  };
  // The cases also fix which complaint wins. A single record labelled 1 has one class as well, yet
  // the record count is what gets reported.
  const Case cases[] = {
      {"single class, ROC-AUC", [&] { pipeline::roc_auc(three, std::vector<int>{1, 1, 1}); },
       "the labels hold a single class (all 3 records are labelled 1)"},
      {"single class, evaluate",
       [&] { pipeline::evaluate(three, std::vector<double>{0, 0, 0}); },
       "the labels hold a single class (all 3 records are labelled 0)"},
      {"one record", [&] { pipeline::evaluate(std::vector<double>{0.5}, std::vector<double>{1}); },
       "evaluation needs at least 2 records, got 1"},
      {"no records", [&] { pipeline::evaluate({}, {}); }, "evaluation needs at least 2 records, got 0"},
      {"lengths", [&] { pipeline::evaluate(three, std::vector<double>{0, 1}); },
       "evaluation needs one label per score, got 3 scores and 2 labels"},
      {"NaN score",
       [&] { pipeline::evaluate(std::vector<double>{0.1, std::nan("")}, std::vector<double>{0, 1}); },
       "score of record 1 is not a finite number (nan)"},
      {"not binary", [&] {
         // The kind is forced to binary here. The value 0.5 is thus a bad label and not a reason
         // to treat the labels as numeric.
         pipeline::evaluate(three, std::vector<double>{0, 1, 0.5},
                            {.label_kind = pipeline::LabelKind::kBinary});
       },
       "label of record 2 is 0.5, not 0 or 1"},
      {"constant scores", [&] {
         // Labels other than 0 and 1 lead to rank correlations, and these cannot be formed when
         // all scores share one rank.
         pipeline::evaluate(std::vector<double>{0.5, 0.5, 0.5}, std::vector<double>{1, 2.5, 3});
       },
       "the scores are constant (all 0.5): a rank correlation with them is undefined"},
      {"constant labels", [&] { pipeline::spearman(three, std::vector<double>{2, 2, 2}); },
       "the labels are constant (all 2)"},
      {"threshold", [&] {
         // Scores and labels are valid here, so the infinite threshold is the single cause of the
         // error.
         pipeline::evaluate(three, std::vector<double>{0, 1, 1}, {.threshold = INFINITY});
       },
       "the threshold must be a finite number, got inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(error_of<host::ValueError>(c.call), HasSubstr(c.message));
  }
}

// Returns the keys in the map's own iteration order, so that comparing the vectors checks the
// order of the output as well as its content.
std::vector<std::string> keys_of(const host::Value& map) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : map.as_map()) keys.push_back(k);
  return keys;
}

TEST(Evaluate, BinaryResultHasTheKeysInOrderAndConsistentIntervals) {
  const std::vector<double> scores = {0.05, 0.2, 0.25, 0.3, 0.4, 0.45, 0.5, 0.55,
                                      0.6,  0.7, 0.7,  0.8, 0.85, 0.9, 0.95, 0.3};
  const std::vector<double> labels = {0, 0, 1, 0, 0, 1, 0, 1, 1, 1, 0, 1, 1, 1, 1, 0};
  const host::Value r = pipeline::evaluate(scores, labels, {.threshold = 0.5, .seed = 7});
  const std::vector<std::string> figures = {"roc_auc",   "balanced_accuracy",
                                            "best_threshold", "best_balanced_accuracy",
                                            "precision", "recall", "f1"};
  // The figures come first and the run's details after them. The intervals are keyed by the
  // figures alone, which is why figures is kept as a separate list.
  std::vector<std::string> want = figures;
  for (const char* k : {"ci95", "records", "seed", "threshold", "bootstrap"}) want.push_back(k);
  EXPECT_EQ(keys_of(r), want);
  EXPECT_EQ(keys_of(r["ci95"]), figures);

  // The direct functions take integer classes where evaluate takes doubles, so the labels are
  // converted once for the comparisons below.
  const std::vector<int> classes = pipeline::binary_labels(labels);
  EXPECT_DOUBLE_EQ(r["roc_auc"].as_double(), pipeline::roc_auc(scores, classes));
  EXPECT_EQ(r["best_threshold"].as_double(), pipeline::best_threshold(scores, classes).threshold);
  EXPECT_EQ(r["records"].as_int(), 16);
  EXPECT_EQ(r["seed"].as_int(), 7);
  // No resample count was passed, so this pins the default of 1000.
  EXPECT_EQ(r["bootstrap"]["resamples"].as_int(), 1000);
  for (const auto& key : figures) {
    SCOPED_TRACE(key);
    const double low = r["ci95"][key][0].as_double(), high = r["ci95"][key][1].as_double();
    EXPECT_LE(low, high);
    // Used is kept for each figure, as it counts the resamples that gave that figure a value.
    const int64_t used = r["bootstrap"]["used"][key].as_int();
    // With 7 of 16 records in one class, a single-class resample is all but impossible.
    EXPECT_EQ(used, 1000);
  }
  // A percentile interval need not contain the figure from the full data in general. It does for
  // these records and this seed, so changing either may call for a new look at this check.
  EXPECT_LE(r["ci95"]["roc_auc"][0].as_double(), r["roc_auc"].as_double());
  EXPECT_GE(r["ci95"]["roc_auc"][1].as_double(), r["roc_auc"].as_double());

  // Same seed, same output; another seed, other intervals but the same figures.
  EXPECT_EQ(pipeline::evaluate(scores, labels, {.threshold = 0.5, .seed = 7}).dump(), r.dump());
  const host::Value other = pipeline::evaluate(scores, labels, {.threshold = 0.5, .seed = 8});
  // The seed affects the drawing of resamples alone, so the intervals move while the figure from
  // the full records stays the same.
  EXPECT_NE(other["ci95"].dump(), r["ci95"].dump());
  EXPECT_EQ(other["roc_auc"].as_double(), r["roc_auc"].as_double());
}

TEST(Evaluate, SkipsSingleClassResamplesAndSaysHowManyWereUsed) {
  // One positive in four: (3/4)^4 of resamples have none, about 316 of 1000.
  const host::Value r =
      pipeline::evaluate(std::vector<double>{0.1, 0.2, 0.3, 0.9}, std::vector<double>{0, 0, 0, 1});
  // Resamples made up wholly of the positive record are dropped too, with chance (1/4)^4 or about
  // 4 in 1000, so around 680 remain.
  const int64_t used = r["bootstrap"]["used"]["roc_auc"].as_int();
  // The limits lie about five standard deviations from the expected count, wide enough to accept
  // another seed but not a run that skips nothing.
  EXPECT_GT(used, 600);
  EXPECT_LT(used, 760);
  // F1 is counted over the same resamples as the area, so the two intervals rest on the same
  // draws.
  EXPECT_EQ(r["bootstrap"]["used"]["f1"].as_int(), used);
  // The positive record scores above the other three, so a resample holding both classes separates
  // them perfectly and has area 1. Both ends of the interval are therefore 1.
  EXPECT_EQ(r["ci95"]["roc_auc"].dump(), "[1.0,1.0]");
}

TEST(Evaluate, NumericLabelsGiveRankCorrelations) {
  const std::vector<double> scores = {0.1, 0.4, 0.35, 0.8, 0.7, 0.2, 0.65, 0.9};
  const std::vector<double> human = {1.5, 2.0, 3.5, 4.0, 3.0, 1.0, 2.5, 4.5};
  // No kind is given: values such as 1.5 are enough to select the numeric figures. No threshold
  // applies to them, so that key is absent from the list below.
  const host::Value r = pipeline::evaluate(scores, human);
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"spearman", "kendall", "ci95", "records", "seed",
                                                  "bootstrap"}));
  EXPECT_EQ(keys_of(r["ci95"]), (std::vector<std::string>{"spearman", "kendall"}));
  EXPECT_DOUBLE_EQ(r["spearman"].as_double(), pipeline::spearman(scores, human));
  EXPECT_DOUBLE_EQ(r["kendall"].as_double(), pipeline::kendall_tau_b(scores, human));
  // The seed is reported even when the caller left it out, so that a result can be repeated from
  // its own output.
  EXPECT_EQ(r["seed"].as_int(), static_cast<int64_t>(pipeline::kDefaultSeed));
  // 0/1 labels read as numeric when told so.
  const host::Value told = pipeline::evaluate(scores, std::vector<double>{0, 0, 1, 1, 1, 0, 0, 1},
                                              {.label_kind = pipeline::LabelKind::kNumeric});
  EXPECT_TRUE(told.contains("spearman"));
  EXPECT_FALSE(told.contains("roc_auc"));
}

TEST(Evaluate, IntervalsAreReproducibleAcrossBuilds) {
  // Published intervals must come out the same on every platform and standard library: this
  // pins the generator, the index reduction and the percentile rule.
  const host::Value r = pipeline::evaluate(std::vector<double>{0.1, 0.4, 0.35, 0.8, 0.7, 0.2},
                                           std::vector<double>{0, 0, 1, 1, 1, 0},
                                           {.seed = 42, .resamples = 200});
  // The text is compared as a whole, so the number format is pinned along with the values.
  EXPECT_EQ(r["ci95"]["roc_auc"].dump(), "[0.5,1.0]");
  // With three records in each class a resample has one class with chance 2 / 2^6, about 6 in 200.
  // The 9 skipped here are in line with that, and the exact count depends on the sequence of
  // draws.
  EXPECT_EQ(r["bootstrap"]["used"]["roc_auc"].as_int(), 191);
}

TEST(Bootstrap, ResamplesAreDeterministicAndCoverTheRecords) {
  // Only seen gets ten zeroed counters; first and again start empty and grow with each resample.
  std::vector<size_t> first, again, seen(10, 0);
  pipeline::for_each_resample(10, {.seed = 3, .resamples = 50}, [&](size_t, std::span<const size_t> idx) {
    // The span does not own its indices, so they are copied out during the call instead of being
    // kept as a view.
    first.insert(first.end(), idx.begin(), idx.end());
    // at() throws on an index of 10 or more, so a draw outside the records fails the test instead
    // of writing past the vector.
    for (size_t i : idx) ++seen.at(i);
  });
  pipeline::for_each_resample(10, {.seed = 3, .resamples = 50}, [&](size_t, std::span<const size_t> idx) {
    again.insert(again.end(), idx.begin(), idx.end());
  });
  // Each of the 50 resamples has as many draws as there are records, so 500 indices in total.
  EXPECT_EQ(first.size(), 500u);
  EXPECT_EQ(first, again);
  // The standard deviation of a count is about 6.7, so the limits lie more than three deviations
  // from 50. They catch a record that is hardly drawn or strongly favoured.
  for (size_t count : seen) {
    EXPECT_GT(count, 25u);  // about 50 each
    EXPECT_LT(count, 80u);
  }
}

TEST(Bootstrap, ResampleFiguresMatchTheResampleWrittenOut) {
  // Resamples are computed from record multiplicities, not from copies of the records; with
  // one resample, the interval is that resample's figure, which must equal the figure of
  // the resample written out record by record.
  const std::vector<double> scores = {0.1, 0.4, 0.35, 0.8, 0.7, 0.2, 0.65, 0.9, 0.4, 0.7, 0.35, 0.5};
  const std::vector<double> human = {1.5, 2.0, 3.5, 4.0, 3.0, 1.0, 2.5, 4.5, 2.0, 3.0, 3.5, 2.0};
  const std::vector<double> binary = {0, 0, 1, 1, 1, 0, 0, 1, 1, 0, 1, 0};
  for (uint64_t seed : {1, 2, 3, 4, 5}) {
    SCOPED_TRACE(seed);
    // Declared inside the loop so that each seed starts with empty vectors and no draws from the
    // previous one.
    std::vector<double> x, y, c;
    // The seed and resample count match those given to evaluate below. The comparison holds
    // because both then draw the same indices.
    pipeline::for_each_resample(scores.size(), {.seed = seed, .resamples = 1},
                                [&](size_t, std::span<const size_t> idx) {
                                  for (size_t i : idx) {
                                    x.push_back(scores[i]);
                                    y.push_back(human[i]);
                                    c.push_back(binary[i]);
                                  }
                                });
    const host::Value numeric =
        pipeline::evaluate(scores, human, {.seed = seed, .resamples = 1});
    // Low and high coincide for a single resample, so checking element 0 is enough. The pairwise
    // oracle is used because the written-out copies add many pairs tied in both x and y.
    EXPECT_NEAR(numeric["ci95"]["kendall"][0].as_double(), kendall_by_pairs(x, y), 1e-12);
    EXPECT_NEAR(numeric["ci95"]["spearman"][0].as_double(), pipeline::spearman(x, y), 1e-12);
    const host::Value bin = pipeline::evaluate(scores, binary, {.seed = seed, .resamples = 1});
    const auto classes = pipeline::binary_labels(c);
    // This needs a resample with both classes, or there would be no area to compare. With six
    // records of each class, twelve draws miss one with chance 1 in 2048, and the seeds are fixed.
    EXPECT_DOUBLE_EQ(bin["ci95"]["roc_auc"][0].as_double(), pipeline::roc_auc(x, classes));
    // Exact comparison works since both sides pick one of the same input scores.
    EXPECT_EQ(bin["ci95"]["best_threshold"][0].as_double(),
              pipeline::best_threshold(x, classes).threshold);
    // The 0.5 is the threshold evaluate applies when none is passed, so a change of that default
    // has to be made here too.
    EXPECT_DOUBLE_EQ(bin["ci95"]["f1"][0].as_double(),
                     pipeline::inconsistent_class_figures(x, classes, 0.5).f1);
  }
}

TEST(Bootstrap, PercentileIntervalInterpolatesBetweenOrderStatistics) {
  std::vector<double> v;
  // The values go in descending, so the interval is right only if the function orders them itself.
  for (int i = 100; i >= 0; --i) v.push_back(i);
  // NaN marks a resample without a figure. It must be left out before ordering, because it has no
  // place among sorted numbers.
  v.push_back(std::nan(""));
  const auto iv = pipeline::percentile_interval(v);
  // The 101 values stand at positions 0 to 100, and 2.5% of 100 is position 2.5, halfway between
  // the values 2 and 3. The upper end mirrors it at 97.5.
  EXPECT_DOUBLE_EQ(iv.low, 2.5);
  EXPECT_DOUBLE_EQ(iv.high, 97.5);
  EXPECT_EQ(iv.used, 101u);
  // No values at all is not an error here; the zero count tells the caller that the limits carry
  // no meaning.
  EXPECT_EQ(pipeline::percentile_interval({}).used, 0u);
}

TEST(Labels, CellsAreReadAsNumbersOrNamed) {
  // Cells may hold text or numbers. Text may have spaces around it, a leading plus sign or an
  // exponent, so "+3e-1" reads as 0.3.
  const std::vector<host::Value> cells = {host::Value("1"), host::Value(" 0 "), host::Value(0.5),
                                          host::Value(int64_t{2}), host::Value("+3e-1")};
  EXPECT_EQ(pipeline::numbers_from_cells(cells, "label column 'label'"),
            (std::vector<double>{1, 0, 0.5, 2, 0.3}));
  // Rows count from 0, so the second cell is row 1. The description passed in opens the message
  // and tells the user which column to look at.
  EXPECT_THAT(error_of<host::ValueError>([] {
                pipeline::numbers_from_cells({host::Value("1"), host::Value("yes")},
                                             "label column 'label'");
              }),
              HasSubstr("label column 'label', row 1: 'yes' is not a number"));
  EXPECT_THAT(error_of<host::ValueError>([] {
                pipeline::numbers_from_cells({host::Value::missing()}, "label column 'label'");
              }),
              HasSubstr("label column 'label', row 0: the cell is missing"));
  // Common number parsers accept "nan" as a value, so it needs its own refusal to keep NaN out of
  // the scores.
  EXPECT_THAT(error_of<host::ValueError>([] {
                pipeline::numbers_from_cells({host::Value("nan")}, "score column 's'");
              }),
              HasSubstr("score column 's', row 0: 'nan' is not a number"));
  EXPECT_EQ(pipeline::detect_label_kind(std::vector<double>{0, 1, 1}), pipeline::LabelKind::kBinary);
  // One value other than 0 and 1 is enough to make the whole column numeric.
  EXPECT_EQ(pipeline::detect_label_kind(std::vector<double>{0, 1, 2}), pipeline::LabelKind::kNumeric);
  EXPECT_EQ(pipeline::parse_label_kind("numeric"), pipeline::LabelKind::kNumeric);
  EXPECT_THAT(error_of<host::ValueError>([] { pipeline::parse_label_kind("ordinal"); }),
              HasSubstr("unknown label kind 'ordinal'"));
}

}  // namespace
