/*
 * Fits, stores, applies and checks a monotone map from scores to probabilities, and draws the
 * development splits that feed it. Fitting sorts the records, pools equal scores and runs the
 * pool-adjacent-violators pass, whose blocks become the knots; a map can also come from JSON, and
 * then it must pass validation before it is returned. Applying a score first checks it against the
 * accepted range, then interpolates between knots, and this relies on scores that strictly
 * increase from knot to knot. The table entry point chains it all: it reads cells, splits the kept
 * rows, fits on one side, checks on the other and records the outcome beside the map. Refusals are
 * thrown as host errors whose messages name the record, field or column concerned.
 */
#include "pipeline/calibration.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <fstream>
#include <limits>
#include <numeric>
#include <sstream>
#include <unordered_map>

#include "host/errors.hpp"
#include "pipeline/evaluation.hpp"
#include "pipeline/plots.hpp"
#include "number_text.hpp"
#include "random.hpp"

namespace pipeline {

namespace {

constexpr std::string_view kFormat = "llm-metrics calibration";
// Reading accepts this exact number and nothing else, so a change to the stored layout needs a new
// value here together with matching changes in to_value and from_value.
constexpr int64_t kVersion = 1;

std::string num(double d) { return detail::number_text(d); }

// Scores recomputed elsewhere may differ from the fitted ones in the last bits.
double rounding_slack(double lo, double hi) {
  // The floor of 1.0 keeps the slack from vanishing for scores near zero. Scores from 0.2 to 0.8
  // get 1e-9, while scores from -500 to 200 get 5e-7.
  return 1e-9 * std::max({1.0, std::fabs(lo), std::fabs(hi)});
}

// A run of adjacent points that share one fitted value. The sum and weight are kept rather than
// the mean, so that two blocks merge by plain addition. `points` counts the input points covered,
// whatever their weights, and callers use it to walk back to the original positions.
struct Block {
  double weighted_sum;
  double weight;
  size_t points;
  double mean() const { return weighted_sum / weight; }
};

// Pool-adjacent-violators over a stack of blocks: each new point becomes a block and is
// merged with its left neighbour while that neighbour's mean is higher. Every merge removes
// a block for good, so the whole pass is linear.
std::vector<Block> pool_adjacent_violators(std::span<const double> y,
                                           std::span<const double> weights) {
  std::vector<Block> blocks;
  blocks.reserve(y.size());
  for (size_t i = 0; i < y.size(); ++i) {
    const double w = weights.empty() ? 1.0 : weights[i];
    blocks.push_back({w * y[i], w, 1});
    // The test is strict, so neighbours with equal means stay separate blocks. It repeats because
    // a merge lowers the mean on the left, which may now violate the order with the block before
    // it. For 1, 3, 2 the last two merge into sum 5, weight 2, mean 2.5, and the loop stops
    // because 1 is not above 2.5.
    while (blocks.size() > 1 && blocks[blocks.size() - 2].mean() > blocks.back().mean()) {
      // Copied before pop_back, which destroys the element whose sums are added to the new top of
      // the stack.
      const Block top = blocks.back();
      blocks.pop_back();
      blocks.back().weighted_sum += top.weighted_sum;
      blocks.back().weight += top.weight;
      blocks.back().points += top.points;
    }
  }
  return blocks;
}

// Looks up a required key. A value that is not a map, a missing key and a key holding an absent
// value all give the same error, so nested lookups such as those in "fitted_on" need no type check
// of their own first.
const host::Value& field(const host::Value& map, std::string_view key, std::string_view origin) {
  if (!map.is_map() || !map.contains(key) || map.at(key).is_absent()) {
    throw host::ValueError(std::string(origin) + ": not a calibration map, the field \"" +
                           std::string(key) + "\" is missing");
  }
  return map.at(key);
}

// Refusing NaN and infinities here matters to validate(), whose range tests on probabilities and
// scores are comparisons that a NaN would slip through.
double number_field(const host::Value& v, std::string_view key, std::string_view origin) {
  if (!v.is_number() || !std::isfinite(v.as_double())) {
    throw host::ValueError(std::string(origin) + ": the field \"" + std::string(key) +
                           "\" must be a finite number, got " + v.repr());
  }
  return v.as_double();
}

const std::string& text_field(const host::Value& v, std::string_view key, std::string_view origin) {
  if (!v.is_text()) {
    throw host::ValueError(std::string(origin) + ": the field \"" + std::string(key) +
                           "\" must be a text, got " + v.repr());
  }
  return v.as_text();
}

}  // namespace

// Checks all the input, then expands each block back into as many copies of its mean as it has
// points, so the result lines up with `y` index by index. Empty input gives an empty result.
std::vector<double> isotonic_regression(std::span<const double> y,
                                        std::span<const double> weights) {
  if (!weights.empty() && weights.size() != y.size()) {
    throw host::ValueError("isotonic regression needs one weight per value, got " +
                           std::to_string(weights.size()) + " weights for " +
                           std::to_string(y.size()) + " values");
  }
  // These checks must come before the pooling: a NaN mean compares false with everything and would
  // quietly stop merges, and a zero weight could lead to a division of zero by zero in
  // Block::mean().
  for (size_t i = 0; i < y.size(); ++i) {
    if (!std::isfinite(y[i])) {
      throw host::ValueError("isotonic regression: value " + std::to_string(i) + " is " + num(y[i]));
    }
    if (!weights.empty() && !(std::isfinite(weights[i]) && weights[i] > 0)) {
      throw host::ValueError("isotonic regression: weight " + std::to_string(i) + " is " +
                             num(weights[i]) + "; weights must be positive and finite");
    }
  }
  std::vector<double> fitted;
  fitted.reserve(y.size());
  for (const Block& b : pool_adjacent_violators(y, weights)) fitted.insert(fitted.end(), b.points, b.mean());
  return fitted;
}

std::string data_hash(std::span<const double> scores, std::span<const double> labels) {
  // The FNV-1a 64-bit offset basis; the multiplier below is the matching prime. Changing either,
  // or the order in which values are fed, changes the hash of data that stored maps already name.
  uint64_t h = 0xcbf29ce484222325ULL;
  const auto feed = [&](double d) {
    const uint64_t bits = std::bit_cast<uint64_t>(d);
    // Shifting the bits out from the lowest byte up gives the same order on any host, whatever its
    // own endianness. The hash sees bit patterns, so 0.0 and -0.0 count as different data.
    for (int byte = 0; byte < 8; ++byte) {
      h ^= (bits >> (8 * byte)) & 0xffU;
      h *= 0x100000001b3ULL;
    }
  };
  // With spans of unequal length the longer one's tail is still hashed, instead of being read past
  // the end of the shorter one or dropped.
  const size_t n = std::max(scores.size(), labels.size());
  for (size_t i = 0; i < n; ++i) {
    if (i < scores.size()) feed(scores[i]);
    if (i < labels.size()) feed(labels[i]);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "fnv1a64:";
  // Sixteen steps of four bits, highest first, so leading zeros are kept and the text has a fixed
  // length.
  for (int shift = 60; shift >= 0; shift -= 4) out += kHex[(h >> shift) & 0xfU];
  return out;
}

// Goes from records to distinct scores to blocks to knots. The caller's order is left untouched,
// because the data hash is taken over it.
Calibration Calibration::fit(std::span<const double> scores, std::span<const double> labels,
                             CalibrationSource source, const CalibrationOptions& options) {
  // Written as a negated conjunction so that NaN is refused along with negative and infinite
  // values.
  if (!(std::isfinite(options.range_tolerance) && options.range_tolerance >= 0)) {
    throw host::ValueError("the calibration's range tolerance must be a non-negative number, got " +
                           num(options.range_tolerance));
  }
  // The same requirements as the binary figures (lengths, finiteness, 0/1, both classes).
  const std::vector<int> classes = binary_labels(labels);
  (void)roc_auc(scores, classes);

  // Indices are sorted rather than the data, so each score stays paired with its class and
  // `scores` and `labels` can still be hashed in the order given.
  std::vector<size_t> order(scores.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return scores[a] < scores[b]; });
  std::vector<double> xs, ys, ws;
  for (size_t i : order) {
    // Equal scores are adjacent after the sort, so comparing with the last one is enough to group
    // them. ys gathers the count of label 1 and ws the count of records; the division below turns
    // ys into a frequency. Scores 0.2, 0.2, 0.5 with labels 0, 1, 1 give xs {0.2, 0.5}, ys {0.5,
    // 1} and ws {2, 1}.
    if (xs.empty() || xs.back() != scores[i]) {
      xs.push_back(scores[i]);
      ys.push_back(0);
      ws.push_back(0);
    }
    ys.back() += classes[i];
    ws.back() += 1;
  }
  for (size_t k = 0; k < ys.size(); ++k) ys[k] /= ws[k];

  Calibration c;
  c.options_ = options;
  // `first` and `last` index xs, and the blocks cover it from left to right without gaps. With xs
  // {0.1, 0.2, 0.3, 0.4} and ys {0, 1, 0, 1} at equal weights, the middle two pool to 0.5 and the
  // knots are (0.1, 0), (0.2, 0.5), (0.3, 0.5), (0.4, 1).
  size_t first = 0;
  for (const Block& b : pool_adjacent_violators(ys, ws)) {
    const size_t last = first + b.points - 1;
    // Summing and dividing weighted frequencies can round a hair outside [0, 1], and validate()
    // would then refuse the map when it is read back.
    const double p = std::clamp(b.mean(), 0.0, 1.0);
    c.knots_.push_back({xs[first], p});
    // A block of one point gives a single knot. A second one at the same score would break the
    // strict increase that validate() demands and leave a zero width to divide by in
    // probability().
    if (last != first) c.knots_.push_back({xs[last], p});
    first = last + 1;
  }
  source.rows = scores.size();
  // Taken in the caller's record order, so the same records in another order give another hash.
  source.hash = data_hash(scores, labels);
  source.score_min = xs.front();
  source.score_max = xs.back();
  c.source_ = std::move(source);
  return c;
}

// For fitted scores from 0.2 to 0.8 and a tolerance of 0.1 the width is 0.6, so scores are
// accepted down to 0.14, less the rounding slack. When the fitted scores are all equal the width
// is 0 and the slack alone remains.
double Calibration::lowest_accepted() const {
  const double width = source_.score_max - source_.score_min;
  return source_.score_min - options_.range_tolerance * width -
         rounding_slack(source_.score_min, source_.score_max);
}

double Calibration::highest_accepted() const {
  const double width = source_.score_max - source_.score_min;
  return source_.score_max + options_.range_tolerance * width +
         rounding_slack(source_.score_min, source_.score_max);
}

// Stops at the first score that is not finite or lies outside the bounds; an empty span passes.
// The message speaks of "score" for a single value and of "record i" for a batch, so a caller
// passing one value at a time has to add the record's name itself.
void Calibration::check_range(std::span<const double> scores) const {
  const double lo = lowest_accepted(), hi = highest_accepted();
  for (size_t i = 0; i < scores.size(); ++i) {
    const double s = scores[i];
    if (std::isfinite(s) && s >= lo && s <= hi) continue;
    const std::string fitted = source_.file.empty() ? std::string("the calibration")
                                                    : "the calibration fitted on '" + source_.file + "'";
    throw host::ValueError(
        fitted + " (scores " + num(source_.score_min) + " to " + num(source_.score_max) +
        ") does not match the score's range: " +
        (scores.size() == 1 ? std::string("score ") : "record " + std::to_string(i) + " scores ") +
        num(s) + ", outside the accepted " + num(lo) + " to " + num(hi));
  }
}

double Calibration::probability(double score) const {
  check_range(std::span<const double>(&score, 1));
  // These two returns hold the end values flat within the tolerance. They also guarantee that a
  // score going further lies strictly between the first and last knots, so `upper` below is
  // neither begin() nor end() and both neighbours exist. A map with one knot is answered entirely
  // here.
  if (score <= knots_.front().score) return knots_.front().probability;
  if (score >= knots_.back().score) return knots_.back().probability;
  const auto upper = std::upper_bound(
      knots_.begin(), knots_.end(), score,
      [](double s, const CalibrationKnot& k) { return s < k.score; });
  const CalibrationKnot& right = *upper;
  const CalibrationKnot& left = *(upper - 1);
  if (score == left.score) return left.probability;
  // The denominator cannot be zero because knot scores strictly increase. Between (0.3, 0.5) and
  // (0.4, 1), a score of 0.35 gives t = 0.5 and a probability of 0.75.
  const double t = (score - left.score) / (right.score - left.score);
  return left.probability + t * (right.probability - left.probability);
}

std::vector<double> Calibration::probabilities(std::span<const double> scores) const {
  // The whole batch is checked before anything is mapped, so the error carries the record's index;
  // the check repeated inside probability() sees one score and could not name it.
  check_range(scores);
  std::vector<double> out;
  out.reserve(scores.size());
  for (double s : scores) out.push_back(probability(s));
  return out;
}

// The keys written here are the ones from_value() requires, so the two must change together.
host::Value Calibration::to_value() const {
  host::Value knots = host::Value::list();
  for (const auto& k : knots_) knots.push_back(host::Value::list({k.score, k.probability}));
  return host::Value::map({
      {"format", std::string(kFormat)},
      {"version", kVersion},
      {"method", "isotonic"},
      {"interpolation", "linear"},
      {"fitted_on", host::Value::map({
                        {"file", source_.file},
                        {"label_column", source_.label_column},
                        {"rows", source_.rows},
                        {"hash", source_.hash},
                        {"score_range", host::Value::list({source_.score_min, source_.score_max})},
                    })},
      {"range_tolerance", options_.range_tolerance},
      {"knots", knots},
  });
}

std::string Calibration::to_json(int indent) const { return to_value().dump(indent) + "\n"; }

// Reads the fields to_value() writes and passes over other keys, so the extra ones
// calibrate_table() adds beside them do not prevent loading. Types are checked field by field, and
// the relations between fields at the end by validate().
Calibration Calibration::from_value(const host::Value& value, std::string_view origin) {
  const auto expect_text = [&](std::string_view key, std::string_view want) {
    const std::string& got = text_field(field(value, key, origin), key, origin);
    if (got != want) {
      throw host::ValueError(std::string(origin) + ": the field \"" + std::string(key) +
                             "\" is '" + got + "', expected '" + std::string(want) + "'");
    }
  };
  expect_text("format", kFormat);
  const host::Value& version = field(value, "version", origin);
  if (!version.is_int() || version.as_int() != kVersion) {
    throw host::ValueError(std::string(origin) + ": calibration version " + version.repr() +
                           " is not supported; this build reads version " +
                           std::to_string(kVersion));
  }
  expect_text("method", "isotonic");
  expect_text("interpolation", "linear");

  Calibration c;
  const host::Value& fitted = field(value, "fitted_on", origin);
  c.source_.file = text_field(field(fitted, "file", origin), "file", origin);
  c.source_.label_column = text_field(field(fitted, "label_column", origin), "label_column", origin);
  const host::Value& rows = field(fitted, "rows", origin);
  // The sign is checked before the cast to size_t, which would turn a negative count into a huge
  // one.
  if (!rows.is_int() || rows.as_int() < 0) {
    throw host::ValueError(std::string(origin) + ": the field \"rows\" must be a count, got " +
                           rows.repr());
  }
  c.source_.rows = static_cast<size_t>(rows.as_int());
  c.source_.hash = text_field(field(fitted, "hash", origin), "hash", origin);
  const host::Value& range = field(fitted, "score_range", origin);
  if (!range.is_list() || range.size() != 2) {
    throw host::ValueError(std::string(origin) +
                           ": the field \"score_range\" must be [lowest, highest], got " + range.repr());
  }
  c.source_.score_min = number_field(range[0], "score_range", origin);
  c.source_.score_max = number_field(range[1], "score_range", origin);
  c.options_.range_tolerance =
      number_field(field(value, "range_tolerance", origin), "range_tolerance", origin);

  const host::Value& knots = field(value, "knots", origin);
  if (!knots.is_list()) {
    throw host::ValueError(std::string(origin) + ": the field \"knots\" must be a list of [score, probability]");
  }
  for (const host::Value& k : knots.as_list()) {
    if (!k.is_list() || k.size() != 2) {
      throw host::ValueError(std::string(origin) + ": a knot must be [score, probability], got " + k.repr());
    }
    c.knots_.push_back({number_field(k[0], "knots", origin), number_field(k[1], "knots", origin)});
  }
  // Has to run once every field is filled, since it compares the knots with the recorded range and
  // with one another.
  c.validate(origin);
  return c;
}

// Enforces what probability() relies on: at least one knot, because it reads front() and back();
// strictly increasing scores, for the binary search and the division; and probabilities that never
// fall and stay in [0, 1], so that interpolated values do too.
void Calibration::validate(std::string_view origin) const {
  const std::string where(origin);
  if (knots_.empty()) throw host::ValueError(where + ": the calibration has no knots");
  if (!(source_.score_min <= source_.score_max)) {
    throw host::ValueError(where + ": the score range " + num(source_.score_min) + " to " +
                           num(source_.score_max) + " is reversed");
  }
  if (options_.range_tolerance < 0) {
    throw host::ValueError(where + ": the range tolerance must not be negative");
  }
  for (size_t i = 0; i < knots_.size(); ++i) {
    const CalibrationKnot& k = knots_[i];
    if (k.probability < 0 || k.probability > 1) {
      throw host::ValueError(where + ": knot " + std::to_string(i) + " has probability " +
                             num(k.probability) + ", outside [0, 1]");
    }
    if (k.score < source_.score_min || k.score > source_.score_max) {
      throw host::ValueError(where + ": knot " + std::to_string(i) + " at score " + num(k.score) +
                             " lies outside the recorded score range " + num(source_.score_min) +
                             " to " + num(source_.score_max));
    }
    if (i > 0 && !(knots_[i - 1].score < k.score)) {
      throw host::ValueError(where + ": the knots' scores must increase, but knot " +
                             std::to_string(i) + " follows " + num(knots_[i - 1].score) +
                             " with " + num(k.score));
    }
    if (i > 0 && knots_[i - 1].probability > k.probability) {
      throw host::ValueError(where + ": the map must not decrease, but knot " +
                             std::to_string(i) + " falls from " + num(knots_[i - 1].probability) +
                             " to " + num(k.probability));
    }
  }
}

Calibration Calibration::from_json(std::string_view json_text, std::string_view origin) {
  host::Value v;
  try {
    // Only the parsing is inside the try. from_value() already puts `origin` in its messages, and
    // wrapping them as well would name it twice.
    v = host::Value::parse(json_text);
  } catch (const host::ValueError& e) {
    throw host::ValueError(std::string(origin) + ": not a calibration map (" + e.what() + ")");
  }
  return from_value(v, origin);
}

void Calibration::save(const std::string& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw host::ValueError("cannot write the calibration to '" + path + "'");
  out << to_json();
  // Closing flushes the buffered text, so a write that fails late, on a full disk for instance,
  // shows in the stream state tested next.
  out.close();
  if (!out) throw host::ValueError("cannot write the calibration to '" + path + "'");
}

Calibration Calibration::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw host::ValueError("cannot read the calibration file '" + path + "'");
  std::ostringstream text;
  text << in.rdbuf();
  // The path serves as the origin, so errors about the content name the file.
  return from_json(text.str(), path);
}

