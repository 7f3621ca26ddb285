/*
 * Measures how well scores agree with labels, either as binary classes or as numeric ratings. The
 * binary path validates its input, sorts records by score once, groups equal scores and derives
 * each figure by sweeping the class counts of those groups. The numeric path computes rank
 * correlations from average ranks and from counts of tied and discordant pairs. The evaluate
 * function picks a path, computes the figures on the full data, recomputes them on bootstrap
 * resamples and turns those samples into percentile intervals. The unchecked helpers rely on
 * validation having run first.
 */
#include "pipeline/evaluation.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <system_error>

#include "host/errors.hpp"
#include "number_text.hpp"
#include "random.hpp"

namespace pipeline {

namespace {

using detail::number_text;

// Requires at least two records as well as equal lengths, so code after this check can read the
// first element.
void check_lengths(size_t scores, size_t labels) {
  if (scores != labels) {
    throw host::ValueError("evaluation needs one label per score, got " +
                           std::to_string(scores) + " scores and " + std::to_string(labels) +
                           " labels");
  }
  if (scores < 2) {
    throw host::ValueError("evaluation needs at least 2 records, got " + std::to_string(scores));
  }
}

// Must run before any sorting or grouping: NaN compares false with everything, which would break
// the ordering the sort needs and put each NaN in a group of its own.
void check_finite(std::span<const double> values, std::string_view what) {
  for (size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i])) {
      throw host::ValueError(std::string(what) + " of record " + std::to_string(i) +
                             " is not a finite number (" + number_text(values[i]) + ")");
    }
  }
}

// Records grouped by distinct score, in increasing order of score, with how many of each
// class fall in the group. Every binary figure is a sweep over these groups, which is what
// lets a bootstrap resample reuse the one sort of the full data.
struct ScoreGroup {
  double score;
  uint64_t positives;
  uint64_t negatives;
};

// Returns record indices, not values, so scores, labels and weights can all be read through one
// ordering. Values 0.9, 0.1, 0.5 give 1, 2, 0. Ties keep their record order.
std::vector<size_t> order_by(std::span<const double> values) {
  std::vector<size_t> order(values.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return values[a] < values[b]; });
  return order;
}

// `weights` (may be empty = all 1) counts how often each record occurs, for resamples.
std::vector<ScoreGroup> group_scores(std::span<const double> scores,
                                     std::span<const int> labels,
                                     std::span<const size_t> order,
                                     std::span<const uint32_t> weights) {
  std::vector<ScoreGroup> groups;
  for (size_t i : order) {
    const uint64_t w = weights.empty() ? 1 : weights[i];
    // A record not drawn must not open a group, or its score would be offered as a candidate
    // threshold in a resample that does not contain it.
    if (w == 0) continue;
    // Comparing with the last group alone is enough because order visits the scores in increasing
    // order, which puts equal scores next to each other.
    if (groups.empty() || groups.back().score != scores[i]) groups.push_back({scores[i], 0, 0});
    (labels[i] == 1 ? groups.back().positives : groups.back().negatives) += w;
  }
  return groups;
}

struct ClassTotals {
  uint64_t positives = 0;
  uint64_t negatives = 0;
};

ClassTotals totals(const std::vector<ScoreGroup>& groups) {
  ClassTotals t;
  for (const auto& g : groups) {
    t.positives += g.positives;
    t.negatives += g.negatives;
  }
  return t;
}

double auc_of(const std::vector<ScoreGroup>& groups, const ClassTotals& t) {
  // Twice the Mann-Whitney U, kept integral so that no rounding depends on the order.
  uint64_t twice_u = 0;
  uint64_t negatives_below = 0;
  for (const auto& g : groups) {
    // Each positive earns 2 for every negative scored lower and 1 for every negative with the same
    // score. With one negative at 0.2 and one of each class at 0.5, the sum is 1 * (2 * 1 + 1) =
    // 3, and 3 / (2 * 1 * 2) gives an area of 0.75.
    twice_u += g.positives * (2 * negatives_below + g.negatives);
    negatives_below += g.negatives;
  }
  return static_cast<double>(twice_u) /
         (2.0 * static_cast<double>(t.positives) * static_cast<double>(t.negatives));
}

