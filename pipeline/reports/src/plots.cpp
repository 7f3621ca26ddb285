/*
 * Builds SVG charts and one self-contained HTML page as plain strings from scores, labels and an
 * evaluation map. Each chart function computes or checks its data, then sets up an Svg builder and
 * a Frame that turns data values into pixels. It draws the axes, then the data, then the markers,
 * and closes with finish(); later elements paint over earlier ones, so the call order is also the
 * stacking order. The page function embeds these charts and picks its set by whether the map holds
 * a ROC-AUC. Titles, labels and names pass through escape_markup on their way into the markup,
 * while input that cannot be plotted raises a host exception.
 */
#include "pipeline/plots.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <tuple>

#include "host/data_frame.hpp"
#include "host/errors.hpp"
#include "number_text.hpp"
#include "pipeline/evaluation.hpp"

namespace pipeline {

namespace {

// Entry 0 draws the single data series of a chart; markers start from entry 1 so that they stand
// out from it, and histogram series take entries in order. Users index it modulo its size, so
// entries can be added freely.
constexpr const char* kPalette[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e"};
constexpr const char* kFont = "font-family=\"sans-serif\"";

// Fixed-point text in the C locale (std::to_chars ignores the global locale).
std::string fixed(double v, int decimals) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  if (ec != std::errc()) return "0";
  std::string s(buf, end);
  // A small negative value can round to a signed zero: -0.001 with two decimals gives "-0.00".
  // Text made only of '-', '0' and '.' has no nonzero digit, so its sign is dropped and the result
  // is "0.00".
  if (s.find_first_not_of("-0.") == std::string::npos && !s.empty() && s[0] == '-') s.erase(0, 1);
  return s;
}

// Two decimals place an element to a hundredth of a pixel, which keeps the markup short without a
// visible shift.
std::string coord(double v) { return fixed(v, 2); }

// Short text for a tick or a figure: up to 4 significant digits, no "-0".
std::string short_number(double v) {
  // Ticks are found by repeated addition, so the one at zero may come out as a tiny residue;
  // without this it would be labelled with an exponent. Real values below 1e-12 in size also print
  // as 0.
  if (std::fabs(v) < 1e-12) v = 0;
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 4);
  if (ec != std::errc()) return "?";
  return std::string(buf, end);
}

// Replaces invalid UTF-8 bytes and control characters, which XML does not allow.
std::string clean_text(std::string_view text) {
  std::string s(text);
  // Each pass overwrites one reported byte with an ASCII character, which is valid UTF-8 by
  // itself, and searches again until nothing is reported. The length of the text does not change.
  for (size_t bad = host::find_invalid_utf8(s); bad != std::string::npos;
       bad = host::find_invalid_utf8(s)) {
    s[bad] = '?';
  }
  for (char& c : s) {
    // Plain char may be signed, and then the bytes of multi-byte characters would be negative and
    // pass the test for control characters. The unsigned copy keeps them intact.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 && c != '\t' && c != '\n' && c != '\r') c = '?';
    if (u == 0x7f) c = '?';
  }
  return s;
}

// Data ranges to pixels, with room for the axes and the title.
struct Frame {
  double x0, x1, y0, y1;
  double width, height;
  // The margins match fixed offsets in Svg: the title's baseline is at 20 inside the top 34, tick
  // labels are 16 below the axis and the x label is 8 above the lower edge, both inside the bottom
  // 46. Change them together.
  double left = 58, right = 16, top = 34, bottom = 46;