// Scores outside the accepted range are counted and left out instead of raising an error, unlike
// in probabilities(). The figures therefore describe the `records` that remain, and `records` plus
// `out_of_range` equals the number of scores given.
CalibrationCheck check_calibration(const Calibration& calibration, std::span<const double> scores,
                                   std::span<const double> labels,
                                   const CalibrationCheckOptions& options) {
  if (scores.size() != labels.size()) {
    throw host::ValueError("a calibration check needs one label per score, got " +
                           std::to_string(scores.size()) + " scores and " +
                           std::to_string(labels.size()) + " labels");
  }
  CalibrationCheck check;
  check.bins = options.bins;
  std::vector<double> probabilities;
  std::vector<int> classes;
  const double lo = calibration.lowest_accepted(), hi = calibration.highest_accepted();
  for (size_t i = 0; i < scores.size(); ++i) {
    // This must precede the range test, where NaN compares false on both sides and would be
    // treated as in range.
    if (!std::isfinite(scores[i]))
      throw host::ValueError("calibration check: record " + std::to_string(i) + " scores " + num(scores[i]));
    if (labels[i] != 0 && labels[i] != 1)
      throw host::ValueError("calibration check: the label of record " + std::to_string(i) + " is " +
                             num(labels[i]) + ", not 0 or 1");
    // What `faithfulness --calibration` would refuse is not a figure of the map.
    if (scores[i] < lo || scores[i] > hi) {
      ++check.out_of_range;
      continue;
    }
    probabilities.push_back(calibration.probability(scores[i]));
    classes.push_back(static_cast<int>(labels[i]));
  }
  if (probabilities.empty()) {
    throw host::ValueError("calibration check: none of the " + std::to_string(scores.size()) +
                           " records scores within the map's accepted range " + num(lo) + " to " +
                           num(hi));
  }
  check.records = probabilities.size();
  // ROC-AUC compares records of the two classes, so with one class it has no value and NaN is
  // reported. The other figures are still computed.
  const bool both = std::find(classes.begin(), classes.end(), 0) != classes.end() &&
                    std::find(classes.begin(), classes.end(), 1) != classes.end();
  check.roc_auc = both ? roc_auc(probabilities, classes) : std::numeric_limits<double>::quiet_NaN();
  double squares = 0;
  for (size_t i = 0; i < probabilities.size(); ++i) {
    const double d = probabilities[i] - classes[i];
    squares += d * d;
  }
  // Probabilities 0.8 and 0.3 with labels 1 and 0 give squares 0.04 and 0.09, and a score of
  // 0.065.
  check.brier = squares / static_cast<double>(probabilities.size());
  double gaps = 0;
  // Each bin's gap counts in proportion to its records, and empty bins are skipped. Gaps of 0.1
  // over 30 records and 0.3 over 10 give (3 + 3) / 40 = 0.15.
  for (const ReliabilityBin& b : reliability_bins(probabilities, classes, {.bins = options.bins}))
    if (b.count > 0) gaps += static_cast<double>(b.count) * std::fabs(b.observed - b.mean_predicted);
  check.expected_calibration_error = gaps / static_cast<double>(probabilities.size());
  return check;
}