// Records below the threshold (predicted inconsistent), by class.
ClassTotals below(const std::vector<ScoreGroup>& groups, double threshold) {
  ClassTotals b;
  for (const auto& g : groups) {
    // Groups ascend by score, so the first one not below the threshold ends the sweep. A score
    // equal to the threshold counts as consistent.
    if (!(g.score < threshold)) break;
    b.positives += g.positives;
    b.negatives += g.negatives;
  }
  return b;
}

// Takes the class totals and the part of them below the threshold: positives are right when not
// below it, negatives when below. Both totals must be nonzero, which callers ensure before getting
// here.
double balanced_accuracy_of(const ClassTotals& t, const ClassTotals& b) {
  const double tpr = static_cast<double>(t.positives - b.positives) / static_cast<double>(t.positives);
  const double tnr = static_cast<double>(b.negatives) / static_cast<double>(t.negatives);
  return (tpr + tnr) / 2.0;
}

// Tries each distinct score as the threshold in one pass. With one negative at 0.2 and one of each
// class at 0.5, the keys are 1 * 2 + 0 * 1 = 2 and 1 * 2 + 1 * 1 = 3, so 0.5 wins with balanced
// accuracy 3 / 4. The groups must not be empty, since a tied entry is read at the end.
ThresholdChoice best_of(const std::vector<ScoreGroup>& groups, const ClassTotals& t) {
  // 2 * n1 * n0 * balanced accuracy = TP1 * n0 + TP0 * n1: an integer, so ties are exact.
  uint64_t best_key = 0;
  std::vector<size_t> tied;
  ClassTotals b;
  for (size_t k = 0; k < groups.size(); ++k) {
    // At this point b covers only the groups before k, which are exactly the records below a
    // threshold equal to the score of group k. Adding group k first would shift every candidate by
    // one.
    const uint64_t key = (t.positives - b.positives) * t.negatives + b.negatives * t.positives;
    if (tied.empty() || key > best_key) {
      best_key = key;
      tied.assign(1, k);
    } else if (key == best_key) {
      tied.push_back(k);
    }
    b.positives += groups[k].positives;
    b.negatives += groups[k].negatives;
  }
  // Picks the middle of the tied thresholds, and the lower of the two middles when their number is
  // even: four ties choose index 1, three also choose index 1.
  const size_t chosen = tied[(tied.size() - 1) / 2];
  return {groups[chosen].score,
          static_cast<double>(best_key) /
              (2.0 * static_cast<double>(t.positives) * static_cast<double>(t.negatives))};
}

// Treats label 0 as the class being detected, so a negative below the threshold is a hit.
// Precision is set to 0 when nothing is flagged, and F1 to 0 when precision and recall are both 0,
// which avoids dividing by zero.
InconsistentClassFigures inconsistent_of(const ClassTotals& t, const ClassTotals& b) {
  InconsistentClassFigures f;
  const uint64_t flagged = b.positives + b.negatives;
  f.precision = flagged == 0 ? 0.0 : static_cast<double>(b.negatives) / static_cast<double>(flagged);
  f.recall = static_cast<double>(b.negatives) / static_cast<double>(t.negatives);
  f.f1 = f.precision + f.recall == 0 ? 0.0 : 2 * f.precision * f.recall / (f.precision + f.recall);
  return f;
}

BinaryFigures figures_of(const std::vector<ScoreGroup>& groups, const ClassTotals& t,
                         double threshold) {
  BinaryFigures f;
  const ClassTotals b = below(groups, threshold);
  f.roc_auc = auc_of(groups, t);
  f.balanced_accuracy = balanced_accuracy_of(t, b);
  f.best = best_of(groups, t);
  f.inconsistent = inconsistent_of(t, b);
  return f;
}