  // With a width of 474 the plot area is 474 - 58 - 16 = 400 pixels wide, so x = 0.5 on a 0 to 1
  // axis lands at 58 + 200 = 258.
  double px(double x) const { return left + (x - x0) / (x1 - x0) * (width - left - right); }
  // SVG's y grows downwards, so the value is subtracted from the bottom edge: y0 lies at height -
  // bottom and y1 at top. With a height of 380, y = 0.5 on a 0 to 1 axis lands at 380 - 46 - 150 =
  // 184.
  double py(double y) const { return height - bottom - (y - y0) / (y1 - y0) * (height - top - bottom); }
};

// Gives a range of a single value some width, so that Frame and the bin width do not divide by
// zero. The pad is a tenth of the value but at least 0.5: 10 to 10 becomes 9 to 11, and 0 to 0
// becomes -0.5 to 0.5. A range that already has width is left alone.
void widen_if_flat(double& lo, double& hi) {
  if (hi > lo) return;
  const double pad = std::max(0.5, std::fabs(lo) * 0.1);
  lo -= pad;
  hi += pad;
}

// Picks a step of 1, 2, 5 or 10 times a power of ten near a fifth of the range, and returns its
// multiples inside the range. For 0 to 1 the raw step is 0.2, the magnitude 0.1 and the ratio 2,
// so the step is 0.2 and the ticks run 0, 0.2, up to 1. Needs lo < hi, since the logarithm of zero
// or less gives no usable step.
std::vector<double> nice_ticks(double lo, double hi) {
  const double raw = (hi - lo) / 5;
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  const double f = raw / magnitude;
  const double step = (f < 1.5 ? 1 : f < 3 ? 2 : f < 7 ? 5 : 10) * magnitude;
  std::vector<double> ticks;
  // The slack of a billionth of a step keeps ticks that fall on either end of the range despite
  // rounding. The limit of 20 ends the loop even if the step is too small to change t.
  for (double t = std::ceil(lo / step - 1e-9) * step; t <= hi + step * 1e-9 && ticks.size() < 20;
       t += step) {
    ticks.push_back(t);
  }
  return ticks;
}

// Accumulates one SVG document in out_: the constructor writes the opening tag, the background and
// the title, the drawing methods append elements, and finish() closes it. Apart from Frame's data
// values in axes() and markers(), positions are in pixels.
class Svg {
 public:
  Svg(const PlotOptions& options, std::string_view default_title) {
    // These minimums keep the plot area positive once Frame's margins are taken off: 160 - 58 - 16
    // leaves 86 pixels across and 120 - 34 - 46 leaves 40 down. Smaller sizes would mirror the
    // data.
    const int width = std::max(options.width, 160);
    const int height = std::max(options.height, 120);
    width_ = width;
    height_ = height;
    // Escaped once here and then used in an attribute, in the title element and in the visible
    // heading. Escaping it again in text() would show the entities themselves.
    const std::string title = escape_markup(options.title.empty() ? default_title : options.title);
    out_ += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) +
            "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " +
            std::to_string(width) + " " + std::to_string(height) +
            "\" role=\"img\" aria-label=\"" + title + "\">";
    out_ += "<title>" + title + "</title>";
    out_ += "<rect x=\"0\" y=\"0\" width=\"" + std::to_string(width) + "\" height=\"" +
            std::to_string(height) + "\" fill=\"#ffffff\"/>";
    text(width_ / 2.0, 20, title, "middle", 14, "bold");
  }

  double width() const { return width_; }
  double height() const { return height_; }

  // Appends the string unchanged, so the caller must have escaped any text in it and closed its
  // elements.
  void raw(std::string_view s) { out_ += s; }

  // `escaped` must already be escaped.
  void text(double x, double y, const std::string& escaped, std::string_view anchor, int size,
            std::string_view weight = "normal", std::string_view extra = "",
            std::string_view fill = "#222222") {
    out_ += "<text x=\"" + coord(x) + "\" y=\"" + coord(y) + "\" text-anchor=\"" +
            std::string(anchor) + "\" font-size=\"" + std::to_string(size) + "\" font-weight=\"" +
            std::string(weight) + "\" " + kFont + " fill=\"" + std::string(fill) + "\"" +
            (extra.empty() ? std::string() : " " + std::string(extra)) + ">" + escaped + "</text>";
  }

  void line(double x1, double y1, double x2, double y2, std::string_view stroke, double w,
            std::string_view dash = "") {
    out_ += "<line x1=\"" + coord(x1) + "\" y1=\"" + coord(y1) + "\" x2=\"" + coord(x2) +
            "\" y2=\"" + coord(y2) + "\" stroke=\"" + std::string(stroke) + "\" stroke-width=\"" +
            coord(w) + "\"" +
            (dash.empty() ? std::string() : " stroke-dasharray=\"" + std::string(dash) + "\"") +
            "/>";
  }

  // Takes points already converted to pixels and joins them in the given order, without sorting.
  void polyline(const std::vector<std::pair<double, double>>& pts, std::string_view stroke,
                double w) {
    out_ += "<polyline fill=\"none\" stroke=\"" + std::string(stroke) + "\" stroke-width=\"" +
            coord(w) + "\" points=\"";
    for (size_t i = 0; i < pts.size(); ++i) {
      if (i) out_ += ' ';
      out_ += coord(pts[i].first) + "," + coord(pts[i].second);
    }
    out_ += "\"/>";
  }

  // Draws grid lines and ticks first and the axis lines after them, so the darker axes stay on
  // top. Call it before drawing data, or the grid will cover the data. The labels come in
  // unescaped and are escaped here.
  void axes(const Frame& f, const std::string& x_label, const std::string& y_label) {
    const double left = f.px(f.x0), right = f.px(f.x1), bottom = f.py(f.y0), top = f.py(f.y1);
    for (double t : nice_ticks(f.x0, f.x1)) {
      const double x = f.px(t);
      line(x, top, x, bottom, "#e6e6e6", 1);
      line(x, bottom, x, bottom + 4, "#444444", 1);
      text(x, bottom + 16, escape_markup(short_number(t)), "middle", 11);
    }
    for (double t : nice_ticks(f.y0, f.y1)) {
      const double y = f.py(t);
      line(left, y, right, y, "#e6e6e6", 1);
      line(left - 4, y, left, y, "#444444", 1);
      text(left - 7, y + 4, escape_markup(short_number(t)), "end", 11);
    }
    line(left, bottom, right, bottom, "#444444", 1);
    line(left, bottom, left, top, "#444444", 1);
    text((left + right) / 2, f.height - 8, escape_markup(x_label), "middle", 12);
    const double ym = (top + bottom) / 2;
    // The rotation is centred on the text's own anchor point, so the label turns in place and
    // stays at the middle of the axis, reading upwards.
    text(14, ym, escape_markup(y_label), "middle", 12, "normal",
         "transform=\"rotate(-90 14 " + coord(ym) + ")\"");
  }

