/*
 * Turns scores and labels into agreement figures with bootstrap intervals, and joins a metric's
 * result records with label cells to obtain those two vectors. For binary labels the records are
 * sorted by score once and collapsed into groups holding class counts, and the figures are sweeps
 * over those counts. For numeric labels RankCorrelations keeps two sorted orders and sweeps them
 * with weights. `evaluate` picks one path, computes the figures on the full data, then runs the
 * same sweeps on each resample by passing how often a record was drawn as its weight. Validation
 * has to come first, because the inner helpers divide by class totals and assume sorted, finite
 * scores.
 */
#include "pipeline/evaluation.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <system_error>

#include "host/errors.hpp"
#include "number_text.hpp"
#include "random.hpp"

namespace pipeline {

namespace {

using detail::number_text;

// The mismatch is tested first, so the later code may index both sides with one counter. The
// minimum of 2 also lets callers read element 0 without a further test.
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

// This has to run before any sort on the values: a NaN compares false with everything, which
// breaks the ordering std::sort and std::stable_sort rely on. The reported record index is
// 0-based.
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
  // Neighbouring groups hold strictly increasing scores, and no group is empty, since group_scores
  // opens one only for a record with weight.
  double score;
  uint64_t positives;
  uint64_t negatives;
};

// Returns record indices rather than sorted values, so labels and weights can be looked up through
// the same order. Equal values keep their record order because the sort is stable.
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
  // `order` must sort `scores`, because only the last group is compared: equal scores that were
  // not adjacent would open two groups. With sorted scores 0.2, 0.5, 0.5 and weights 2, 0, 1, the
  // result is one group of weight 2 at 0.2 and one of weight 1 at 0.5.
  std::vector<ScoreGroup> groups;
  for (size_t i : order) {
    const uint64_t w = weights.empty() ? 1 : weights[i];
    // Skipping before a group is opened keeps scores that a resample did not draw out of the
    // candidate thresholds.
    if (w == 0) continue;
    if (groups.empty() || groups.back().score != scores[i]) groups.push_back({scores[i], 0, 0});
    (labels[i] == 1 ? groups.back().positives : groups.back().negatives) += w;
  }
  return groups;
}

// Serves both for a whole data set and for the part of it below a threshold. Positives are label
// 1, negatives label 0.
struct ClassTotals {
  uint64_t positives = 0;
  uint64_t negatives = 0;
};

// For a resample these are weighted counts, so they add up to the number of draws, not to the
// number of different records drawn.
ClassTotals totals(const std::vector<ScoreGroup>& groups) {
  ClassTotals t;
  for (const auto& g : groups) {
    t.positives += g.positives;
    t.negatives += g.negatives;
  }
  return t;
}

// Both totals in `t` must be above zero, as they form the divisor. With (positives, negatives) of
// (0, 1), (1, 1), (1, 0) in increasing score order, the sum is 0 + 1 * (2 * 1 + 1) + 1 * (2 * 2 +
// 0) = 7, and the area is 7 / (2 * 2 * 2) = 0.875.
double auc_of(const std::vector<ScoreGroup>& groups, const ClassTotals& t) {
  // Twice the Mann-Whitney U, kept integral so that no rounding depends on the order.
  uint64_t twice_u = 0;
  uint64_t negatives_below = 0;
  for (const auto& g : groups) {
    // A positive earns 2 for each negative in a lower group and 1 for each negative in its own
    // group, which is the half credit for ties after doubling. The count of lower negatives must
    // be updated only afterwards, or the group's own negatives would earn full credit.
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
    // Groups are in increasing order, so the first one not below the threshold ends the sweep. A
    // score equal to the threshold stays out of the count and is thus predicted consistent.
    if (!(g.score < threshold)) break;
    b.positives += g.positives;
    b.negatives += g.negatives;
  }
  return b;
}

// `t` holds the class totals and `b` the part below the threshold. Positives below it are misses,
// so they are subtracted, while negatives below it are hits. With t = (2, 2) and b = (0, 1) this
// gives (2/2 + 1/2) / 2 = 0.75.
double balanced_accuracy_of(const ClassTotals& t, const ClassTotals& b) {
  const double tpr = static_cast<double>(t.positives - b.positives) / static_cast<double>(t.positives);
  const double tnr = static_cast<double>(b.negatives) / static_cast<double>(t.negatives);
  return (tpr + tnr) / 2.0;
}