host::Value check_to_value(const CalibrationCheck& check) {
  return host::Value::map({
      {"records", check.records},
      {"out_of_range", check.out_of_range},
      {"roc_auc", check.roc_auc},
      {"brier", check.brier},
      {"expected_calibration_error", check.expected_calibration_error},
      {"bins", check.bins},
  });
}

namespace {

// `group_of[i]` numbers record i's group, groups numbered by first appearance.
Split split_groups(const std::vector<size_t>& group_of, size_t group_count,
                   const SplitOptions& options) {
  const size_t records = group_of.size();
  if (records < 2) {
    throw host::ValueError("a development split needs at least 2 records, got " +
                           std::to_string(records));
  }
  if (group_count < 2) {
    throw host::ValueError("a development split needs at least 2 groups, but all " +
                           std::to_string(records) + " records share one");
  }
  const double exact = static_cast<double>(records) * options.fraction;
  // A fraction outside (0, 1), NaN included, gives a target of 0, which ends in the error about an
  // empty side below. It also keeps a negative or NaN value away from the cast to size_t, where
  // the result would be undefined.
  const size_t target =
      options.fraction > 0 && options.fraction < 1 ? static_cast<size_t>(std::floor(exact)) : 0;
  std::vector<size_t> order(group_count);
  std::iota(order.begin(), order.end(), size_t{0});
  if (options.method == SplitMethod::kShuffled) {
    detail::Xoshiro256 rng(options.seed);
    // Starting from group_count - 1 cannot wrap around, since fewer than two groups was refused
    // above. The draws depend on the seed and the number of groups, not on the groups' sizes.
    for (size_t i = group_count - 1; i > 0; --i) {
      std::swap(order[i], order[static_cast<size_t>(rng.below(i + 1))]);
    }
  }
  std::vector<size_t> size(group_count, 0);
  for (size_t g : group_of) ++size[g];
  std::vector<bool> develops(group_count, false);
  size_t taken = 0;
  for (size_t g : order) {
    // A group is never cut, so the target can be overshot. With 10 records, a fraction of 0.5 and
    // groups of 4, 3 and 3 in that order, 4 is below 5, the next group is taken as well, and 7
    // records develop while 3 are held out.
    if (taken >= target) break;
    develops[g] = true;
    taken += size[g];
  }
  // Overshooting can also swallow everything: groups of 1 and then 9 records with a target of 5
  // would leave nothing to check on, and that is refused here. Another seed may order the same
  // groups so that the split succeeds.
  if (taken == 0 || taken >= records) {
    throw host::ValueError("a development fraction of " + num(options.fraction) + " of " +
                           std::to_string(records) + " records in " +
                           std::to_string(group_count) +
                           " groups leaves one side of the split empty");
  }
  Split split;
  // Walking the records in their own order, not the shuffled one, is what leaves both index lists
  // increasing.
  for (size_t i = 0; i < records; ++i) {
    (develops[group_of[i]] ? split.development : split.held_out).push_back(i);
  }
  return split;
}

}  // namespace