  // Draws a dashed vertical line for each marker, with x in the units of the chart's own x axis.
  void markers(const Frame& f, const std::vector<Marker>& markers) {
    for (size_t i = 0; i < markers.size(); ++i) {
      const Marker& m = markers[i];
      // Markers that are not finite or lie outside the axis are skipped but still use up their
      // index, so the others keep the same colour and label row whichever are drawn.
      if (!std::isfinite(m.x) || m.x < f.x0 || m.x > f.x1) continue;
      const double x = f.px(m.x);
      const char* colour = kPalette[(i + 1) % std::size(kPalette)];
      line(x, f.py(f.y1), x, f.py(f.y0), colour, 1.5, "5 3");
      // A label that would run past the plot's right edge goes on the line's left ("best
      // 0.7085" near the largest scores was cut off).
      const double label_width = 6.5 * static_cast<double>(m.label.size());
      const bool left = x + 4 + label_width > f.px(f.x1);
      // Each marker's label sits 13 pixels below the previous one's, so the labels of markers
      // close together do not overprint each other.
      text(left ? x - 4 : x + 4, f.py(f.y1) + 12 + 13.0 * static_cast<double>(i),
           escape_markup(m.label), left ? "end" : "start", 11, "normal", "", colour);
    }
  }

  // Entries pair a name, escaped here, with a colour that is written as it is. The point (x, y) is
  // the baseline of the first row; the swatch starts 9 pixels above it to line up with the text.
  void legend(const std::vector<std::pair<std::string, std::string>>& entries, double x, double y) {
    for (size_t i = 0; i < entries.size(); ++i) {
      const double yy = y + 15.0 * static_cast<double>(i);
      out_ += "<rect x=\"" + coord(x) + "\" y=\"" + coord(yy - 9) +
              "\" width=\"10\" height=\"10\" fill=\"" + entries[i].second +
              "\" fill-opacity=\"0.6\"/>";
      text(x + 14, yy, escape_markup(entries[i].first), "start", 11);
    }
  }

  // Moves the buffer out, so this must be the last call on the object.
  std::string finish() {
    out_ += "</svg>";
    return std::move(out_);
  }

 private:
  double width_ = 0, height_ = 0;
  std::string out_;
};

std::string label_or(const std::string& given, std::string_view fallback) {
  return given.empty() ? std::string(fallback) : given;
}

// Dereferences the iterators directly, so the input must not be empty, and NaN would upset the
// comparisons. Callers check for both where their input may hold them.
std::pair<double, double> range_of(std::span<const double> v) {
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return {*lo, *hi};
}

// Must run before range_of and before the points are drawn: equal sizes make it valid to index y
// by x's positions, and the check for at least one point guards the minimum and maximum.
void check_plot_data(std::span<const double> x, std::span<const double> y) {
  if (x.size() != y.size()) {
    throw host::ValueError("a plot needs as many y values as x values, got " +
                           std::to_string(x.size()) + " and " + std::to_string(y.size()));
  }
  if (x.empty()) throw host::ValueError("a plot needs at least one point");
  for (size_t i = 0; i < x.size(); ++i) {
    if (!std::isfinite(x[i]) || !std::isfinite(y[i])) {
      throw host::ValueError("point " + std::to_string(i) + " of the plot is not finite");
    }
  }
}

// ---------------------------------------------------------------------------------------
// The page.

const char* figure_name(std::string_view key) {
  if (key == "roc_auc") return "ROC-AUC";
  if (key == "balanced_accuracy") return "Balanced accuracy at the threshold";
  if (key == "best_threshold") return "Best threshold (on this data)";
  if (key == "best_balanced_accuracy") return "Balanced accuracy at the best threshold";
  if (key == "precision") return "Precision, inconsistent class";
  if (key == "recall") return "Recall, inconsistent class";
  if (key == "f1") return "F1, inconsistent class";
  if (key == "spearman") return "Spearman's rho";
  if (key == "kendall") return "Kendall's tau-b";
  return nullptr;
}

// Formats one value for the page without escaping it, so callers must do that. Integers are tested
// first to print counts without decimals; other finite numbers get four decimals, and absent or
// non-finite ones read "n/a".
std::string value_text(const host::Value& v) {
  if (v.is_int()) return std::to_string(v.as_int());
  if (v.is_number()) {
    const double d = v.as_double();
    return std::isfinite(d) ? fixed(d, 4) : "n/a";
  }
  if (v.is_absent()) return "n/a";
  return clean_text(v.is_text() ? v.as_text() : v.dump());
}