std::string count_text(uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// Checks the binary requirements and returns the groups of the full data.
std::vector<ScoreGroup> checked_groups(std::span<const double> scores,
                                       std::span<const int> labels) {
  check_lengths(scores.size(), labels.size());
  check_finite(scores, "score");
  // Grouping counts any label other than 1 as a negative, so a stray value such as 2 has to be
  // stopped here.
  for (size_t i = 0; i < labels.size(); ++i) {
    if (labels[i] != 0 && labels[i] != 1) {
      throw host::ValueError("label of record " + std::to_string(i) + " is " +
                             std::to_string(labels[i]) + ", not 0 or 1");
    }
  }
  auto groups = group_scores(scores, labels, order_by(scores), {});
  const ClassTotals t = totals(groups);
  // Both class totals are divisors in the figures that follow, so the groups are returned only
  // when each class is present.
  if (t.positives == 0 || t.negatives == 0) {
    throw host::ValueError(
        "the labels hold a single class (all " + count_text(scores.size(), "record is", "records are") +
        " labelled " + (t.positives == 0 ? "0" : "1") +
        "): ROC-AUC and balanced accuracy need records labelled 0 and records labelled 1");
  }
  return groups;
}

// A NaN threshold would raise no error later: no score compares below it, so the figures would
// look as if nothing had been flagged.
void check_threshold(double threshold) {
  if (!std::isfinite(threshold)) {
    throw host::ValueError("the threshold must be a finite number, got " + number_text(threshold));
  }
}

// Returns true for an empty span without reading its first element, because the predicate is then
// not called.
bool is_constant(std::span<const double> values) {
  return std::all_of(values.begin(), values.end(), [&](double v) { return v == values[0]; });
}

// A constant side has zero variance and ties every pair, so both correlations would divide by
// zero. The length check comes first because the later messages read the first element.
void check_correlation(std::span<const double> x, std::span<const double> y) {
  check_lengths(x.size(), y.size());
  check_finite(x, "score");
  check_finite(y, "label");
  if (is_constant(x)) {
    throw host::ValueError("the scores are constant (all " + number_text(x[0]) +
                           "): a rank correlation with them is undefined");
  }
  if (is_constant(y)) {
    throw host::ValueError("the labels are constant (all " + number_text(y[0]) +
                           "): a rank correlation with them is undefined");
  }
}

// Neither input may be constant, otherwise the square root is 0 and the result is NaN. The factors
// of 1/n in covariance and variances cancel, so plain sums are enough.
double pearson(const std::vector<double>& x, const std::vector<double>& y) {
  const double n = static_cast<double>(x.size());
  const double mx = std::accumulate(x.begin(), x.end(), 0.0) / n;
  const double my = std::accumulate(y.begin(), y.end(), 0.0) / n;
  double sxy = 0, sxx = 0, syy = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    sxy += (x[i] - mx) * (y[i] - my);
    sxx += (x[i] - mx) * (x[i] - mx);
    syy += (y[i] - my) * (y[i] - my);
  }
  return sxy / std::sqrt(sxx * syy);
}

// Needs equal values to be adjacent. A run of t equal values contributes t * (t - 1) / 2 pairs, so
// 1, 2, 2, 2 gives 3.
uint64_t tied_pairs(std::span<const double> sorted) {
  uint64_t pairs = 0;
  for (size_t i = 0; i < sorted.size();) {
    size_t j = i + 1;
    while (j < sorted.size() && sorted[j] == sorted[i]) ++j;
    const uint64_t t = j - i;
    pairs += t * (t - 1) / 2;
    i = j;
  }
  return pairs;
}

