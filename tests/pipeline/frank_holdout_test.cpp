// A threshold and a calibration fitted on the first half of FRANK's validation split, applied
// to the second half. The scores come from the builtin lexical-alignment scorer on whole
// texts: a stand-in for the metric, good enough to show that what is fitted on one half
// carries over to the other.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/data_frame.hpp"
#include "models/pair_text.hpp"
#include "models/scoring.hpp"
#include "pipeline/calibration.hpp"
#include "pipeline/evaluation.hpp"

namespace {

struct Scored {
  std::vector<double> scores;
  std::vector<double> labels;
};

const Scored& frank() {
  static const Scored data = [] {
    models::configure({.nli_model = "builtin"});
    const host::DataFrame df =
        host::read_csv(std::string(LLM_METRICS_SHARED_DATA_DIR) + "/faithfulness/frank_valid.csv");
    Scored s;
    s.labels = pipeline::numbers_from_cells(df.column("label"), "label column 'label'");
    const auto& context = df.column("context");
    const auto& response = df.column("response");
    for (size_t r = 0; r < df.num_rows(); ++r) {
      s.scores.push_back(models::FaithfulnessModel::score(
          models::make_pair_text(context[r].as_text(), response[r].as_text())));
    }
    return s;
  }();
  return data;
}

TEST(FrankHoldout, ThresholdFittedOnOneHalfHoldsOnTheOther) {
  const Scored& d = frank();
  ASSERT_EQ(d.scores.size(), 671u);
  const auto split = pipeline::development_split(d.scores.size());
  const auto dev_scores = pipeline::take(d.scores, split.development);
  const auto dev_labels = pipeline::binary_labels(pipeline::take(d.labels, split.development));
  const auto test_scores = pipeline::take(d.scores, split.held_out);
  const auto test_labels = pipeline::binary_labels(pipeline::take(d.labels, split.held_out));

  const auto best = pipeline::best_threshold(dev_scores, dev_labels);
  const double held_out = pipeline::balanced_accuracy(test_scores, test_labels, best.threshold);
  RecordProperty("best_threshold", std::to_string(best.threshold));
  RecordProperty("development_balanced_accuracy", std::to_string(best.balanced_accuracy));
  RecordProperty("held_out_balanced_accuracy", std::to_string(held_out));
  // Better than chance on unseen records, and not better than on the records it was tuned on
  // by more than sampling noise: the threshold generalises rather than memorises.
  EXPECT_GT(held_out, 0.55);
  EXPECT_LT(held_out, best.balanced_accuracy + 0.05);
  EXPECT_GT(pipeline::roc_auc(test_scores, test_labels), 0.55);
}

TEST(FrankHoldout, CalibrationFittedOnOneHalfMapsTheOther) {
  const Scored& d = frank();
  const auto split = pipeline::development_split(d.scores.size());
  const auto cal = pipeline::Calibration::fit(pipeline::take(d.scores, split.development),
                                              pipeline::take(d.labels, split.development),
                                              {.file = "frank_valid.csv", .label_column = "label"});
  const auto test_scores = pipeline::take(d.scores, split.held_out);
  const auto test_labels = pipeline::take(d.labels, split.held_out);
  const auto p = cal.probabilities(test_scores);
  // Calibrated probabilities are better than the base rate of the development half: a lower
  // Brier score on the held-out half.
  double base_rate = 0;
  for (size_t i : split.development) base_rate += d.labels[i];
  base_rate /= static_cast<double>(split.development.size());
  double brier = 0, brier_base = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    brier += (p[i] - test_labels[i]) * (p[i] - test_labels[i]);
    brier_base += (base_rate - test_labels[i]) * (base_rate - test_labels[i]);
  }
  RecordProperty("brier", std::to_string(brier / static_cast<double>(p.size())));
  RecordProperty("brier_base_rate", std::to_string(brier_base / static_cast<double>(p.size())));
  EXPECT_LT(brier, brier_base);
}

}  // namespace