// Needs at least one group and both classes present. For groups (0, 1), (1, 1), (1, 0) the keys
// are 4, 6, 6: the second and third groups tie, the lower of the two is chosen, and the balanced
// accuracy is 6 / 8 = 0.75.
ThresholdChoice best_of(const std::vector<ScoreGroup>& groups, const ClassTotals& t) {
  // 2 * n1 * n0 * balanced accuracy = TP1 * n0 + TP0 * n1: an integer, so ties are exact.
  uint64_t best_key = 0;
  std::vector<size_t> tied;
  ClassTotals b;
  for (size_t k = 0; k < groups.size(); ++k) {
    // At this point `b` covers the groups before k, which is exactly what falls below a threshold
    // equal to the score of group k. Adding group k to `b` must therefore wait until the key is
    // computed.
    const uint64_t key = (t.positives - b.positives) * t.negatives + b.negatives * t.positives;
    if (tied.empty() || key > best_key) {
      best_key = key;
      // A strictly better key discards the earlier ties and restarts the list with this group
      // alone.
      tied.assign(1, k);
    } else if (key == best_key) {
      tied.push_back(k);
    }
    b.positives += groups[k].positives;
    b.negatives += groups[k].negatives;
  }
  // Indices were appended in increasing order, so this is the median position, rounded down: 4
  // ties give index 1, 5 ties give index 2.
  const size_t chosen = tied[(tied.size() - 1) / 2];
  return {groups[chosen].score,
          static_cast<double>(best_key) /
              (2.0 * static_cast<double>(t.positives) * static_cast<double>(t.negatives))};
}

// Here the roles are reversed: a negative below the threshold is a true detection and a positive
// below it a false alarm. With t = (2, 2) and b = (0, 1), precision is 1, recall 0.5 and F1 2 *
// 0.5 / 1.5, about 0.667.
InconsistentClassFigures inconsistent_of(const ClassTotals& t, const ClassTotals& b) {
  InconsistentClassFigures f;
  const uint64_t flagged = b.positives + b.negatives;
  f.precision = flagged == 0 ? 0.0 : static_cast<double>(b.negatives) / static_cast<double>(flagged);
  f.recall = static_cast<double>(b.negatives) / static_cast<double>(t.negatives);
  // The sum is zero when no negative lies below the threshold, and dividing by it would give NaN.
  f.f1 = f.precision + f.recall == 0 ? 0.0 : 2 * f.precision * f.recall / (f.precision + f.recall);
  return f;
}

// Takes groups that are already built, so the full data and each resample go through the same
// code. The caller must have ruled out a zero class total.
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

