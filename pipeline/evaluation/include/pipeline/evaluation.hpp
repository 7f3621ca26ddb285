// Evaluation figures: how well a metric's scores agree with human labels.
//
//   std::vector<double> scores = ...;   // one per record, higher = more consistent
//   std::vector<double> labels = ...;   // 1 = consistent / good, 0 = not; or a human score
//   host::Value figures = pipeline::evaluate(scores, labels, {.threshold = 0.5, .seed = 42});
//   std::cout << figures.dump(2);
//
// Binary labels (every label 0 or 1) give ROC-AUC, balanced accuracy at a threshold and at
// the best threshold on the data, and precision, recall and F1 of the inconsistent class;
// numeric labels give Spearman's rho and Kendall's tau-b. Each figure comes with a bootstrap
// 95% percentile interval computed from a fixed seed, so the same input always gives the same
// output on every platform.
//
// Conventions shared by every function here:
// - A record is predicted consistent (positive) when score >= threshold, inconsistent when
//   score < threshold.
// - Precision, recall and F1 are those of the INCONSISTENT class (label 0): they answer "how
//   many of the records the metric flags are really unfaithful, and how many unfaithful ones
//   does it catch". A threshold that flags nothing has precision 0 (and F1 0), as with
//   scikit-learn's zero_division=0; it is a legitimate, if useless, classifier.
// - Figures that are undefined on the data are host::ValueError naming why, never NaN:
//   fewer than 2 records, labels of a single class, constant scores or labels for a
//   correlation, a NaN or infinite score or label.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "host/value.hpp"