// Sorts `v` in place and returns the number of strict inversions (i < j, v[i] > v[j]).
uint64_t sort_counting_inversions(std::vector<double>& v) {
  std::vector<double> buffer(v.size());
  uint64_t inversions = 0;
  // Bottom-up merge sort: each pass merges neighbouring sorted runs of the current width, then
  // doubles it. Both bounds are clamped to the size, so a short or missing right-hand run at the
  // end is simply copied.
  for (size_t width = 1; width < v.size(); width *= 2) {
    for (size_t lo = 0; lo < v.size(); lo += 2 * width) {
      const size_t mid = std::min(lo + width, v.size());
      const size_t hi = std::min(lo + 2 * width, v.size());
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        // The strict comparison takes the left value on a tie, so equal values are not counted as
        // inversions.
        if (v[j] < v[i]) {
          // The left run is sorted, so everything still waiting in it also exceeds v[j]. Merging
          // 3, 5 with 4 adds 1 when 4 is taken, for the 5 that remains.
          inversions += mid - i;
          buffer[k++] = v[j++];
        } else {
          buffer[k++] = v[i++];
        }
      }
      while (i < mid) buffer[k++] = v[i++];
      while (j < hi) buffer[k++] = v[j++];
    }
    // The buffer now holds the merged runs, so swapping makes them the input of the next pass
    // without a copy.
    v.swap(buffer);
  }
  return inversions;
}

// Spearman correlation is the Pearson correlation of the ranks, with tied values sharing their
// mean rank.
double spearman_unchecked(std::span<const double> x, std::span<const double> y) {
  return pearson(average_ranks(x), average_ranks(y));
}

// Computes tau-b in O(n log n) by counting ties and inversions instead of comparing every pair.
// For x = 1, 2, 3 and y = 1, 3, 2 there are 3 pairs, no ties and 1 discordant pair, so the result
// is (3 - 2) / 3, or one third.
double kendall_unchecked(std::span<const double> x, std::span<const double> y) {
  const size_t n = x.size();
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    // Ordering equal x by y keeps pairs tied in x from showing up as inversions, and makes records
    // equal in both values adjacent for the run count below.
    return x[a] < x[b] || (x[a] == x[b] && y[a] < y[b]);
  });
  std::vector<double> xs(n), ys(n);
  for (size_t i = 0; i < n; ++i) {
    xs[i] = x[order[i]];
    ys[i] = y[order[i]];
  }
  const uint64_t pairs = static_cast<uint64_t>(n) * (n - 1) / 2;
  const uint64_t tied_x = tied_pairs(xs);
  uint64_t tied_xy = 0;
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && xs[j] == xs[i] && ys[j] == ys[i]) ++j;
    const uint64_t t = j - i;
    tied_xy += t * (t - 1) / 2;
    i = j;
  }
  // Within a run of equal x the ys are already increasing, so every inversion left is a
  // pair ordered one way by x and the other way by y: a discordant pair.
  const uint64_t discordant = sort_counting_inversions(ys);
  // Relies on the previous step having left ys fully sorted; counting earlier would miss equal y
  // values that belong to different x.
  const uint64_t tied_y = tied_pairs(ys);
  // Pairs tied in both values were subtracted twice, so they are added back once. That leaves
  // concordant plus discordant pairs, and taking away twice the discordant ones gives concordant
  // minus discordant.
  const double s = static_cast<double>(pairs) - static_cast<double>(tied_x) -
                   static_cast<double>(tied_y) + static_cast<double>(tied_xy) -
                   2.0 * static_cast<double>(discordant);
  return s / std::sqrt(static_cast<double>(pairs - tied_x) * static_cast<double>(pairs - tied_y));
}

double nan() { return std::nan(""); }

host::Value interval_value(const Interval& iv) {
  // With no usable resample the bounds are NaN, so two default values are reported in their place.
  if (iv.used == 0) return host::Value::list({host::Value(), host::Value()});
  return host::Value::list({iv.low, iv.high});
}

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

}  // namespace

std::string_view label_kind_name(LabelKind kind) {
  switch (kind) {
    case LabelKind::kAuto: return "auto";
    case LabelKind::kBinary: return "binary";
    case LabelKind::kNumeric: return "numeric";
  }
  return "auto";
}

LabelKind parse_label_kind(std::string_view name) {
  for (LabelKind k : {LabelKind::kAuto, LabelKind::kBinary, LabelKind::kNumeric}) {
    if (name == label_kind_name(k)) return k;
  }
  throw host::ValueError("unknown label kind '" + std::string(name) +
                         "'; expected auto, binary or numeric");
}