// Picks the singular wording for exactly 1, so zero takes the plural.
std::string count_text(uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// Checks the binary requirements and returns the groups of the full data.
std::vector<ScoreGroup> checked_groups(std::span<const double> scores,
                                       std::span<const int> labels) {
  // The order of the checks matters: lengths before anything is indexed by record, finiteness
  // before the sort, and label values before grouping, since group_scores counts every label other
  // than 1 as a negative.
  check_lengths(scores.size(), labels.size());
  check_finite(scores, "score");
  for (size_t i = 0; i < labels.size(); ++i) {
    if (labels[i] != 0 && labels[i] != 1) {
      throw host::ValueError("label of record " + std::to_string(i) + " is " +
                             std::to_string(labels[i]) + ", not 0 or 1");
    }
  }
  auto groups = group_scores(scores, labels, order_by(scores), {});
  const ClassTotals t = totals(groups);
  // This guarantee lets the figure helpers divide by either class total. When there are no
  // positives, all labels are 0, which is what the message reports.
  if (t.positives == 0 || t.negatives == 0) {
    throw host::ValueError(
        "the labels hold a single class (all " + count_text(scores.size(), "record is", "records are") +
        " labelled " + (t.positives == 0 ? "0" : "1") +
        "): ROC-AUC and balanced accuracy need records labelled 0 and records labelled 1");
  }
  return groups;
}

void check_threshold(double threshold) {
  if (!std::isfinite(threshold)) {
    throw host::ValueError("the threshold must be a finite number, got " + number_text(threshold));
  }
}

// Compares with the first value, which is read only if there is an element, so an empty span
// counts as constant.
bool is_constant(std::span<const double> values) {
  return std::all_of(values.begin(), values.end(), [&](double v) { return v == values[0]; });
}

// Finiteness is checked before constancy, so a NaN is reported as such and not hidden by the
// comparison with the first value. The length check guarantees that the first element quoted in
// the messages exists.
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

// Both rank correlations of one data set, for the full data and for every bootstrap
// resample. A resample is the data with multiplicities, so the two sorts (by (x, y) and by
// y) are made once and each resample is a weighted sweep over them: O(n log k) per resample
// for k distinct labels, instead of three sorts.
class RankCorrelations {
 public:
  // The object keeps spans, not copies, so the data behind `x` and `y` must outlive it.
  RankCorrelations(std::span<const double> x, std::span<const double> y) : x_(x), y_(y) {
    const size_t n = x.size();
    by_xy_.resize(n);
    std::iota(by_xy_.begin(), by_xy_.end(), size_t{0});
    // A stable sort is not needed here: records that compare equal have the same x and the same y,
    // so swapping them changes no count.
    std::sort(by_xy_.begin(), by_xy_.end(), [&](size_t a, size_t b) {
      return x[a] < x[b] || (x[a] == x[b] && y[a] < y[b]);
    });
    by_y_ = order_by(y);
    y_rank_.resize(n);
    for (size_t k = 0; k < n; ++k) {
      const size_t i = by_y_[k];
      // Dense ranks from 0: a rank grows by one only where y changes. For y = 0.5, 0.1, 0.5 the
      // ranks are 1, 0, 1 and there are 2 distinct values.
      y_rank_[i] = k == 0 ? 0 : y_rank_[by_y_[k - 1]] + (y[i] != y[by_y_[k - 1]] ? 1 : 0);
    }
    distinct_y_ = n == 0 ? 0 : y_rank_[by_y_.back()] + 1;
    rank_x_.resize(n);
    rank_y_.resize(n);
    // The tree is indexed from 1, so y rank r lives at position r + 1 and slot 0 stays unused.
    fenwick_.resize(distinct_y_ + 1);
  }

  struct Result {
    bool defined = false;  // false when either side is constant
    double spearman = 0;
    double kendall = 0;
  };

  // `weights` empty: every record once.
  Result compute(std::span<const uint32_t> weights) {
    const auto w = [&](size_t i) -> uint64_t { return weights.empty() ? 1 : weights[i]; };
    Result r;
    uint64_t total = 0, tied_x = 0, tied_xy = 0, tied_y = 0;
    const size_t groups_x = average_ranks_weighted(by_xy_, x_, w, rank_x_, total, tied_x);
    const size_t groups_y = average_ranks_weighted(by_y_, y_, w, rank_y_, total, tied_y);
    // A resample can draw just one distinct value on a side. Returning here keeps both square
    // roots below from becoming zero divisors.
    if (groups_x < 2 || groups_y < 2) return r;
    r.defined = true;

    // Spearman: the weighted Pearson correlation of the average ranks, whose mean is
    // (n + 1) / 2 on both sides.
    const double mean = (static_cast<double>(total) + 1) / 2;
    double sxy = 0, sxx = 0, syy = 0;
    for (size_t i = 0; i < x_.size(); ++i) {
      const double wi = static_cast<double>(w(i));
      // More than a shortcut: a value that this resample did not draw at all leaves an old rank in
      // the buffer, and that rank must not be used.
      if (wi == 0) continue;
      const double dx = rank_x_[i] - mean, dy = rank_y_[i] - mean;
      sxy += wi * dx * dy;
      sxx += wi * dx * dx;
      syy += wi * dy * dy;
    }
    r.spearman = sxy / std::sqrt(sxx * syy);

    // Kendall's tau-b (Knight 1966): walking the records in (x, y) order, a discordant pair
    // is an earlier record with a strictly larger y; within a run of equal x the ys increase,
    // so no tie in x is counted. A Fenwick tree over the y ranks counts them.
    std::fill(fenwick_.begin(), fenwick_.end(), 0);
    uint64_t seen = 0, discordant = 0, run = 0;
    // An index equal to the size means there is no previous record yet.
    size_t last = x_.size();  // the previous record with weight
    for (size_t k = 0; k < by_xy_.size(); ++k) {
      const size_t i = by_xy_[k];
      const uint64_t wi = w(i);
      if (wi == 0) continue;
      // Earlier records with a y rank <= this one's.
      uint64_t not_greater = 0;
      // `p & (~p + 1)` is the lowest set bit of p, and removing it steps to the next block of the
      // prefix. For y rank 2 the loop reads positions 3 and 2, which together cover ranks 0 to 2.
      for (size_t p = y_rank_[i] + 1; p > 0; p -= p & (~p + 1)) not_greater += fenwick_[p];
      // The earlier records with a larger y are those seen minus those not greater. The tree is
      // read before this record is added to it and to `seen`, so the unsigned difference cannot
      // wrap.
      discordant += wi * (seen - not_greater);
      // Adding the lowest set bit climbs to the larger blocks that contain this rank.
      for (size_t p = y_rank_[i] + 1; p < fenwick_.size(); p += p & (~p + 1)) fenwick_[p] += wi;
      seen += wi;
      // Runs of equal (x, y) among the records with weight.
      const bool same = last < x_.size() && x_[last] == x_[i] && y_[last] == y_[i];
      // Copies of this record pair with the run so far and with each other. Weights 2 and 1 in one
      // run add 1 and then 2 * 1 + 0, together the 3 pairs among 3 equal records.
      tied_xy += (same ? run : 0) * wi + wi * (wi - 1) / 2;
      run = same ? run + wi : wi;
      last = i;
    }
    const uint64_t pairs = total * (total - 1) / 2;
    // Pairs tied on both sides are in `tied_x` and in `tied_y`, so they were subtracted twice and
    // are added back once. What remains is concordant plus discordant, and taking off twice the
    // discordant leaves the difference. For x = 1, 2, 3 and y = 1, 3, 2 this is 3 - 2 = 1, so tau
    // is 1/3.
    const double s = static_cast<double>(pairs) - static_cast<double>(tied_x) -
                     static_cast<double>(tied_y) + static_cast<double>(tied_xy) -
                     2.0 * static_cast<double>(discordant);
    r.kendall = s / std::sqrt(static_cast<double>(pairs - tied_x) *
                              static_cast<double>(pairs - tied_y));
    return r;
  }

 private:
  // Weighted average ranks along `order` (sorted by `v`); returns the number of distinct
  // values with weight, sets `total` and the pairs tied in v.
  template <typename W>
  static size_t average_ranks_weighted(const std::vector<size_t>& order, std::span<const double> v,
                                       const W& w, std::vector<double>& ranks, uint64_t& total,
                                       uint64_t& tied) {
    // Unlike the public average_ranks, this one counts a record as many times as its weight. A
    // value of weight 2 after one lower record takes positions 2 and 3, hence rank 1 + (2 + 1) / 2
    // = 2.5.
    size_t groups = 0;
    uint64_t below = 0;
    tied = 0;
    for (size_t k = 0; k < order.size();) {
      size_t j = k;
      uint64_t weight = 0;
      while (j < order.size() && v[order[j]] == v[order[k]]) weight += w(order[j++]);
      // A value with no weight takes no positions and does not count as a group. Its ranks are
      // left untouched, so callers must skip records of weight 0.
      if (weight > 0) {
        ++groups;
        // Positions below+1 .. below+weight; their mean.
        const double rank = static_cast<double>(below) + (static_cast<double>(weight) + 1) / 2;
        for (size_t m = k; m < j; ++m) ranks[order[m]] = rank;
        tied += weight * (weight - 1) / 2;
        below += weight;
      }
      k = j;
    }
    total = below;
    return groups;
  }

  // The sorted orders and y ranks are fixed by the constructor, while the average ranks and the
  // tree are scratch space that `compute` refills.
  std::span<const double> x_, y_;
  std::vector<size_t> by_xy_, by_y_, y_rank_;
  size_t distinct_y_ = 0;
  std::vector<double> rank_x_, rank_y_;
  std::vector<uint64_t> fenwick_;
};

double nan() { return std::nan(""); }

host::Value interval_value(const Interval& iv) {
  // An interval without usable resamples becomes two empty values, so the NaN bounds never reach
  // the result.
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
  // Reached only for a value that is none of the enumerators.
  return "auto";
}

LabelKind parse_label_kind(std::string_view name) {
  // Compares against label_kind_name itself, so the spelling of a name is defined in one place. A
  // new kind has to be added to this list as well.
  for (LabelKind k : {LabelKind::kAuto, LabelKind::kBinary, LabelKind::kNumeric}) {
    if (name == label_kind_name(k)) return k;
  }
  throw host::ValueError("unknown label kind '" + std::string(name) +
                         "'; expected auto, binary or numeric");
}

// Negative zero compares equal to 0, so it counts as a binary label too.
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
    // The finiteness test covers numeric cells as well as texts, so a NaN stored as a number is
    // refused here instead of passing through.
    if (cell.is_number() || cell.is_bool()) {
      if (!std::isfinite(cell.as_double())) {
        throw host::ValueError(where() + ": " + number_text(cell.as_double()) +
                               " is not a finite number");
      }
      out.push_back(cell.as_double());
      continue;
    }
    if (!cell.is_text()) {
      throw host::ValueError(where() + ": expected a number, got a " + std::string(cell.kind_name()));
    }
    // std::from_chars accepts neither leading blanks nor a plus sign, so both are removed
    // beforehand.
    std::string_view text = trim(cell.as_text());
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Parsing must consume the whole text, or "1x" would pass as 1. The finiteness test is needed
    // because from_chars accepts "nan" and "inf", while a value out of range such as "1e999" is
    // caught by the error code.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
        !std::isfinite(value)) {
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
    // The cast is exact, because the test above leaves only 0 and 1.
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

std::vector<double> average_ranks(std::span<const double> values) {
  const auto order = order_by(values);
  std::vector<double> ranks(values.size());
  for (size_t i = 0; i < order.size();) {
    // For values 10, 20, 20, 30 the run of 20s has i = 1 and j = 3, so both get rank (1 + 1 + 3) /
    // 2 = 2.5.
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
  // Empty weights make every record count once. The correlation is defined here because the check
  // has already refused constant sides.
  return RankCorrelations(x, y).compute({}).spearman;
}

double kendall_tau_b(std::span<const double> x, std::span<const double> y) {
  check_correlation(x, y);
  return RankCorrelations(x, y).compute({}).kendall;
}

std::vector<RocPoint> roc_curve(std::span<const double> scores, std::span<const int> labels) {
  const auto groups = checked_groups(scores, labels);
  const ClassTotals t = totals(groups);
  std::vector<RocPoint> points;
  points.push_back({0.0, 0.0, std::numeric_limits<double>::infinity()});
  uint64_t tp = 0, fp = 0;
  // Walks from the highest score down, so the counts hold the records at or above the current one.
  // For (positives, negatives) of (0, 1), (1, 1), (1, 0) in increasing order, the points after the
  // origin are (0, 0.5), (0.5, 1) and (1, 1).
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
    // The point is recorded before its own group is added, since records equal to the threshold
    // are not below it. The first point is thus 0.5: every positive is right and every negative
    // wrong.
    points.push_back({g.score, balanced_accuracy_of(t, b)});
    b.positives += g.positives;
    b.negatives += g.negatives;
  }
  return points;
}

void for_each_resample(size_t records, const BootstrapOptions& options,
                       const std::function<void(size_t, std::span<const size_t>)>& visit) {
  if (records == 0) return;
  // One generator runs through all the resamples, so resample b does not depend on how many are
  // requested, and raising the number only appends new ones. An extra draw anywhere in the loop
  // would shift all later indices and change the results for a given seed.
  detail::Xoshiro256 rng(options.seed);
  std::vector<size_t> indices(records);
  for (size_t b = 0; b < options.resamples; ++b) {
    for (auto& index : indices) index = static_cast<size_t>(rng.below(records));
    visit(b, indices);
  }
}

Interval percentile_interval(std::vector<double> values) {
  // NaN marks a resample without a figure. It must go before the sort, which needs a consistent
  // ordering.
  std::erase_if(values, [](double v) { return std::isnan(v); });
  Interval iv;
  iv.used = values.size();
  if (values.empty()) {
    iv.low = iv.high = nan();
    return iv;
  }
  std::sort(values.begin(), values.end());
  const auto quantile = [&](double p) {
    // With 1000 values and p = 0.025, h is 24.975, so the result lies 97.5% of the way from the
    // value at index 24 to the one at index 25.
    const double h = static_cast<double>(values.size() - 1) * p;
    const size_t lo = static_cast<size_t>(std::floor(h));
    // Without an upper neighbour, as with a single value, the largest value is the answer.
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
  // From here on the kind is either binary or numeric. A caller who forces numeric on 0/1 labels
  // gets the correlations, and one who forces binary on other labels gets the error of
  // binary_labels.
  if (kind == LabelKind::kAuto) kind = detect_label_kind(labels);

  const BootstrapOptions boot{.seed = options.seed, .resamples = options.resamples};
  host::Value result = host::Value::map();
  std::vector<std::string> keys;
  std::vector<std::vector<double>> samples;

  if (kind == LabelKind::kBinary) {
    check_threshold(options.threshold);
    const std::vector<int> classes = binary_labels(labels);
    // Kept for the resamples, which regroup the records in this order with new weights instead of
    // sorting again.
    const auto order = order_by(scores);
    const auto groups = checked_groups(scores, classes);
    const BinaryFigures f = figures_of(groups, totals(groups), options.threshold);
    keys = {"roc_auc", "balanced_accuracy", "best_threshold", "best_balanced_accuracy",
            "precision", "recall", "f1"};
    // The order of this list must match `keys`, because the figures and their samples are paired
    // by position.
    const auto as_list = [](const BinaryFigures& g) {
      return std::vector<double>{g.roc_auc,     g.balanced_accuracy,       g.best.threshold,
                                 g.best.balanced_accuracy, g.inconsistent.precision,
                                 g.inconsistent.recall,    g.inconsistent.f1};
    };
    const std::vector<double> full = as_list(f);
    for (size_t k = 0; k < keys.size(); ++k) result[keys[k]] = full[k];

    // Starting from NaN means a resample that is skipped needs no bookkeeping: its slots stay NaN
    // and are dropped when the interval is computed.
    samples.assign(keys.size(), std::vector<double>(options.resamples, nan()));
    std::vector<uint32_t> weights(scores.size());
    for_each_resample(scores.size(), boot, [&](size_t b, std::span<const size_t> indices) {
      std::fill(weights.begin(), weights.end(), 0u);
      // Turns the drawn indices into multiplicities. The weights must be cleared for each
      // resample, or the draws of earlier ones would pile up.
      for (size_t i : indices) ++weights[i];
      const auto g = group_scores(scores, classes, order, weights);
      const ClassTotals t = totals(g);
      // A resample without one of the classes would divide by zero, so all its figures stay NaN
      // and it does not count as used.
      if (t.positives == 0 || t.negatives == 0) return;
      const std::vector<double> values = as_list(figures_of(g, t, options.threshold));
      for (size_t k = 0; k < keys.size(); ++k) samples[k][b] = values[k];
    });
  } else {
    check_correlation(scores, labels);
    keys = {"spearman", "kendall"};
    // Built once, so its two sorts are shared by the full data and all resamples.
    RankCorrelations correlations(scores, labels);
    const auto full = correlations.compute({});
    result["spearman"] = full.spearman;
    result["kendall"] = full.kendall;

    samples.assign(keys.size(), std::vector<double>(options.resamples, nan()));
    std::vector<uint32_t> weights(scores.size());
    for_each_resample(scores.size(), boot, [&](size_t b, std::span<const size_t> indices) {
      std::fill(weights.begin(), weights.end(), 0u);
      for (size_t i : indices) ++weights[i];
      const auto r = correlations.compute(weights);
      if (!r.defined) return;
      samples[0][b] = r.spearman;
      samples[1][b] = r.kendall;
    });
  }

  host::Value ci = host::Value::map();
  host::Value used = host::Value::map();
  for (size_t k = 0; k < keys.size(); ++k) {
    // The samples are moved out because they are not needed again, and percentile_interval sorts
    // its own argument.
    const Interval iv = percentile_interval(std::move(samples[k]));
    ci[keys[k]] = interval_value(iv);
    used[keys[k]] = iv.used;
  }
  result["ci95"] = ci;
  result["records"] = scores.size();
  result["seed"] = options.seed;
  if (kind == LabelKind::kBinary) result["threshold"] = options.threshold;
  result["bootstrap"] = host::Value::map(
      {{"resamples", options.resamples}, {"method", "percentile"}, {"used", used}});
  return result;
}

}  // namespace pipeline

namespace pipeline {

namespace {

// A text of blanks only counts as empty, whereas a cell that is neither missing nor text, such as
// a number, is never blank.
bool blank_cell(const host::Value& cell) {
  if (cell.is_absent() || cell.is_missing()) return true;
  if (!cell.is_text()) return false;
  return cell.as_text().find_first_not_of(" \t\r\n") == std::string::npos;
}

std::string describe_record(size_t row, const host::Value& record) {
  // The record is asked for its id only if it is a map, so a message can be built for other values
  // too. An id that is neither text nor integer is left out.
  const host::Value id = record.is_map() ? record.get("record_id") : host::Value();
  std::string text = "row " + std::to_string(row + 1);
  if (id.is_text()) text += " (record '" + id.as_text() + "')";
  else if (id.is_int()) text += " (record " + id.int_text() + ")";
  return text;
}

}  // namespace

host::Value LabelledScores::skipped() const {
  return host::Value::map({{"missing_label", missing_label}, {"missing_score", missing_score}});
}

namespace {

std::string_view trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Gives a number only if the whole text is one, so "1 yes" has none. The caller trims first, since
// from_chars does not skip blanks.
std::optional<double> number_of(std::string_view text) {
  double v = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return v;
}

}  // namespace

double label_value(const host::Value& cell, const std::optional<std::string>& positive_label,
                   const std::string& what) {
  if (!positive_label) return numbers_from_cells({cell}, what).front();
  const std::string_view want = trimmed(*positive_label);
  // A text that is not a number yields no value, which never equals 1 or 0. So true matches the
  // positive labels "true" and "1", false matches "false" and "0", and "yes" matches neither.
  if (cell.is_bool())
    return want == (cell.as_bool() ? "true" : "false") ||
                   number_of(want) == (cell.as_bool() ? 1.0 : 0.0)
               ? 1.0
               : 0.0;
  if (cell.is_number()) {
    const auto p = number_of(want);
    return p && *p == cell.as_double() ? 1.0 : 0.0;
  }
  if (cell.is_text()) {
    const std::string_view got = trimmed(cell.as_text());
    if (got == want) return 1.0;
    // Numeric equality is the second chance: "1" and "1.0" differ as text but match here. If
    // either side is not a number the label is 0.
    const auto a = number_of(got), b = number_of(want);
    return a && b && *a == *b ? 1.0 : 0.0;
  }
  throw host::ValueError(what + ": " + cell.repr() + " is not a label");
}

LabelledScores labelled_scores(const std::vector<host::Value>& records, std::string_view score_key,
                               const std::vector<host::Value>& label_cells,
                               std::string_view label_column, const LabelOptions& options) {
  if (records.size() != label_cells.size())
    throw host::AssertionError("the metric returned " + std::to_string(records.size()) +
                               " records for " + std::to_string(label_cells.size()) + " rows");
  const std::string what = "label column '" + std::string(label_column) + "'";
  LabelledScores out;
  for (size_t r = 0; r < records.size(); ++r) {
    // The label is examined first, so a row lacking both label and score counts once, as a missing
    // label. An unreadable label is likewise an error even where the score is NaN.
    if (blank_cell(label_cells[r])) {
      ++out.missing_label;
      continue;
    }
    double label = 0;
    try {
      label = label_value(label_cells[r], options.positive_label, what);
    } catch (const host::ValueError&) {
      // The original message is replaced because label_value passes a one-cell list on, so the row
      // it names would be 0 whatever the real row is.
      throw host::ValueError(what + ", " + describe_record(r, records[r]) + ": " +
                             label_cells[r].repr() + " is not a number" + options.hint);
    }
    const host::Value score = records[r].get(score_key);
    if (!score.is_number())
      throw host::AssertionError(describe_record(r, records[r]) + " has no \"" +
                                 std::string(score_key) + "\" score");
    // Only NaN means that the metric could not score the record. An infinite score is kept, and
    // `evaluate` rejects it.
    if (std::isnan(score.as_double())) {
      ++out.missing_score;
      continue;
    }
    // Both vectors grow together, so equal positions belong to the same row, though they no longer
    // match the row numbers once something was skipped.
    out.scores.push_back(score.as_double());
    out.labels.push_back(label);
  }
  return out;
}

}  // namespace pipeline