// The rows follow the keys of the interval map, so a figure without an entry there is not listed,
// and without the map only the header remains. The value and the number of resamples used are
// looked up under the same key.
std::string figures_table(const host::Value& evaluation) {
  const host::Value ci = evaluation.get("ci95");
  const host::Value boot = evaluation.get("bootstrap");
  const host::Value used = boot.is_map() ? boot.get("used") : host::Value();
  std::string out =
      "<table class=\"figures\"><thead><tr><th>Figure</th><th>Key</th><th>Value</th>"
      "<th>95% interval</th><th>Resamples used</th></tr></thead><tbody>";
  if (ci.is_map()) {
    for (const auto& [key, interval] : ci.as_map()) {
      const char* name = figure_name(key);
      out += "<tr><td>" + escape_markup(name ? name : key) + "</td><td><code>" +
             escape_markup(key) + "</code></td><td class=\"num\">" +
             escape_markup(value_text(evaluation.get(key))) + "</td><td class=\"num\">";
      if (interval.is_list() && interval.size() == 2 && interval[0].is_number()) {
        out += "[" + escape_markup(value_text(interval[0])) + ", " +
               escape_markup(value_text(interval[1])) + "]";
      } else {
        out += "n/a";
      }
      out += "</td><td class=\"num\">" +
             escape_markup(used.is_map() ? value_text(used.get(key)) : std::string("n/a")) +
             "</td></tr>";
    }
  }
  out += "</tbody></table>";
  return out;
}

std::string run_facts(const host::Value& evaluation) {
  std::string out = "<p class=\"facts\">";
  const auto fact = [&](std::string_view name, const host::Value& v) {
    if (v.is_absent()) return;
    out += escape_markup(name) + ": <strong>" +
           escape_markup(v.is_int() ? std::to_string(v.as_int()) : value_text(v)) + "</strong>. ";
  };
  fact("Records", evaluation.get("records"));
  const host::Value threshold = evaluation.get("threshold");
  // Passed on as text because value_text would give a number four fixed decimals: 0.00001234 would
  // read 0.0000, while short_number keeps it as 1.234e-05.
  if (threshold.is_number()) fact("Threshold", host::Value(short_number(threshold.as_double())));
  fact("Bootstrap seed", evaluation.get("seed"));
  const host::Value boot = evaluation.get("bootstrap");
  if (boot.is_map()) fact("Bootstrap resamples", boot.get("resamples"));
  // The same key decides between the two sets of charts in evaluation_report_html; keep the two
  // tests in step so that the explanation fits the plots.
  if (evaluation.contains("roc_auc")) {
    out += "A record is predicted consistent when its score is at least the threshold; "
           "precision, recall and F1 are those of the inconsistent class (label 0). ";
  } else {
    out += "Rank correlations of the scores with the numeric labels; ties take average ranks. ";
  }
  out += "Intervals are 95% bootstrap percentile intervals; resamples where a figure is "
         "undefined are skipped.</p>";
  return out;
}

// Only the caption is escaped. The SVG goes in as markup and the id as it is, so both must come
// from code that has already made them valid.
std::string figure_block(std::string_view id, const std::string& svg, std::string_view caption) {
  return "<figure id=\"" + std::string(id) + "\">" + svg + "<figcaption>" +
         escape_markup(caption) + "</figcaption></figure>";
}

constexpr const char* kStyle =
    "body{font-family:sans-serif;margin:2em auto;max-width:1320px;color:#222;padding:0 1em}"
    "h1{font-size:1.5em}h2{font-size:1.15em;margin-top:1.5em}"
    "table{border-collapse:collapse;margin:0.5em 0}"
    "th,td{border:1px solid #ccc;padding:0.3em 0.7em;text-align:left}"
    "td.num{text-align:right;font-variant-numeric:tabular-nums}"
    "th{background:#f3f3f3}"
    ".plots{display:flex;flex-wrap:wrap;gap:1em}"
    "figure{margin:0;border:1px solid #ddd;padding:0.5em}"
    "figcaption{font-size:0.85em;color:#555;max-width:420px}"
    ".facts{font-size:0.9em;color:#444;max-width:60em}";

}  // namespace