// The values must be exactly 0 or 1; a single 0.5 makes the whole set numeric. An empty span
// counts as binary.
LabelKind detect_label_kind(std::span<const double> labels) {
  const bool binary =
      std::all_of(labels.begin(), labels.end(), [](double v) { return v == 0.0 || v == 1.0; });
  return binary ? LabelKind::kBinary : LabelKind::kNumeric;
}

std::vector<double> numbers_from_cells(const std::vector<host::Value>& cells,
                                       std::string_view what) {
  std::vector<double> out;
  out.reserve(cells.size());
  for (size_t row = 0; row < cells.size(); ++row) {
    const host::Value& cell = cells[row];
    const auto where = [&] { return std::string(what) + ", row " + std::to_string(row); };
    if (cell.is_missing() || cell.is_absent()) {
      throw host::ValueError(where() + ": the cell is missing; every record needs a number");
    }
    if (cell.is_number() || cell.is_bool()) {
      out.push_back(cell.as_double());
      continue;
    }
    if (!cell.is_text()) {
      throw host::ValueError(where() + ": expected a number, got a " + std::string(cell.kind_name()));
    }
    std::string_view text = trim(cell.as_text());
    // std::from_chars does not accept a leading plus sign, so one is dropped here to let text such
    // as +0.5 parse.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Parsing must consume the whole trimmed text, so 0.5x is refused instead of being read as
    // 0.5. Spellings of infinity and NaN do parse here; evaluate rejects them later with its
    // finiteness check.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
      throw host::ValueError(where() + ": " + cell.repr() + " is not a number");
    }
    out.push_back(value);
  }
  return out;
}

std::vector<int> binary_labels(std::span<const double> labels) {
  std::vector<int> out(labels.size());
  for (size_t i = 0; i < labels.size(); ++i) {
    if (labels[i] != 0.0 && labels[i] != 1.0) {
      throw host::ValueError("label of record " + std::to_string(i) + " is " +
                             number_text(labels[i]) + ", not 0 or 1 as binary labels must be");
    }
    // The cast loses nothing, since only exact 0 and 1 get this far.
    out[i] = static_cast<int>(labels[i]);
  }
  return out;
}

double roc_auc(std::span<const double> scores, std::span<const int> labels) {
  const auto groups = checked_groups(scores, labels);
  return auc_of(groups, totals(groups));
}

double balanced_accuracy(std::span<const double> scores, std::span<const int> labels,
                         double threshold) {
  check_threshold(threshold);
  const auto groups = checked_groups(scores, labels);
  return balanced_accuracy_of(totals(groups), below(groups, threshold));
}

ThresholdChoice best_threshold(std::span<const double> scores, std::span<const int> labels) {
  const auto groups = checked_groups(scores, labels);
  return best_of(groups, totals(groups));
}

InconsistentClassFigures inconsistent_class_figures(std::span<const double> scores,
                                                    std::span<const int> labels,
                                                    double threshold) {
  check_threshold(threshold);
  const auto groups = checked_groups(scores, labels);
  return inconsistent_of(totals(groups), below(groups, threshold));
}

BinaryFigures binary_figures(std::span<const double> scores, std::span<const int> labels,
                             double threshold) {
  check_threshold(threshold);
  const auto groups = checked_groups(scores, labels);
  return figures_of(groups, totals(groups), threshold);
}

// Gives each run of equal values the mean of the ranks it spans, written back in the original
// record order. For 10, 20, 20 the run has i = 1 and j = 3, so both 20s get (1 + 1 + 3) / 2 = 2.5.
std::vector<double> average_ranks(std::span<const double> values) {
  const auto order = order_by(values);
  std::vector<double> ranks(values.size());
  for (size_t i = 0; i < order.size();) {
    size_t j = i + 1;
    while (j < order.size() && values[order[j]] == values[order[i]]) ++j;
    // Positions i .. j-1 hold ranks i+1 .. j; their mean is (i + 1 + j) / 2.
    const double rank = (static_cast<double>(i) + 1.0 + static_cast<double>(j)) / 2.0;
    for (size_t k = i; k < j; ++k) ranks[order[k]] = rank;
    i = j;
  }
  return ranks;
}

