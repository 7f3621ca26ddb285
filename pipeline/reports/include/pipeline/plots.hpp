// Plots as inline SVG, and the self-contained HTML page of an evaluation.
//
//   std::string svg = pipeline::roc_curve_svg(scores, classes);
//   std::string page = pipeline::evaluation_report_html(
//       pipeline::evaluate(scores, labels), scores, labels,
//       {.title = "faithfulness on frank_valid.csv", .details = {{"scorer", "builtin"}}});
//
// Every function returns a complete <svg> element (or HTML document) as UTF-8 text: no
// script, no style sheet or font from elsewhere, no network, so a page opens the same
// offline and in a sandboxed viewer. All text placed in the markup (titles, labels, file
// names, figures) is escaped; invalid UTF-8 and control characters are replaced. Numbers
// are written in the C locale whatever the process locale. The curves are the ones
// evaluation.hpp computes, so a plot can never disagree with the figures beside it.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/value.hpp"

namespace pipeline {

// Text for HTML/SVG content and attribute values: & < > " ' as entities.
std::string escape_markup(std::string_view text);

// A vertical line drawn across a plot at x, labelled.
struct Marker {
  double x = 0;
  std::string label = {};
};

struct PlotOptions {
  std::string title = {};    // empty: each plot's default title
  std::string x_label = {};  // empty: each plot's default
  std::string y_label = {};
  int width = 420;   // pixels of the SVG viewport
  int height = 320;
  std::vector<Marker> markers = {};
};

// The ROC curve (true positive rate against false positive rate), with the chance diagonal
// and the ROC-AUC in the title. Binary labels; the requirements of pipeline::roc_curve.
std::string roc_curve_svg(std::span<const double> scores, std::span<const int> labels,
                          const PlotOptions& options = {});

// Balanced accuracy against the threshold (a step curve over the candidate thresholds),
// with options.markers drawn as vertical lines (the threshold used, the best one).
std::string balanced_accuracy_svg(std::span<const double> scores, std::span<const int> labels,
                                  const PlotOptions& options = {});

// Reliability diagram: predicted probabilities cut into equal-width bins over [low, high];
// for each non-empty bin, the observed frequency of label 1 against the mean predicted
// probability, as points joined by a line, with the diagonal of perfect calibration when
// the range is [0, 1]. Values outside [low, high] are a host::ValueError; a value equal to
// `high` falls in the last bin.
struct ReliabilityBin {
  double low = 0;
  double high = 0;
  size_t count = 0;
  double mean_predicted = 0;  // NaN for an empty bin
  double observed = 0;        // frequency of label 1; NaN for an empty bin
};
struct ReliabilityOptions {
  size_t bins = 10;
  double low = 0;
  double high = 1;
};
std::vector<ReliabilityBin> reliability_bins(std::span<const double> predicted,
                                             std::span<const int> labels,
                                             const ReliabilityOptions& options = {});
std::string reliability_diagram_svg(std::span<const double> predicted, std::span<const int> labels,
                                    const ReliabilityOptions& bins = {},
                                    const PlotOptions& options = {});

// Histogram: equal-width bins over [low, high] (the data's range when low == high == 0);
// several series are drawn over one another, translucent, with a legend.
struct HistogramSeries {
  std::string name = {};
  std::vector<double> values = {};
};
struct HistogramOptions {
  size_t bins = 20;
  double low = 0;
  double high = 0;
};
struct Histogram {
  double low = 0;
  double high = 0;
  std::vector<size_t> counts = {};  // one per bin; a value equal to `high` is in the last bin
};
// Non-finite values are a host::ValueError; so is a value outside an explicit [low, high].
Histogram histogram(std::span<const double> values, const HistogramOptions& options = {});
std::string histogram_svg(const std::vector<HistogramSeries>& series,
                          const HistogramOptions& bins = {}, const PlotOptions& options = {});

// Scatter plot of y against x (numeric labels against scores).
std::string scatter_svg(std::span<const double> x, std::span<const double> y,
                        const PlotOptions& options = {});

struct ReportOptions {
  std::string title = "Evaluation";
  // Rows of the "about" table, in order: {"input", "frank_valid.csv"}, {"scorer", ...}.
  std::vector<std::pair<std::string, std::string>> details = {};
  // The predicted probabilities of the reliability diagram (a calibration's output); empty:
  // the scores themselves, over [0, 1] when they lie in it, else over their range.
  std::vector<double> probabilities = {};
  size_t reliability_bins = 10;
  size_t histogram_bins = 20;
};

// One HTML page: the details, the table of figures of `evaluation` (a pipeline::evaluate
// result: each figure with its 95% interval and the resamples used) and the plots. For
// binary labels: the ROC curve (id "roc-curve"), balanced accuracy against the threshold
// ("balanced-accuracy", with the threshold used and the best one marked), the reliability
// diagram ("reliability") and the score histogram by label ("score-histogram"). For numeric
// labels: the scatter of labels against scores ("scatter") and the score histogram.
// `scores` and `labels` are those `evaluation` was computed from.
std::string evaluation_report_html(const host::Value& evaluation, std::span<const double> scores,
                                   std::span<const double> labels,
                                   const ReportOptions& options = {});

}  // namespace pipeline