// Cleans first and then replaces the five special characters, quotes included, so the result fits
// both element text and quoted attributes. Bytes of multi-byte characters pass through unchanged.
// It must be applied once, since a second pass would escape the ampersands of the first.
std::string escape_markup(std::string_view text) {
  const std::string clean = clean_text(text);
  std::string out;
  out.reserve(clean.size());
  for (char c : clean) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string roc_curve_svg(std::span<const double> scores, std::span<const int> labels,
                          const PlotOptions& options) {
  const std::vector<RocPoint> points = roc_curve(scores, labels);
  const double auc = roc_auc(scores, labels);
  Svg svg(options, "ROC curve (AUC " + fixed(auc, 3) + ")");
  const Frame f{0, 1, 0, 1, svg.width(), svg.height()};
  svg.axes(f, label_or(options.x_label, "false positive rate (inconsistent predicted consistent)"),
           label_or(options.y_label, "true positive rate"));
  // The diagonal is where both rates are equal, which is what a score without any ranking power
  // gives.
  svg.line(f.px(0), f.py(0), f.px(1), f.py(1), "#999999", 1, "4 4");
  std::vector<std::pair<double, double>> pts;
  for (const auto& p : points) pts.emplace_back(f.px(p.false_positive_rate), f.py(p.true_positive_rate));
  svg.polyline(pts, kPalette[0], 2);
  svg.markers(f, options.markers);
  return svg.finish();
}

// Draws balanced accuracy as a step curve over the candidate thresholds. It takes the first and
// last points as the ends of the range, so the curve must have at least one point and be in
// ascending order.
std::string balanced_accuracy_svg(std::span<const double> scores, std::span<const int> labels,
                                  const PlotOptions& options) {
  const std::vector<ThresholdPoint> points = balanced_accuracy_curve(scores, labels);
  Svg svg(options, "Balanced accuracy against the threshold");
  double x0 = points.front().threshold, x1 = points.back().threshold;
  // Markers widen the axis because Svg::markers drops those outside it; a threshold beyond all
  // scores would otherwise vanish from the chart.
  for (const auto& m : options.markers) {
    if (std::isfinite(m.x)) {
      x0 = std::min(x0, m.x);
      x1 = std::max(x1, m.x);
    }
  }
  widen_if_flat(x0, x1);
  const Frame f{x0, x1, 0, 1, svg.width(), svg.height()};
  svg.axes(f, label_or(options.x_label, "threshold (score >= threshold predicts consistent)"),
           label_or(options.y_label, "balanced accuracy"));
  svg.line(f.px(x0), f.py(0.5), f.px(x1), f.py(0.5), "#999999", 1, "4 4");
  // The value at candidate t_k holds for thresholds in (t_{k-1}, t_k]; below the smallest
  // score everything is predicted consistent and above the largest everything inconsistent,
  // both 0.5.
  std::vector<std::pair<double, double>> pts;
  // With candidates 0.2 and 0.6 whose values are 0.5 and 0.8, the line runs level at 0.5 up to
  // 0.2, jumps to 0.8, stays there up to 0.6, drops to 0.5 and goes on to the right edge. Two
  // points share each threshold to make the jumps vertical.
  pts.emplace_back(f.px(x0), f.py(points.front().balanced_accuracy));
  pts.emplace_back(f.px(points.front().threshold), f.py(points.front().balanced_accuracy));
  for (size_t k = 1; k < points.size(); ++k) {
    pts.emplace_back(f.px(points[k - 1].threshold), f.py(points[k].balanced_accuracy));
    pts.emplace_back(f.px(points[k].threshold), f.py(points[k].balanced_accuracy));
  }
  pts.emplace_back(f.px(points.back().threshold), f.py(0.5));
  pts.emplace_back(f.px(x1), f.py(0.5));
  svg.polyline(pts, kPalette[0], 2);
  svg.markers(f, options.markers);
  return svg.finish();
}

// Sorts predictions into equal-width bins and gives each its record count, mean prediction and
// share of label 1. A bin includes its lower edge but not its upper one, except the last, which
// includes both. Any bad input throws, so no record is silently left out of the counts.
std::vector<ReliabilityBin> reliability_bins(std::span<const double> predicted,
                                             std::span<const int> labels,
                                             const ReliabilityOptions& options) {
  if (predicted.size() != labels.size()) {
    throw host::ValueError("a reliability diagram needs one label per prediction, got " +
                           std::to_string(predicted.size()) + " predictions and " +
                           std::to_string(labels.size()) + " labels");
  }
  // Writing the test as not (low < high) also rejects NaN, for which every ordered comparison is
  // false.
  if (options.bins == 0 || !(options.low < options.high) || !std::isfinite(options.low) ||
      !std::isfinite(options.high)) {
    throw host::ValueError("a reliability diagram needs at least one bin over a range low < high");
  }
  std::vector<ReliabilityBin> bins(options.bins);
  const double width = (options.high - options.low) / static_cast<double>(options.bins);
  for (size_t b = 0; b < bins.size(); ++b) {
    bins[b].low = options.low + width * static_cast<double>(b);
    // The last edge is copied from the options, because adding up widths could miss it by a
    // rounding error.
    bins[b].high = b + 1 == bins.size() ? options.high : options.low + width * static_cast<double>(b + 1);
  }
  std::vector<double> sum_p(bins.size(), 0.0), sum_y(bins.size(), 0.0);
  for (size_t i = 0; i < predicted.size(); ++i) {
    const double p = predicted[i];
    // The negated form rejects NaN as well, which must not reach the conversion to an index below.
    if (!(p >= options.low && p <= options.high)) {
      throw host::ValueError("prediction " + std::to_string(i) + " is " + detail::number_text(p) +
                             ", outside the reliability diagram's range " +
                             detail::number_text(options.low) + " to " +
                             detail::number_text(options.high));
    }
    if (labels[i] != 0 && labels[i] != 1) {
      throw host::ValueError("label of record " + std::to_string(i) + " is " +
                             std::to_string(labels[i]) + ", not 0 or 1");
    }
    // With 10 bins over 0 to 1, 0.25 gives 2.5 and so bin 2. A prediction of exactly 1 gives 10,
    // one past the end, and the next line moves it into bin 9.
    size_t b = static_cast<size_t>((p - options.low) / width);
    b = std::min(b, bins.size() - 1);
    ++bins[b].count;
    sum_p[b] += p;
    sum_y[b] += labels[i];
  }
  for (size_t b = 0; b < bins.size(); ++b) {
    const double n = static_cast<double>(bins[b].count);
    // NaN marks the means of a bin without records, which have no value; check count before using
    // them, as reliability_diagram_svg does.
    bins[b].mean_predicted = bins[b].count ? sum_p[b] / n : std::nan("");
    bins[b].observed = bins[b].count ? sum_y[b] / n : std::nan("");
  }
  return bins;
}

std::string reliability_diagram_svg(std::span<const double> predicted, std::span<const int> labels,
                                    const ReliabilityOptions& bins_options,
                                    const PlotOptions& options) {
  const auto bins = reliability_bins(predicted, labels, bins_options);
  Svg svg(options, "Reliability diagram");
  const Frame f{bins_options.low, bins_options.high, 0, 1, svg.width(), svg.height()};
  svg.axes(f, label_or(options.x_label, "predicted probability (bin mean)"),
           label_or(options.y_label, "observed frequency of label 1"));
  // The diagonal shows perfect calibration and has that meaning only when the axis covers
  // probabilities from 0 to 1, so it is left out for any other range.
  if (bins_options.low == 0 && bins_options.high == 1) {
    svg.line(f.px(0), f.py(0), f.px(1), f.py(1), "#999999", 1, "4 4");
  }
  // Each bin's share of the records, as a faint bar along the bottom.
  size_t most = 1;
  for (const auto& b : bins) most = std::max(most, b.count);
  for (const auto& b : bins) {
    if (b.count == 0) continue;
    // The fullest bin reaches 0.15 on the 0 to 1 axis and the others are in proportion: with 40
    // records in the fullest, a bin of 20 reaches 0.075. The heights compare bins and cannot be
    // read off the y axis.
    const double h = 0.15 * static_cast<double>(b.count) / static_cast<double>(most);
    // The bar is inset by a pixel on each side to separate neighbours; with very narrow bins the
    // width stops at 0, as SVG does not accept a negative one.
    svg.raw("<rect x=\"" + coord(f.px(b.low) + 1) + "\" y=\"" + coord(f.py(h)) + "\" width=\"" +
            coord(std::max(0.0, f.px(b.high) - f.px(b.low) - 2)) + "\" height=\"" +
            coord(f.py(0) - f.py(h)) + "\" fill=\"#bbbbbb\" fill-opacity=\"0.5\"/>");
  }
  std::vector<std::pair<double, double>> pts;
  for (const auto& b : bins) {
    // Empty bins have NaN coordinates and are left out, so the line joins the nearest filled bins
    // directly across a gap.
    if (b.count) pts.emplace_back(f.px(b.mean_predicted), f.py(b.observed));
  }
  svg.polyline(pts, kPalette[0], 2);
  for (const auto& b : bins) {
    if (!b.count) continue;
    svg.raw("<circle cx=\"" + coord(f.px(b.mean_predicted)) + "\" cy=\"" + coord(f.py(b.observed)) +
            "\" r=\"3.5\" fill=\"" + kPalette[0] + "\"><title>" +
            escape_markup(short_number(b.low) + " to " + short_number(b.high) + ": " +
                          std::to_string(b.count) + " records, observed " +
                          short_number(b.observed)) +
            "</title></circle>");
  }
  svg.markers(f, options.markers);
  return svg.finish();
}

Histogram histogram(std::span<const double> values, const HistogramOptions& options) {
  if (options.bins == 0) throw host::ValueError("a histogram needs at least one bin");
  // Checked before the range is taken, because one infinite value would stretch it without limit
  // and NaN cannot be ordered.
  for (size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i])) {
      throw host::ValueError("value " + std::to_string(i) + " of the histogram is " +
                             detail::number_text(values[i]));
    }
  }
  Histogram h;
  // A range of 0 to 0 asks for one fitted to the data, which is why it is not rejected as empty
  // like other ranges without width.
  const bool automatic = options.low == 0 && options.high == 0;
  if (automatic) {
    if (!values.empty()) std::tie(h.low, h.high) = range_of(values);
    widen_if_flat(h.low, h.high);
  } else {
    if (!(options.low < options.high)) {
      throw host::ValueError("a histogram's range needs low < high, got " +
                             detail::number_text(options.low) + " to " +
                             detail::number_text(options.high));
    }
    h.low = options.low;
    h.high = options.high;
  }
  h.counts.assign(options.bins, 0);
  const double width = (h.high - h.low) / static_cast<double>(options.bins);
  for (size_t i = 0; i < values.size(); ++i) {
    const double v = values[i];
    if (v < h.low || v > h.high) {
      throw host::ValueError("value " + std::to_string(i) + " of the histogram is " +
                             detail::number_text(v) + ", outside its range " +
                             detail::number_text(h.low) + " to " + detail::number_text(h.high));
    }
    // With 4 bins over 0 to 2 the width is 0.5, so 1.2 gives 2.4 and falls in bin 2. The value 2
    // gives 4 and is held to bin 3, the last one, so the upper end of the range counts.
    h.counts[std::min(static_cast<size_t>((v - h.low) / width), h.counts.size() - 1)]++;
  }
  return h;
}