double spearman(std::span<const double> x, std::span<const double> y) {
  check_correlation(x, y);
  return spearman_unchecked(x, y);
}

double kendall_tau_b(std::span<const double> x, std::span<const double> y) {
  check_correlation(x, y);
  return kendall_unchecked(x, y);
}

std::vector<RocPoint> roc_curve(std::span<const double> scores, std::span<const int> labels) {
  const auto groups = checked_groups(scores, labels);
  const ClassTotals t = totals(groups);
  std::vector<RocPoint> points;
  // The curve starts above every score, where nothing is predicted positive and both rates are 0.
  points.push_back({0.0, 0.0, std::numeric_limits<double>::infinity()});
  uint64_t tp = 0, fp = 0;
  // Walks from the highest score down, so each point counts the records at or above its threshold.
  // Tied records enter together as one point, and the last point is (1, 1).
  for (auto g = groups.rbegin(); g != groups.rend(); ++g) {
    tp += g->positives;
    fp += g->negatives;
    points.push_back({static_cast<double>(fp) / static_cast<double>(t.negatives),
                      static_cast<double>(tp) / static_cast<double>(t.positives), g->score});
  }
  return points;
}

std::vector<ThresholdPoint> balanced_accuracy_curve(std::span<const double> scores,
                                                    std::span<const int> labels) {
  const auto groups = checked_groups(scores, labels);
  const ClassTotals t = totals(groups);
  std::vector<ThresholdPoint> points;
  ClassTotals b;
  for (const auto& g : groups) {
    // The point is added before its own group is counted as below, because a score equal to the
    // threshold is not below it. The first point is therefore 0.5: all positives right, all
    // negatives wrong.
    points.push_back({g.score, balanced_accuracy_of(t, b)});
    b.positives += g.positives;
    b.negatives += g.negatives;
  }
  return points;
}

// Draws as many indices as there are records, with replacement, from one generator seeded once.
// The order of draws is part of what makes a seed repeatable. The index buffer is reused, so a
// visitor must copy whatever it wants to keep.
void for_each_resample(size_t records, const BootstrapOptions& options,
                       const std::function<void(size_t, std::span<const size_t>)>& visit) {
  if (records == 0) return;
  detail::Xoshiro256 rng(options.seed);
  std::vector<size_t> indices(records);
  for (size_t b = 0; b < options.resamples; ++b) {
    for (auto& index : indices) index = static_cast<size_t>(rng.below(records));
    visit(b, indices);
  }
}

Interval percentile_interval(std::vector<double> values) {
  // NaN marks a resample with no defined figure. Such entries must go before the sort, which needs
  // comparable values, and the number left is reported as used.
  std::erase_if(values, [](double v) { return std::isnan(v); });
  Interval iv;
  iv.used = values.size();
  if (values.empty()) {
    iv.low = iv.high = nan();
    return iv;
  }
  std::sort(values.begin(), values.end());
  const auto quantile = [&](double p) {
    // Interpolates linearly between the two nearest sorted values. With 5 values and p = 0.025, h
    // is 0.1, so the result lies a tenth of the way from the first value to the second.
    const double h = static_cast<double>(values.size() - 1) * p;
    const size_t lo = static_cast<size_t>(std::floor(h));
    // Guards the read of the next element when the position falls on the last value, as it does
    // when there is only one.
    if (lo + 1 >= values.size()) return values.back();
    return values[lo] + (h - static_cast<double>(lo)) * (values[lo + 1] - values[lo]);
  };
  iv.low = quantile(0.025);
  iv.high = quantile(0.975);
  return iv;
}

