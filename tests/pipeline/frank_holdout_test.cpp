// A threshold and a calibration fitted on one half of FRANK's validation split, applied to
// the other half. The scores come from the builtin lexical-alignment scorer on whole texts:
// a stand-in for the metric, good enough to show whether what is fitted on one half carries
// over to the other.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/data_frame.hpp"
#include "models/pair.hpp"
#include "models/scoring.hpp"
#include "pipeline/calibration.hpp"
#include "pipeline/evaluation.hpp"

namespace {

struct Scored {
  std::vector<double> scores;
  std::vector<double> labels;
  std::vector<std::string> articles;  // "frank-<article>" of the id "frank-<article>-<system>"
};

const Scored& frank() {
  static const Scored data = [] {
    models::configure({.nli_model = "builtin"});
    const host::DataFrame df =
        host::read_csv(std::string(LLM_METRICS_EVAL_DATA_DIR) + "/frank_valid.csv");
    Scored s;
    s.labels = pipeline::numbers_from_cells(df.column("label"), "label column 'label'");
    const auto& context = df.column("context");
    const auto& response = df.column("response");
    for (size_t r = 0; r < df.num_rows(); ++r) {
      s.scores.push_back(models::FaithfulnessModel::score(
          models::make_pair_text(context[r].as_text(), response[r].as_text())));
      const std::string& id = df.column("id")[r].as_text();
      s.articles.push_back(id.substr(0, id.rfind('-')));
    }
    return s;
  }();
  return data;
}

struct HoldoutCase {
  const char* name;
  pipeline::SplitOptions split;
  // The least held-out balanced accuracy accepted. The file lists its CNN/DM summaries
  // (58% consistent) before its XSum ones (15%), so contiguous halves test a change of
  // domain, where a threshold carries over less well than across a shuffle.
  double least;
};

TEST(FrankHoldout, ThresholdFittedOnOneHalfHoldsOnTheOther) {
  const Scored& d = frank();
  ASSERT_EQ(d.scores.size(), 671u);
  const HoldoutCase cases[] = {
      {"articles shuffled", {.method = pipeline::SplitMethod::kShuffled, .seed = 42}, 0.70},
      {"first half, second half", {.method = pipeline::SplitMethod::kHalves}, 0.58},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto split = pipeline::development_split(d.articles, c.split);
    const auto dev_scores = pipeline::take(d.scores, split.development);
    const auto dev_labels = pipeline::binary_labels(pipeline::take(d.labels, split.development));
    const auto test_scores = pipeline::take(d.scores, split.held_out);
    const auto test_labels = pipeline::binary_labels(pipeline::take(d.labels, split.held_out));

    const auto best = pipeline::best_threshold(dev_scores, dev_labels);
    const double held_out = pipeline::balanced_accuracy(test_scores, test_labels, best.threshold);
    RecordProperty(std::string(c.name) + ": threshold", std::to_string(best.threshold));
    RecordProperty(std::string(c.name) + ": development", std::to_string(best.balanced_accuracy));
    RecordProperty(std::string(c.name) + ": held out", std::to_string(held_out));
    // Better than chance on unseen records, and not better than on the records it was tuned
    // on by more than sampling noise.
    EXPECT_GT(held_out, c.least);
    EXPECT_LT(held_out, best.balanced_accuracy + 0.05);
    // The threshold is a score of the development half, in the scorer's range.
    EXPECT_GT(best.threshold, 0.0);
    EXPECT_LT(best.threshold, 1.0);
  }
}

TEST(FrankHoldout, CalibrationFittedOnOneHalfMapsTheOther) {
  const Scored& d = frank();
  const auto split = pipeline::development_split(d.articles);
  const auto cal = pipeline::Calibration::fit(pipeline::take(d.scores, split.development),
                                              pipeline::take(d.labels, split.development),
                                              {.file = "frank_valid.csv", .label_column = "label"});
  const auto test_labels = pipeline::take(d.labels, split.held_out);
  const auto p = cal.probabilities(pipeline::take(d.scores, split.held_out));
  // Calibrated probabilities beat the development half's base rate on the held-out half
  // (a lower Brier score): the map carries information, not just the class balance.
  double base_rate = 0;
  for (size_t i : split.development) base_rate += d.labels[i];
  base_rate /= static_cast<double>(split.development.size());
  double brier = 0, brier_base = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    brier += (p[i] - test_labels[i]) * (p[i] - test_labels[i]);
    brier_base += (base_rate - test_labels[i]) * (base_rate - test_labels[i]);
  }
  brier /= static_cast<double>(p.size());
  brier_base /= static_cast<double>(p.size());
  RecordProperty("brier", std::to_string(brier));
  RecordProperty("brier_base_rate", std::to_string(brier_base));
  EXPECT_LT(brier, brier_base - 0.02);
}

}  // namespace