// Overlays several series on one set of bins, with translucent bars so that they stay visible
// where they overlap.
std::string histogram_svg(const std::vector<HistogramSeries>& series,
                          const HistogramOptions& bins, const PlotOptions& options) {
  HistogramOptions common = bins;
  // An automatic range is worked out from all the series together; fitted one by one, their bins
  // would not line up. The first histogram is built only for its range, which is never 0 to 0
  // after widening, so the calls below use it as an explicit range.
  if (common.low == 0 && common.high == 0) {
    std::vector<double> all;
    for (const auto& s : series) all.insert(all.end(), s.values.begin(), s.values.end());
    Histogram range = histogram(all, bins);
    common.low = range.low;
    common.high = range.high;
  }
  std::vector<Histogram> hists;
  // At least 1, so that the y axis has some height when there are no values.
  size_t most = 1;
  for (const auto& s : series) {
    hists.push_back(histogram(s.values, common));
    for (size_t c : hists.back().counts) most = std::max(most, c);
  }
  Svg svg(options, "Histogram");
  // The 8 percent of headroom keeps the tallest bar off the top edge: a highest count of 50 gives
  // an axis up to 54.
  const Frame f{common.low, common.high, 0, static_cast<double>(most) * 1.08, svg.width(), svg.height()};
  svg.axes(f, label_or(options.x_label, "value"), label_or(options.y_label, "records"));
  const double w = (common.high - common.low) / static_cast<double>(common.bins);
  std::vector<std::pair<std::string, std::string>> legend;
  for (size_t s = 0; s < hists.size(); ++s) {
    const char* colour = kPalette[s % std::size(kPalette)];
    legend.emplace_back(series[s].name, colour);
    for (size_t b = 0; b < hists[s].counts.size(); ++b) {
      const size_t c = hists[s].counts[b];
      if (c == 0) continue;
      const double x0 = f.px(common.low + w * static_cast<double>(b));
      const double x1 = f.px(common.low + w * static_cast<double>(b + 1));
      // Half a pixel is taken off as a gap between bars, but at least half a pixel is kept so that
      // a filled bin shows even when bins are very narrow.
      svg.raw("<rect x=\"" + coord(x0) + "\" y=\"" + coord(f.py(static_cast<double>(c))) +
              "\" width=\"" + coord(std::max(0.5, x1 - x0 - 0.5)) + "\" height=\"" +
              coord(f.py(0) - f.py(static_cast<double>(c))) + "\" fill=\"" + colour +
              "\" fill-opacity=\"0.5\"><title>" +
              escape_markup(series[s].name + ": " + std::to_string(c)) + "</title></rect>");
    }
  }
  if (series.size() > 1 || (series.size() == 1 && !series[0].name.empty())) {
    svg.legend(legend, f.px(common.high) - 110, f.py(f.y1) + 14);
  }
  svg.markers(f, options.markers);
  return svg.finish();
}