// Makes each record its own group, so the target is met exactly: 5 records at 0.5 give 2 that
// develop and 3 held out.
Split development_split(size_t records, const SplitOptions& options) {
  std::vector<size_t> group_of(records);
  std::iota(group_of.begin(), group_of.end(), size_t{0});
  return split_groups(group_of, records, options);
}

Split development_split(const std::vector<std::string>& groups, const SplitOptions& options) {
  std::unordered_map<std::string_view, size_t> number;
  std::vector<size_t> group_of;
  group_of.reserve(groups.size());
  // emplace leaves an existing key alone and returns its entry, so a repeated name gets the number
  // of its first appearance: a, b, a become 0, 1, 0. The keys are views into `groups`, which
  // outlives the table.
  for (const auto& g : groups) group_of.push_back(number.emplace(g, number.size()).first->second);
  return split_groups(group_of, number.size(), options);
}

// The order of `indices` is kept and a repeated index repeats its value.
std::vector<double> take(std::span<const double> values, std::span<const size_t> indices) {
  std::vector<double> out;
  out.reserve(indices.size());
  for (size_t i : indices) {
    if (i >= values.size()) {
      throw host::IndexError("record " + std::to_string(i) + " is out of range for " +
                             std::to_string(values.size()) + " values");
    }
    out.push_back(values[i]);
  }
  return out;
}

}  // namespace pipeline

