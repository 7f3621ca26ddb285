// Calibration: a monotone map from a metric's score to the probability that the record is
// labelled positive (consistent), fitted by isotonic regression on labelled data.
//
//   auto split = pipeline::development_split(article_ids);   // seeded, articles kept whole
//   auto dev_scores = pipeline::take(scores, split.development);
//   auto dev_labels = pipeline::take(labels, split.development);
//   pipeline::Calibration cal = pipeline::Calibration::fit(dev_scores, dev_labels,
//                                                          {.file = "frank_valid.csv"});
//   cal.save("map.json");
//   ...
//   pipeline::Calibration cal = pipeline::Calibration::load("map.json");
//   std::vector<double> p = cal.probabilities(new_scores);   // refuses foreign scores
//
// The map is the isotonic (pool-adjacent-violators) fit of the 0/1 labels on the scores,
// read as a function by linear interpolation between fitted points: every distinct fitted
// score keeps exactly its fitted value, scores between two fitted ones are interpolated (so
// the map is continuous and never jumps between blocks), and scores beyond the fitted range
// but within its tolerance take the value at the nearest end. A calibration is immutable
// and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/data_frame.hpp"
#include "host/value.hpp"

namespace pipeline {

// Isotonic regression by pool-adjacent-violators: the non-decreasing sequence closest to `y`
// in weighted least squares, for points already in the order that must be kept. `weights`
// empty means all 1; otherwise one positive finite weight per point. Adjacent points that
// violate the order are pooled into their weighted mean until none does. O(n).
//   isotonic_regression({1, 3, 2, 4, 3, 5}) == {1, 2.5, 2.5, 3.5, 3.5, 5}
std::vector<double> isotonic_regression(std::span<const double> y,
                                        std::span<const double> weights = {});

// A fitted point of the calibration map.
struct CalibrationKnot {
  double score = 0;
  double probability = 0;
};

// What a calibration was fitted on, written with it so that a map is never applied blind.
struct CalibrationSource {
  std::string file = {};          // the data file's name, as the caller gives it
  std::string label_column = {};
  size_t rows = 0;                // records fitted on (filled by fit)
  std::string hash = {};          // data_hash of the fitted scores and labels (filled by fit)
  double score_min = 0;           // the fitted score range (filled by fit)
  double score_max = 0;
};

struct CalibrationOptions {
  // How far beyond the fitted score range a score may lie and still be mapped (to the value
  // at the nearer end), as a fraction of the range's width. A sample's extremes are not the
  // scorer's: a held-out record routinely scores a little beyond the development maximum,
  // and refusing it would make every calibration brittle. Far beyond, the score most likely
  // comes from another scorer or scale, and the map is refused.
  double range_tolerance = 0.1;
};

// "fnv1a64:" and 16 hex digits: FNV-1a (64-bit) over, for each record in order, the score
// and then the label as IEEE-754 binary64 in little-endian byte order. Identifies the data a
// map was fitted on; it is not a cryptographic digest.
std::string data_hash(std::span<const double> scores, std::span<const double> labels);

class Calibration {
 public:
  // Fits the map on binary labels (0/1; host::ValueError otherwise, and for fewer than 2
  // records, non-finite scores, a single class or mismatched lengths). Records with equal
  // scores are pooled first into one point weighted by their count, so the map is a
  // function of the score alone. `source.file` and `source.label_column` are kept; the rest
  // of `source` is filled from the data.
  static Calibration fit(std::span<const double> scores, std::span<const double> labels,
                         CalibrationSource source = {}, const CalibrationOptions& options = {});

  // The probability of the positive label for one score. host::ValueError "... does not
  // match the score's range ..." when the score lies outside the fitted range by more than
  // the tolerance, or is not finite.
  double probability(double score) const;
  // All of them, after checking every score first (the error names the first bad record).
  std::vector<double> probabilities(std::span<const double> scores) const;
  // The check alone.
  void check_range(std::span<const double> scores) const;

  const CalibrationSource& source() const { return source_; }
  const CalibrationOptions& options() const { return options_; }
  // Increasing in score; probabilities non-decreasing. A flat block contributes its first
  // and last score.
  const std::vector<CalibrationKnot>& knots() const { return knots_; }
  // The accepted range: the fitted one widened by the tolerance.
  double lowest_accepted() const;
  double highest_accepted() const;

  // JSON form:
  //   {"format": "llm-metrics calibration", "version": 1, "method": "isotonic",
  //    "interpolation": "linear",
  //    "fitted_on": {"file", "label_column", "rows", "hash", "score_range": [min, max]},
  //    "range_tolerance": 0.1, "knots": [[score, probability], ...]}
  host::Value to_value() const;
  std::string to_json(int indent = 2) const;
  // host::ValueError naming what is wrong: another format or version, a missing or
  // mistyped field, knots out of order, decreasing or outside [0, 1], or outside the
  // recorded range. `origin` names the source in messages (a file name).
  static Calibration from_value(const host::Value& value, std::string_view origin = "calibration");
  static Calibration from_json(std::string_view json_text, std::string_view origin = "calibration");
  void save(const std::string& path) const;
  static Calibration load(const std::string& path);

 private:
  Calibration() = default;
  void validate(std::string_view origin) const;