namespace pipeline {

enum class LabelKind {
  kAuto,     // binary when every label is exactly 0 or 1, numeric otherwise
  kBinary,   // 0/1; anything else is a host::ValueError naming the record
  kNumeric,  // any finite number (a human quality score)
};

// "auto", "binary", "numeric".
std::string_view label_kind_name(LabelKind kind);
// The inverse of label_kind_name; host::ValueError listing the accepted names otherwise.
LabelKind parse_label_kind(std::string_view name);

// kBinary when every label is exactly 0 or 1, else kNumeric (an empty set is binary).
LabelKind detect_label_kind(std::span<const double> labels);

// The numbers in table cells: numbers (and booleans, as 0/1) as they are, texts parsed as
// decimal numbers in the C locale ("1", "0.5", " 3e-2 "). A missing, empty, non-numeric or
// non-finite ("nan", "inf") cell is a host::ValueError naming `what` (e.g. "label column
// 'label'"), the row (0-based) and the cell.
std::vector<double> numbers_from_cells(const std::vector<host::Value>& cells,
                                       std::string_view what);

// 0/1 labels as integers; host::ValueError naming the first record whose label is not
// exactly 0 or 1.
std::vector<int> binary_labels(std::span<const double> labels);

// ----------------------------------------------------------------------------------------
// Binary labels. Every function requires scores.size() == labels.size() >= 2, finite scores
// and both classes present (host::ValueError otherwise).

// The probability that a random consistent record scores above a random inconsistent one,
// ties counting half (the Mann-Whitney U statistic over n1 * n0). O(n log n).
double roc_auc(std::span<const double> scores, std::span<const int> labels);

// The mean of the recall of each class at `threshold`:
// (TP1 / n1 + TP0 / n0) / 2 with TP1 = #{label 1, score >= T}, TP0 = #{label 0, score < T}.
double balanced_accuracy(std::span<const double> scores, std::span<const int> labels,
                         double threshold);

struct ThresholdChoice {
  double threshold = 0;
  double balanced_accuracy = 0;
};

// The threshold that maximises balanced accuracy on the data.
//
// Candidates are the distinct scores: between two neighbouring distinct scores nothing
// changes, and every partition "score >= T" is reached by T = one of the scores. The one
// partition they miss, everything inconsistent (T above the maximum), has balanced accuracy
// 0.5, exactly what T = the smallest score (everything consistent) already gives, so it is
// never needed. A threshold equal to a score therefore reproduces the best balanced accuracy
// when handed back as --threshold.
//
// Ties in the maximum (compared exactly, in integer arithmetic) are resolved to the median of
// the tied candidates in increasing order (the lower of the two middle ones when their
// number is even): a threshold in the middle of a plateau is the least sensitive to
// where a few records fall, which matters when it is applied to new data.
ThresholdChoice best_threshold(std::span<const double> scores, std::span<const int> labels);

struct InconsistentClassFigures {
  double precision = 0;  // #{label 0, score < T} / #{score < T}; 0 when nothing is flagged
  double recall = 0;     // #{label 0, score < T} / #{label 0}
  double f1 = 0;         // harmonic mean of the two; 0 when both are 0
};
InconsistentClassFigures inconsistent_class_figures(std::span<const double> scores,
                                                    std::span<const int> labels,
                                                    double threshold);

// All binary figures at once, sharing one sort.
struct BinaryFigures {
  double roc_auc = 0;
  double balanced_accuracy = 0;
  ThresholdChoice best = {};
  InconsistentClassFigures inconsistent = {};
};
BinaryFigures binary_figures(std::span<const double> scores, std::span<const int> labels,
                             double threshold);

// ----------------------------------------------------------------------------------------
// Numeric labels. x.size() == y.size() >= 2, finite values, neither side constant
// (host::ValueError otherwise: a correlation with a constant is undefined).

// Ranks 1..n; tied values get the mean of the ranks they span.
std::vector<double> average_ranks(std::span<const double> values);

// Spearman's rho: the Pearson correlation of the average ranks.
double spearman(std::span<const double> x, std::span<const double> y);

// Kendall's tau-b: (concordant - discordant) / sqrt((n0 - tx) * (n0 - ty)), where n0 is the
// number of pairs and tx, ty the pairs tied in x, in y. Knight's O(n log n) algorithm.
double kendall_tau_b(std::span<const double> x, std::span<const double> y);

// ----------------------------------------------------------------------------------------
// Curves, for plots.

struct RocPoint {
  double false_positive_rate = 0;  // of label 0 records predicted consistent
  double true_positive_rate = 0;   // of label 1 records predicted consistent
  double threshold = 0;            // the smallest score predicted consistent (+inf at (0, 0))
};
// The ROC curve from (0, 0) to (1, 1), one point per distinct score taken as threshold in
// decreasing order; tied scores make one diagonal step, whose trapezoid is the half credit
// roc_auc gives ties. Same requirements as roc_auc.
std::vector<RocPoint> roc_curve(std::span<const double> scores, std::span<const int> labels);

struct ThresholdPoint {
  double threshold = 0;
  double balanced_accuracy = 0;
};
// Balanced accuracy at every candidate threshold of best_threshold, in increasing order.
std::vector<ThresholdPoint> balanced_accuracy_curve(std::span<const double> scores,
                                                    std::span<const int> labels);

// ----------------------------------------------------------------------------------------
// The evaluation result.

inline constexpr uint64_t kDefaultSeed = 42;
inline constexpr size_t kDefaultResamples = 1000;

struct EvaluationOptions {
  LabelKind label_kind = LabelKind::kAuto;
  // The threshold of "balanced_accuracy", "precision", "recall" and "f1" (binary labels).
  double threshold = 0.5;
  // Seed of the bootstrap; stated in the result (as a signed 64-bit integer, so seeds
  // above 2^63 - 1 read back negative: keep seeds below that).
  uint64_t seed = kDefaultSeed;
  // Bootstrap resamples; 0 leaves every interval null.
  size_t resamples = kDefaultResamples;
};

// A 95% bootstrap percentile interval.
struct Interval {
  double low = 0;
  double high = 0;
  // Resamples on which the figure was defined (a resample of a single class, or with a
  // constant side for a correlation, is skipped); when 0, low and high are NaN.
  size_t used = 0;
};

// The bootstrap: `resamples` resamples of n records drawn with replacement. Record indices
// come from xoshiro256** seeded through splitmix64(seed), reduced to [0, n) by rejection so
// that every index is equally likely (no <random> distribution, whose output differs between
// standard libraries); resample b draws its n indices in order after resample b - 1.
// Exposed so that other figures (a calibrated probability's Brier score, say) get intervals
// from the very same resamples.
struct BootstrapOptions {
  uint64_t seed = kDefaultSeed;
  size_t resamples = kDefaultResamples;
};
// Calls `visit(b, indices)` for b = 0 .. resamples - 1; `indices` (n entries) is valid only
// during the call.
void for_each_resample(size_t records, const BootstrapOptions& options,
                       const std::function<void(size_t, std::span<const size_t>)>& visit);

// The 2.5th and 97.5th percentiles of `values` (NaNs are dropped first) with linear
// interpolation between order statistics (numpy's default "linear" method); `used` is the
// number of values kept.
Interval percentile_interval(std::vector<double> values);

// A label cell as a number. Without `positive_label`, the cell must be a number (1 =
// supported / good, 0 = not; or a human score). With one (--positive-label), a label equal to
// it is 1 and any other label 0: equal as text ("supported", "yes"), as the same number ("1"
// and 1.0), or as a flag (true and "true"). host::ValueError naming `what` and the cell
// otherwise.
double label_value(const host::Value& cell, const std::optional<std::string>& positive_label,
                   const std::string& what);

struct LabelOptions {
  std::optional<std::string> positive_label = {};
  // Appended to the message of a label that is not a number: how the caller names the
  // positive label (the command line's flag, Python's keyword).
  std::string hint = {};
};

// The scores of a metric's per-record results joined with the labels of their rows, as
// `llm-metrics evaluate` and llm_metrics.evaluate join them.
struct LabelledScores {
  std::vector<double> scores, labels;  // of the rows with both
  int64_t missing_label = 0;           // rows whose label cell is empty (or blank)
  int64_t missing_score = 0;           // records the metric could not score (NaN)
  // {"missing_label": n, "missing_score": n}, the "skipped" entry of the figures.
  host::Value skipped() const;
};
// records[r] (with "record_id" and the score under `score_key`) is the record of row r, whose
// label is label_cells[r]. A label that is not a number is a host::ValueError naming the
// label column, the row (1-based) and its record; a record without a score, or fewer records
// than labels, a host::AssertionError.
LabelledScores labelled_scores(const std::vector<host::Value>& records, std::string_view score_key,
                               const std::vector<host::Value>& label_cells,
                               std::string_view label_column, const LabelOptions& options = {});

// The figures of `scores` against `labels` as a map whose keys are, in order:
//   binary:  "roc_auc", "balanced_accuracy", "best_threshold", "best_balanced_accuracy",
//            "precision", "recall", "f1",
//   numeric: "spearman", "kendall",
// then "ci95" (each of those keys -> [low, high], null bounds when no resample was usable),
// "records", "seed", for binary labels "threshold", and "bootstrap":
// {"resamples": B, "method": "percentile", "used": {key -> resamples used}}.
// host::ValueError for mismatched lengths, fewer than 2 records, non-finite values, a single
// class (binary), constant scores or labels (numeric), or a non-finite threshold.
host::Value evaluate(std::span<const double> scores, std::span<const double> labels,
                     const EvaluationOptions& options = {});

}  // namespace pipeline