namespace pipeline {

// Works in two passes: the first reads and checks every score, the second writes. Keeping every
// check in the first is what prevents a refused record from leaving earlier ones already changed.
void add_calibrated_probabilities(host::Value& result, const Calibration& calibration,
                                  const CalibratedKeys& keys) {
  host::Value records;
  if (result.is_list()) {
    records = result;
  } else if (result.is_map() && result.contains("record_level_metrics")) {
    records = result.at("record_level_metrics");
  } else {
    return;
  }
  if (!records.is_list())
    throw host::ValueError("the per-record results are " + std::string(records.kind_name()) +
                           ", not a list");
  // Names a record in messages by its "record_id" when it has one, otherwise by its position
  // counted from 0.
  auto name = [](const host::Value& record, size_t row) {
    const host::Value id = record.get("record_id");
    return id.is_absent() ? "record " + std::to_string(row)
                          : "record " + (id.is_text() ? "'" + id.as_text() + "'" : id.repr());
  };
  std::vector<double> scores;
  scores.reserve(records.size());
  for (size_t r = 0; r < records.size(); ++r) {
    const host::Value& record = records[r];
    const host::Value score = record.is_map() ? record.get(keys.score) : host::Value();
    if (!score.is_number())
      throw host::ValueError(name(record, r) + " has no numeric \"" + keys.score + "\" to calibrate");
    const double s = score.as_double();
    // NaN marks a missing score and skips the check, which would refuse it as not finite. An
    // infinite score is still checked, and so refused.
    if (!std::isnan(s)) {
      try {
        // Scores are checked one at a time so that the record's own name can be put before the
        // message, which for a single value gives no index.
        calibration.check_range(std::span<const double>(&s, 1));
      } catch (const host::ValueError& e) {
        throw host::ValueError(name(record, r) + ": " + e.what());
      }
    }
    scores.push_back(s);
  }
  for (size_t r = 0; r < records.size(); ++r) {
    host::Value record = records[r];
    // NaN must be caught before the call, because probability() throws on it.
    record[keys.probability] = std::isnan(scores[r]) ? std::numeric_limits<double>::quiet_NaN()
                                                     : calibration.probability(scores[r]);
  }
}

}  // namespace pipeline