  CalibrationSource source_;
  CalibrationOptions options_;
  std::vector<CalibrationKnot> knots_;
};

// How a calibration does on labelled records it was not fitted on (the held-out side of its
// split): the figures of its probabilities against the 0/1 labels.
struct CalibrationCheck {
  size_t records = 0;       // records checked
  size_t out_of_range = 0;  // records left out: scored beyond the map's accepted range
  // Of the probabilities (the map's flat blocks tie records, which count half); NaN when
  // the checked records hold one class only.
  double roc_auc = 0;
  double brier = 0;  // mean of (probability - label)^2
  // Over `bins` equal-width bins of the probability: the record-weighted mean of
  // |observed frequency of label 1 - mean probability| (the reliability diagram's gaps).
  double expected_calibration_error = 0;
  size_t bins = 10;
};

struct CalibrationCheckOptions {
  size_t bins = 10;
};

// host::ValueError for mismatched lengths, labels other than 0/1, non-finite scores, or no
// record within the map's accepted range.
CalibrationCheck check_calibration(const Calibration& calibration, std::span<const double> scores,
                                   std::span<const double> labels,
                                   const CalibrationCheckOptions& options = {});
host::Value check_to_value(const CalibrationCheck& check);

// ----------------------------------------------------------------------------------------
// Development split: which records fit (a threshold, a calibration) and which check it.

enum class SplitMethod {
  // A seeded Fisher-Yates shuffle (the bootstrap's generator) of the records, or of the
  // groups when the records are grouped; the first of them up to floor(n * fraction)
  // records develop.
  kShuffled,
  // The first records (or groups, in order of first appearance) up to floor(n * fraction)
  // develop, the rest check. Only right when the file's order carries no meaning: labelled
  // sets are often ordered by source (FRANK's validation split lists its CNN/DM summaries
  // first, 58% consistent, then its XSum ones, 15% consistent), and contiguous halves then
  // measure a change of domain rather than generalisation.
  kHalves,
};

struct SplitOptions {
  SplitMethod method = SplitMethod::kShuffled;
  double fraction = 0.5;  // of the records that develop, in (0, 1)
  uint64_t seed = 42;     // kShuffled only
};

// Both index lists in increasing order.
struct Split {
  std::vector<size_t> development = {};
  std::vector<size_t> held_out = {};
};

// host::ValueError for fewer than 2 records or a fraction that leaves either side empty.
Split development_split(size_t records, const SplitOptions& options = {});

// Records with the same group key (the source document: several systems summarise one
// article) always fall on the same side, so that nothing learnt about an article on the
// development side is credited to the check. Groups are taken whole until the development
// side holds at least floor(n * fraction) records. host::ValueError also when there is a
// single group.
Split development_split(const std::vector<std::string>& groups, const SplitOptions& options = {});

// values[indices[0]], values[indices[1]], ...; host::IndexError for an index out of range.
std::vector<double> take(std::span<const double> values, std::span<const size_t> indices);

// ----------------------------------------------------------------------------------------
// Calibrated metric results.

struct CalibratedKeys {
  std::string score = "faithfulness";                   // the per-record score calibrated
  std::string probability = "faithfulness_probability";  // the key added
};

// Adds the calibrated probability of each per-record result of `result` (a metric result
// map: its "record_level_metrics" list; or that list itself) under keys.probability, after
// the keys the record already has, in place. A missing (NaN) score gets a NaN probability.
// Every score is checked first: host::ValueError naming the record ("... does not match the
// score's range ...") when one lies outside the calibration's accepted range, and then
// nothing is changed; a record without a numeric score is a host::ValueError too. A result
// without per-record results is left as it is: the aggregates are not calibrated.
void add_calibrated_probabilities(host::Value& result, const Calibration& calibration,
                                  const CalibratedKeys& keys = {});

// ----------------------------------------------------------------------------------------
// A map fitted on a table of scores and labels, as `llm-metrics calibrate` and
// llm_metrics.calibrate fit it.

// The name under which the map records the score column it was fitted on, beside the
// calibration's own fields.
inline constexpr const char* kCalibrationScoreColumnKey = "score_column";
// ... and the language of the texts whose scores it was fitted on (an ISO 639-1 code; a map
// without it was fitted on English ones). Scores of one scorer are spread differently in
// another language, so a map is applied only to runs in its own.
inline constexpr const char* kCalibrationLanguageKey = "language";
// The columns of a scores table (`evaluate --scores-out` writes them), and then the keys of
// the map, that hold the scoring mode and the scorer the scores came from.
inline constexpr const char* kCalibrationModeKey = "mode";
inline constexpr const char* kCalibrationScorerKey = "scorer";

struct TableCalibrationOptions {
  std::string label_column = {};
  std::string score_column = "faithfulness";
  // Fitted on the development side of a seeded split (the rest checks the map), or on all.
  bool split = true;
  double fraction = 0.5;
  uint64_t seed = 42;
  // Rows with the same value here stay on one side; empty: none.
  std::string group_column = {};
  double range_tolerance = CalibrationOptions{}.range_tolerance;
  std::string language = "en";  // an ISO 639-1 code
  std::string file = {};        // what the map names as its data (a file name)
  std::string table_name = {};  // what messages call the table ("'scores.jsonl'")
  // Which label value means supported, and how the caller names that setting in the message
  // of a label that is not a number (label_value).
  std::optional<std::string> positive_label = {};
  std::string label_hint = {};
};

struct TableCalibration {
  host::Value map;  // the map and its data, split and held-out figures, as calibrate writes it
  size_t rows = 0, fitted = 0, knots = 0;
  std::optional<CalibrationCheck> check;  // on the held-out side, when there is one
  // ROC-AUC of the fitted rows' scores against their labels (NaN when one class only): below
  // 0.5, the labels are likely inverted and the map maps high scores to low probabilities.
  double fit_roc_auc = std::numeric_limits<double>::quiet_NaN();
};

// Rows with an empty score or label are left out. host::ColumnError for a column the table
// lacks; host::ValueError for a cell that is not a number (naming its column and row), a
// table mixing the scores of two modes or scorers, and whatever the fit refuses.
TableCalibration calibrate_table(const host::DataFrame& table,
                                 const TableCalibrationOptions& options);

}  // namespace pipeline