host::Value evaluate(std::span<const double> scores, std::span<const double> labels,
                     const EvaluationOptions& options) {
  check_lengths(scores.size(), labels.size());
  check_finite(scores, "score");
  check_finite(labels, "label");
  LabelKind kind = options.label_kind;
  // The kind is settled once from the full labels and is not detected again for each resample.
  if (kind == LabelKind::kAuto) kind = detect_label_kind(labels);

  const BootstrapOptions boot{.seed = options.seed, .resamples = options.resamples};
  host::Value result = host::Value::map();
  std::vector<std::string> keys;
  std::vector<std::vector<double>> samples;

  if (kind == LabelKind::kBinary) {
    check_threshold(options.threshold);
    const std::vector<int> classes = binary_labels(labels);
    // This ordering of the full data serves every resample below: only the weights change, so no
    // resample needs a sort.
    const auto order = order_by(scores);
    const auto groups = checked_groups(scores, classes);
    const BinaryFigures f = figures_of(groups, totals(groups), options.threshold);
    keys = {"roc_auc", "balanced_accuracy", "best_threshold", "best_balanced_accuracy",
            "precision", "recall", "f1"};
    // The values must stay in the same order as keys, since results and samples are matched to
    // names by index.
    const auto as_list = [](const BinaryFigures& g) {
      return std::vector<double>{g.roc_auc,     g.balanced_accuracy,       g.best.threshold,
                                 g.best.balanced_accuracy, g.inconsistent.precision,
                                 g.inconsistent.recall,    g.inconsistent.f1};
    };
    const std::vector<double> full = as_list(f);
    for (size_t k = 0; k < keys.size(); ++k) result[keys[k]] = full[k];

    // Every slot starts as NaN, so a resample that is skipped below stays marked as unusable
    // without further bookkeeping.
    samples.assign(keys.size(), std::vector<double>(options.resamples, nan()));
    std::vector<uint32_t> weights(scores.size());
    for_each_resample(scores.size(), boot, [&](size_t b, std::span<const size_t> indices) {
      // Weights are reused between resamples and must be cleared first. Indices 2, 0, 2 over three
      // records give weights 1, 0, 2.
      std::fill(weights.begin(), weights.end(), 0u);
      for (size_t i : indices) ++weights[i];
      const auto g = group_scores(scores, classes, order, weights);
      const ClassTotals t = totals(g);
      // A resample can happen to draw one class only, which would make the divisors zero, so it is
      // left out.
      if (t.positives == 0 || t.negatives == 0) return;
      const std::vector<double> values = as_list(figures_of(g, t, options.threshold));
      for (size_t k = 0; k < keys.size(); ++k) samples[k][b] = values[k];
    });
  } else {
    check_correlation(scores, labels);
    keys = {"spearman", "kendall"};
    result["spearman"] = spearman_unchecked(scores, labels);
    result["kendall"] = kendall_unchecked(scores, labels);

    samples.assign(keys.size(), std::vector<double>(options.resamples, nan()));
    std::vector<double> x(scores.size()), y(scores.size());
    for_each_resample(scores.size(), boot, [&](size_t b, std::span<const size_t> indices) {
      for (size_t i = 0; i < indices.size(); ++i) {
        // Score and label are taken through the same index, which keeps each record's pair
        // together.
        x[i] = scores[indices[i]];
        y[i] = labels[indices[i]];
      }
      // Data that varies as a whole can still yield a constant resample, for which the
      // correlations are undefined.
      if (is_constant(x) || is_constant(y)) return;
      samples[0][b] = spearman_unchecked(x, y);
      samples[1][b] = kendall_unchecked(x, y);
    });
  }

  host::Value ci = host::Value::map();
  host::Value used = host::Value::map();
  for (size_t k = 0; k < keys.size(); ++k) {
    const Interval iv = percentile_interval(std::move(samples[k]));
    ci[keys[k]] = interval_value(iv);
    // Kept per figure, so a reader can see how many of the requested resamples stand behind each
    // interval.
    used[keys[k]] = iv.used;
  }
  result["ci95"] = ci;
  result["records"] = scores.size();
  result["seed"] = options.seed;
  // The threshold is reported only for binary labels, as the rank correlations do not use it.
  if (kind == LabelKind::kBinary) result["threshold"] = options.threshold;
  result["bootstrap"] = host::Value::map(
      {{"resamples", options.resamples}, {"method", "percentile"}, {"used", used}});
  return result;
}

}  // namespace pipeline