namespace pipeline {

namespace {

// Text made up only of spaces, tabs and line ends counts as blank, so such a row is left out
// instead of failing as a value that is not a number.
bool blank_cell(const host::Value& cell) {
  if (cell.is_absent() || cell.is_missing()) return true;
  return cell.is_text() && cell.as_text().find_first_not_of(" \t\r\n") == std::string::npos;
}

const std::vector<host::Value>& column_of(const host::DataFrame& table, const std::string& name,
                                          const std::string& table_name) {
  if (!table.has_column(name)) {
    std::string present;
    for (const std::string& c : table.columns()) present += (present.empty() ? "'" : ", '") + c + "'";
    throw host::ColumnError("column '" + name + "' is not in " + table_name + " (columns: " +
                            present + ")");
  }
  return table.column(name);
}

// The one value a column of the scores table holds in every row, or absent when the table
// has no such column.
host::Value same_in_every_row(const host::DataFrame& table, const std::string& column,
                              const std::string& table_name) {
  // An absent result, whether because there is no such column or because its cells are all empty,
  // tells the caller to leave the key out of the map.
  if (!table.has_column(column)) return {};
  host::Value first;
  // Looks at the whole table, including rows later skipped for a blank score or label, so a second
  // mode or scorer on such a row is refused too.
  for (const host::Value& cell : table.column(column)) {
    if (cell.is_absent() || cell.is_missing()) continue;
    if (first.is_absent())
      first = cell;
    else if (cell.dump() != first.dump())
      throw host::ValueError(table_name + " mixes scores of different " + column + "s (" +
                             first.dump() + " and " + cell.dump() + "); calibrate them apart");
  }
  return first;
}

}  // namespace

// Turns cells into parallel vectors of scores, labels and groups, splits them, fits, and checks
// the held-out side. All column names are resolved first, so a wrong one is reported before any
// cell is read.
TableCalibration calibrate_table(const host::DataFrame& table,
                                 const TableCalibrationOptions& options) {
  const std::string& name = options.table_name;
  const auto& score_cells = column_of(table, options.score_column, name);
  const auto& label_cells = column_of(table, options.label_column, name);
  const std::vector<host::Value>* group_cells =
      options.group_column.empty() ? nullptr : &column_of(table, options.group_column, name);

  std::vector<double> scores, labels;
  std::vector<std::string> groups;
  size_t skipped = 0;
  for (size_t r = 0; r < table.num_rows(); ++r) {
    // A skipped row is added to none of the vectors, so from here on indices count kept rows, not
    // table rows. Of 100 rows with 10 skipped, the split sees 90.
    if (blank_cell(score_cells[r]) || blank_cell(label_cells[r])) {
      ++skipped;
      continue;
    }
    const std::string row = " (row " + std::to_string(r + 1) + ")";
    // Converted one cell at a time so that the description passed along can name the row, counted
    // from 1.
    scores.push_back(numbers_from_cells({score_cells[r]},
                                        "score column '" + options.score_column + "'" + row)
                         .front());
    const std::string what = "label column '" + options.label_column + "'" + row;
    try {
      labels.push_back(label_value(label_cells[r], options.positive_label, what));
    } catch (const host::ValueError& e) {
      throw host::ValueError(e.what() + options.label_hint);
    }
    if (group_cells != nullptr) {
      const host::Value& g = (*group_cells)[r];
      // A blank group cell does not drop the row; rows whose group text is equal, even if empty,
      // go to the same side.
      groups.push_back(g.is_text() ? g.as_text() : g.repr());
    }
  }
  // Without a split check_rows stays empty, which later leaves `check` unset and "held_out" out of
  // the map.
  std::vector<size_t> fit_rows, check_rows;
  if (!options.split) {
    for (size_t i = 0; i < scores.size(); ++i) fit_rows.push_back(i);
  } else {
    const SplitOptions split{.fraction = options.fraction, .seed = options.seed};
    Split sides = group_cells != nullptr ? development_split(groups, split)
                                         : development_split(scores.size(), split);
    fit_rows = std::move(sides.development);
    check_rows = std::move(sides.held_out);
  }
  TableCalibration out;
  try {
    // Computed on the raw scores, not on the fitted probabilities: the map cannot decrease, so
    // inverted labels would show up there as a flat map and not as a value below 0.5.
    out.fit_roc_auc = roc_auc(take(scores, fit_rows), binary_labels(take(labels, fit_rows)));
  } catch (const host::ValueError&) {
    // One class, or labels not 0/1: the fit below says so.
  }
  const Calibration calibration =
      Calibration::fit(take(scores, fit_rows), take(labels, fit_rows),
                       {.file = options.file, .label_column = options.label_column},
                       {.range_tolerance = options.range_tolerance});

  out.map = calibration.to_value();
  out.map[kCalibrationScoreColumnKey] = options.score_column;
  // `faithfulness --calibration` refuses the map for scores of another mode or scorer.
  const host::Value mode = same_in_every_row(table, kCalibrationModeKey, name);
  const host::Value scorer = same_in_every_row(table, kCalibrationScorerKey, name);
  if (!mode.is_absent()) out.map[kCalibrationModeKey] = mode;
  if (!scorer.is_absent()) out.map[kCalibrationScorerKey] = scorer;
  out.map[kCalibrationLanguageKey] = options.language;
  host::Value split = host::Value::map({{"method", options.split ? "development" : "all"}});
  if (options.split) {
    split["fraction"] = options.fraction;
    split["seed"] = static_cast<int64_t>(options.seed);
    if (group_cells != nullptr) split["group_column"] = options.group_column;
  }
  split["rows"] = static_cast<int64_t>(table.num_rows());
  // The counts add up: "rows" less "skipped" is the fitted rows plus those held out.
  split["skipped"] = static_cast<int64_t>(skipped);
  split["fitted"] = static_cast<int64_t>(fit_rows.size());
  if (!check_rows.empty()) {
    // This throws when no held-out score falls within the accepted range, and the call then fails
    // as a whole even though the fit succeeded.
    out.check = check_calibration(calibration, take(scores, check_rows), take(labels, check_rows));
    split["held_out"] = check_to_value(*out.check);
  }
  out.map["split"] = split;
  out.rows = table.num_rows();
  out.fitted = fit_rows.size();
  out.knots = calibration.knots().size();
  return out;
}

}  // namespace pipeline