std::string scatter_svg(std::span<const double> x, std::span<const double> y,
                        const PlotOptions& options) {
  check_plot_data(x, y);
  auto [x0, x1] = range_of(x);
  auto [y0, y1] = range_of(y);
  widen_if_flat(x0, x1);
  widen_if_flat(y0, y1);
  // Keeps dots at the extremes off the axes: data from 0 to 10 gets an axis from -0.4 to 10.4.
  // Flat ranges are widened first, since 4 percent of zero would add nothing.
  const double px = (x1 - x0) * 0.04, py = (y1 - y0) * 0.04;
  Svg svg(options, "Scatter");
  const Frame f{x0 - px, x1 + px, y0 - py, y1 + py, svg.width(), svg.height()};
  svg.axes(f, label_or(options.x_label, "score"), label_or(options.y_label, "label"));
  for (size_t i = 0; i < x.size(); ++i) {
    svg.raw("<circle cx=\"" + coord(f.px(x[i])) + "\" cy=\"" + coord(f.py(y[i])) +
            "\" r=\"2.5\" fill=\"" + kPalette[0] + "\" fill-opacity=\"0.45\"/>");
  }
  svg.markers(f, options.markers);
  return svg.finish();
}

// Assembles the page in order: title, optional details, the table of figures, the facts and the
// plots. Scores and labels must belong to the same records in the same order, because the charts
// pair them by position.
std::string evaluation_report_html(const host::Value& evaluation, std::span<const double> scores,
                                   std::span<const double> labels, const ReportOptions& options) {
  if (!evaluation.is_map()) {
    throw host::TypeError("an evaluation report needs the map of pipeline::evaluate, got a " +
                          std::string(evaluation.kind_name()));
  }
  const std::string title = escape_markup(options.title);
  // The policy in the header allows inline styles and blocks everything else that would be loaded,
  // so the page works as a single file. A script, an external font or an image added later would
  // not run or load without changing it.
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "style-src 'unsafe-inline'\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>" + title + "</title><style>" + kStyle + "</style></head><body>\n<h1>" + title +
      "</h1>\n";
  if (!options.details.empty()) {
    page += "<table class=\"details\"><tbody>";
    for (const auto& [name, value] : options.details) {
      page += "<tr><th>" + escape_markup(name) + "</th><td>" + escape_markup(value) + "</td></tr>";
    }
    page += "</tbody></table>\n";
  }
  page += "<h2>Figures</h2>\n" + figures_table(evaluation) + "\n" + run_facts(evaluation) +
          "\n<h2>Plots</h2>\n<div class=\"plots\">";

  const bool binary = evaluation.contains("roc_auc");
  if (binary) {
    const std::vector<int> classes = binary_labels(labels);
    const host::Value threshold = evaluation.get("threshold");
    const host::Value best = evaluation.get("best_threshold");
    PlotOptions ba;
    // The order sets each marker's look: the threshold in use takes the first marker colour and
    // the top label row, the best one the next. A threshold that is not a number gets no marker.
    if (threshold.is_number()) {
      ba.markers.push_back({threshold.as_double(), "threshold " + short_number(threshold.as_double())});
    }
    if (best.is_number()) {
      ba.markers.push_back({best.as_double(), "best " + short_number(best.as_double())});
    }
    page += figure_block("roc-curve", roc_curve_svg(scores, classes),
                         "True positive rate (consistent records predicted consistent) against "
                         "false positive rate as the threshold falls; the dashed diagonal is "
                         "chance.");
    page += figure_block("balanced-accuracy", balanced_accuracy_svg(scores, classes, ba),
                         "Balanced accuracy for every threshold; dashed lines mark the threshold "
                         "used and the best one on this data.");

    // Probabilities, when given, replace the scores in the reliability diagram only; the other
    // charts still use the scores. They must match the scores in number, since each is paired with
    // a label by position.
    std::span<const double> predicted = scores;
    if (!options.probabilities.empty()) {
      if (options.probabilities.size() != scores.size()) {
        throw host::ValueError("the report needs one probability per score, got " +
                               std::to_string(options.probabilities.size()) + " for " +
                               std::to_string(scores.size()) + " scores");
      }
      predicted = options.probabilities;
    }
    ReliabilityOptions rel{.bins = options.reliability_bins, .low = 0, .high = 1};
    const auto [lo, hi] = range_of(predicted);
    // Values within 0 to 1 use the whole unit range, which also brings the diagonal. Otherwise the
    // axis follows the data: scores from -2 to 3 are binned over exactly that range, without the
    // diagonal, and reliability_bins finds none of them outside it.
    const bool unit = lo >= 0 && hi <= 1;
    if (!unit) {
      rel.low = lo;
      rel.high = hi;
      widen_if_flat(rel.low, rel.high);
    }
    PlotOptions rel_plot;
    if (!unit) rel_plot.x_label = "score (bin mean)";
    page += figure_block(
        "reliability", reliability_diagram_svg(predicted, classes, rel, rel_plot),
        options.probabilities.empty()
            ? "Observed frequency of label 1 against the score read as a probability, in equal-"
              "width bins; grey bars show how many records each bin holds."
            : "Observed frequency of label 1 against the calibrated probability, in equal-width "
              "bins; grey bars show how many records each bin holds.");

    HistogramSeries consistent{"label 1 (consistent)", {}}, inconsistent{"label 0", {}};
    // Indexing classes by score needs one class for each score. The reliability diagram above
    // compares the two sizes and throws if they differ, so this loop must stay after it.
    for (size_t i = 0; i < scores.size(); ++i) {
      (classes[i] == 1 ? consistent : inconsistent).values.push_back(scores[i]);
    }
    PlotOptions hist{.title = "Scores by label", .x_label = "score"};
    page += figure_block("score-histogram",
                         histogram_svg({consistent, inconsistent},
                                       {.bins = options.histogram_bins}, hist),
                         "How the scores of each class are distributed.");
  } else {
    // Without a ROC-AUC the labels are numeric, so they are plotted as they are and do not go
    // through binary_labels, and the scores form a single histogram.
    page += figure_block("scatter",
                         scatter_svg(scores, labels,
                                     {.title = "Label against score", .x_label = "score",
                                      .y_label = "label (human score)"}),
                         "Each record's human score against the metric's score.");
    page += figure_block("score-histogram",
                         histogram_svg({{"scores", std::vector<double>(scores.begin(), scores.end())}},
                                       {.bins = options.histogram_bins},
                                       {.title = "Scores", .x_label = "score"}),
                         "How the scores are distributed.");
  }
  page += "</div>\n</body></html>\n";
  return page;
}

}  // namespace pipeline
