/*
 * Turns a metric result into one HTML page with inline styles and SVG: a table of the top-level
 * entries, a histogram of the record scores, then a section for each record whose sentences unfold
 * to their context pieces. faithfulness_report_html appends to a single string from top to bottom,
 * and the helpers return finished fragments for it to insert. Text from the result or the options
 * goes through html_escape before it joins the page. Values of an unexpected type are skipped or
 * printed by their repr, so an incomplete result still gives a page.
 */
#include "pipeline/faithfulness_report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace pipeline {

// Quotes are replaced too because the output also lands inside quoted attributes such as title.
// Going byte by byte suits UTF-8, where the bytes of a multi-byte character never equal these
// ASCII characters. A single pass means the ampersands it writes are not escaped again.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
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

namespace {

// Non-numbers come back already escaped and an absent value as an empty string, so callers insert
// the return value as it is.
std::string number(const host::Value& v, int digits = 4) {
  if (!v.is_number()) return v.is_absent() ? "" : html_escape(v.repr());
  const double d = v.as_double();
  if (std::isnan(d)) return "NaN";
  // Integers keep their short form: 3 prints as 3, whereas 3.0 prints as 3.0000.
  if (v.is_int()) return std::to_string(v.as_int());
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", digits, d);
  return buf;
}

// Red (unsupported) through amber to green (supported); grey for no score.
std::string shade(const host::Value& score) {
  // NaN has to leave here, because clamp would pass it through and converting it to int below is
  // undefined.
  if (!score.is_number() || std::isnan(score.as_double())) return "hsl(0,0%,88%)";
  const double s = std::clamp(score.as_double(), 0.0, 1.0);
  char buf[48];
  // The hue runs from 0 to 120 degrees, so a score of 0.5 gives 60 and anything above 1 stays at
  // 120.
  std::snprintf(buf, sizeof buf, "hsl(%d,70%%,%d%%)", static_cast<int>(s * 120), 82);
  return buf;
}

// Draws ten equal bins over 0 to 1, with bars scaled to the fullest bin; NaN scores are counted
// apart and reported in a note below the chart.
std::string histogram_svg(const std::vector<double>& scores) {
  constexpr int kBins = 10, kW = 420, kH = 160, kPad = 24;
  int counts[kBins] = {};
  int nan = 0;
  for (double s : scores) {
    if (std::isnan(s)) {
      ++nan;
      continue;
    }
    // A score of 0.73 goes to bin 7. A score of 1.0 gives 10, one past the end, so the min below
    // puts it in the last bin.
    int b = static_cast<int>(std::clamp(s, 0.0, 1.0) * kBins);
    counts[std::min(b, kBins - 1)]++;
  }
  // At least 1, so that an empty score list does not divide by zero below.
  const int top = std::max(1, *std::max_element(counts, counts + kBins));
  std::string svg = "<svg class=\"histogram\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                    std::to_string(kW) + "\" height=\"" + std::to_string(kH + kPad) +
                    "\" role=\"img\" aria-label=\"histogram of record scores\">";
  const double bw = static_cast<double>(kW - 2 * kPad) / kBins;
  for (int b = 0; b < kBins; ++b) {
    // The fullest bin is 136 high; with 2 records against a top of 4 a bar is 68 high. The cast
    // comes first to avoid integer division.
    const double h = static_cast<double>(kH - kPad) * counts[b] / top;
    char rect[256];
    // SVG y grows downwards, so kH - h stands each bar on the line y = 160. The 1 and 2 leave a
    // gap between bars. The colour is that of the bin's middle, 0.75 for bin 7.
    std::snprintf(rect, sizeof rect,
                  "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"%s\">"
                  "<title>%.1f-%.1f: %d</title></rect>",
                  kPad + b * bw + 1, kH - h, bw - 2, h,
                  shade(host::Value((b + 0.5) / kBins)).c_str(), b / 10.0, (b + 1) / 10.0,
                  counts[b]);
    svg += rect;
  }
  // Puts the labels 0.0, 0.5 and 1.0 at x = 24, 210 and 396, in the strip below the bars.
  for (int t = 0; t <= 10; t += 5) {
    char label[160];
    std::snprintf(label, sizeof label,
                  "<text x=\"%.1f\" y=\"%d\" font-size=\"11\" text-anchor=\"middle\">%.1f</text>",
                  kPad + t * bw, kH + 14, t / 10.0);
    svg += label;
  }
  svg += "</svg>";
  if (nan > 0) svg += "<p class=\"note\">" + std::to_string(nan) + " record(s) without a score (NaN).</p>";
  return svg;
}

// The pieces of one attribution map, whatever its layout: (column, text, score).
struct Piece {
  std::string column, text;
  host::Value score;
};

// Accepts either a list under feature_values with a parallel list of scores, or a single
// feature_value with a single score. A value that is not a map yields no pieces.
std::vector<Piece> pieces_of(const host::Value& attribution) {
  std::vector<Piece> out;
  if (!attribution.is_map()) return out;
  const std::string column =
      attribution.get("feature_name").is_text() ? attribution.get("feature_name").as_text() : "";
  const host::Value values = attribution.get("feature_values");
  const host::Value scores = attribution.get("veltranes");
  if (values.is_list()) {
    for (size_t i = 0; i < values.size(); ++i) {
      Piece p{column, values[i].is_text() ? values[i].as_text() : values[i].repr(), host::Value()};
      // The score list may be shorter than the value list; pieces past its end keep a default
      // Value.
      if (scores.is_list() && i < scores.size()) p.score = scores[i];
      out.push_back(std::move(p));
    }
  } else {
    const host::Value text = attribution.get("feature_value");
    out.push_back({column, text.is_text() ? text.as_text() : text.repr(), scores});
  }
  return out;
}

}  // namespace

std::string faithfulness_report_html(const host::Value& result, const ReportOptions& options) {
  std::string h;
  h += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">";
  h += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
  h += "<title>" + html_escape(options.title) + "</title><style>"
       "body{font:14px/1.45 system-ui,sans-serif;margin:2em auto;max-width:60em;color:#222}"
       "table.aggregates td,table.aggregates th{padding:2px 10px;text-align:left}"
       ".record{border-top:1px solid #ddd;padding:.6em 0}"
       ".record h3{font-size:14px;margin:.2em 0}"
       ".sentence{display:inline}"
       ".sentence summary{display:inline;cursor:pointer;border-radius:3px;padding:0 2px;list-style:none}"
       ".sentence summary::-webkit-details-marker{display:none}"
       ".sentence[open] summary{outline:2px solid #555}"
       ".pieces{display:block;margin:.3em 0 .6em 1.5em;padding:.4em;background:#f6f6f6;border-left:3px solid #999}"
       ".pieces li{margin:.2em 0}.col{color:#555;font-weight:600}.score{font-family:monospace}"
       ".note{color:#666}"
       "</style></head><body>\n";
  h += "<h1>" + html_escape(options.title) + "</h1>\n";
  if (!options.source.empty()) h += "<p class=\"note\">" + html_escape(options.source) + "</p>\n";

  h += "<h2>Aggregate scores</h2><table class=\"aggregates\">";
  if (result.is_map()) {
    for (const auto& [key, value] : result.as_map()) {
      // Skipped here because the records get their own section further down.
      if (key == "record_level_metrics") continue;
      h += "<tr><th>" + html_escape(key) + "</th><td class=\"score\">" + number(value) + "</td></tr>";
    }
  }
  h += "</table>\n";

  const host::Value records =
      result.is_map() ? result.get("record_level_metrics") : host::Value();
  std::vector<double> scores;
  if (records.is_list())
    for (const host::Value& r : records.as_list()) {
      const host::Value s = r.is_map() ? r.get("faithfulness") : host::Value();
      // A record without a numeric score still adds an entry, so the histogram's NaN note counts
      // it.
      scores.push_back(s.is_number() ? s.as_double() : std::nan(""));
    }
  h += "<h2>Record scores</h2>" + histogram_svg(scores) + "\n";

  h += "<h2>Records</h2>\n";
  if (!records.is_list()) {
    h += "<p class=\"note\">The result holds no per-record results (record_level is off).</p>";
  } else {
    h += "<p class=\"note\">Each response sentence is shaded by its score; open it to see the "
         "context pieces it was attributed to.</p>\n";
    h += "<div id=\"records\">\n";
    size_t index = 0;
    for (const host::Value& r : records.as_list()) {
      // Counted before the skip, so that #3 is the third list element even when an earlier one is
      // not a map.
      ++index;
      if (!r.is_map()) continue;
      const host::Value id = r.get("record_id");
      h += "<section class=\"record\" data-score=\"";
      h += number(r.get("faithfulness"));
      h += "\"><h3>#";
      h += std::to_string(index);
      if (!id.is_absent() && !id.is_missing()) {
        h += ' ';
        h += html_escape(id.is_text() ? id.as_text() : id.repr());
      }
      h += " &mdash; faithfulness <span class=\"score\">";
      h += number(r.get("faithfulness"));
      h += "</span></h3><p>";
      const host::Value sentences = r.get("faithfulness_attributions");
      if (sentences.is_list()) {
        for (const host::Value& s : sentences.as_list()) {
          if (!s.is_map()) continue;
          const host::Value score = s.get("veltrane");
          const host::Value text = s.get("output_text");
          // The details element opens and closes without any script; its tooltip shows the same
          // score that sets the shade.
          h += "<details class=\"sentence\"><summary style=\"background:" + shade(score) +
               "\" title=\"score " + number(score) + "\">" +
               html_escape(text.is_text() ? text.as_text() : text.repr()) + "</summary>";
          h += "<ul class=\"pieces\">";
          const host::Value atts = s.get("attributions");
          // Stays false when no attribution yields a piece, and a placeholder item then fills the
          // list.
          bool any = false;
          if (atts.is_list())
            for (const host::Value& a : atts.as_list())
              for (const Piece& p : pieces_of(a)) {
                any = true;
                h += "<li><span class=\"score\">" + number(p.score) + "</span> <span class=\"col\">" +
                     html_escape(p.column) + "</span>: " + html_escape(p.text) + "</li>";
              }
          if (!any) h += "<li class=\"note\">no attributed context</li>";
          h += "</ul></details> ";
        }
      }
      h += "</p></section>\n";
    }
    h += "</div>\n";
  }
  h += "</body></html>\n";
  return h;
}

}  // namespace pipeline
