#include "pipeline/faithfulness_report.hpp"
#include "pipeline/plots.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace pipeline {

namespace {

std::string number(const host::Value& v, int digits = 4) {
  if (!v.is_number()) return v.is_absent() ? "" : escape_markup(v.repr());
  const double d = v.as_double();
  if (std::isnan(d)) return "NaN";
  if (v.is_int()) return std::to_string(v.as_int());
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", digits, d);
  return buf;
}

// Red (unsupported) through amber to green (supported); grey for no score.
std::string shade(const host::Value& score) {
  if (!score.is_number() || std::isnan(score.as_double())) return "hsl(0,0%,88%)";
  const double s = std::clamp(score.as_double(), 0.0, 1.0);
  char buf[48];
  std::snprintf(buf, sizeof buf, "hsl(%d,70%%,%d%%)", static_cast<int>(s * 120), 82);
  return buf;
}

std::string histogram_svg(const std::vector<double>& scores) {
  constexpr int kBins = 10, kW = 440, kH = 170, kLeft = 30, kRight = 10, kTop = 16;
  int counts[kBins] = {};
  int nan = 0;
  for (double s : scores) {
    if (std::isnan(s)) {
      ++nan;
      continue;
    }
    int b = static_cast<int>(std::clamp(s, 0.0, 1.0) * kBins);
    counts[std::min(b, kBins - 1)]++;
  }
  const int top = std::max(1, *std::max_element(counts, counts + kBins));
  const int base = kH - 34;  // the x axis; tick labels and the caption go below it
  std::string svg = "<svg class=\"histogram\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                    std::to_string(kW) + "\" height=\"" + std::to_string(kH) +
                    "\" viewBox=\"0 0 " + std::to_string(kW) + " " + std::to_string(kH) +
                    "\" role=\"img\" aria-label=\"histogram of record scores\">";
  const double bw = static_cast<double>(kW - kLeft - kRight) / kBins;
  for (int b = 0; b < kBins; ++b) {
    const double h = static_cast<double>(base - kTop) * counts[b] / top;
    const double x = kLeft + b * bw;
    char rect[384];
    std::snprintf(rect, sizeof rect,
                  "<rect class=\"bin\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" "
                  "fill=\"%s\" stroke=\"#888\" stroke-width=\"0.5\">"
                  "<title>%.1f to %.1f: %d record(s)</title></rect>",
                  x + 1, base - h, bw - 2, h, shade(host::Value((b + 0.5) / kBins)).c_str(),
                  b / 10.0, (b + 1) / 10.0, counts[b]);
    svg += rect;
    if (counts[b] > 0) {
      char count[160];
      std::snprintf(count, sizeof count,
                    "<text x=\"%.1f\" y=\"%.1f\" font-size=\"10\" text-anchor=\"middle\">%d</text>",
                    x + bw / 2, base - h - 3, counts[b]);
      svg += count;
    }
  }
  char axis[160];
  std::snprintf(axis, sizeof axis,
                "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#444\"/>", kLeft, base,
                kW - kRight, base);
  svg += axis;
  for (int t = 0; t <= kBins; t += 2) {
    char label[192];
    std::snprintf(label, sizeof label,
                  "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#444\"/>"
                  "<text x=\"%.1f\" y=\"%d\" font-size=\"10\" text-anchor=\"middle\">%.1f</text>",
                  kLeft + t * bw, base, kLeft + t * bw, base + 4, kLeft + t * bw, base + 15,
                  t / 10.0);
    svg += label;
  }
  char caption[192];
  std::snprintf(caption, sizeof caption,
                "<text x=\"%.1f\" y=\"%d\" font-size=\"11\" text-anchor=\"middle\" fill=\"#555\">"
                "record score (records per bin of 0.1)</text>",
                kLeft + (kW - kLeft - kRight) / 2.0, kH - 4);
  svg += caption;
  svg += "</svg>";
  if (nan > 0) svg += "<p class=\"note\">" + std::to_string(nan) + " record(s) without a score (NaN).</p>";
  return svg;
}

// The pieces of one attribution map, whatever its layout: (column, text, score).
struct Piece {
  std::string column, text;
  host::Value score;
};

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

std::string faithfulness_report_html(const host::Value& result, const FaithfulnessReportOptions& options) {
  std::string h;
  h += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">";
  h += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
  h += "<title>" + escape_markup(options.title) + "</title><style>"
       "body{font:14px/1.5 system-ui,sans-serif;margin:2em auto;max-width:62em;padding:0 1em;color:#222}"
       "h2{margin-top:1.4em}"
       "table.aggregates td,table.aggregates th{padding:2px 10px;text-align:left}"
       ".legend{display:flex;align-items:center;gap:.5em;font-size:12px;color:#555}"
       ".legend .scale{display:inline-block;width:12em;height:.9em;border:1px solid #bbb;"
       "background:linear-gradient(to right,hsl(0,70%,82%),hsl(60,70%,82%),hsl(120,70%,82%))}"
       ".record{border-top:1px solid #ddd;padding:.6em 0}"
       ".record h3{font-size:14px;margin:.2em 0 .4em}"
       ".badge{border-radius:3px;padding:0 4px}"
       ".response{line-height:1.9}"
       // Closed sentences run on as one text; an open one shows its pieces below it. Browsers
       // without ::details-content put each sentence on a line of its own, still working.
       ".sentence{display:inline}"
       ".sentence:not([open])::details-content{display:none}"
       ".sentence[open]::details-content{display:contents}"
       ".sentence summary{display:inline;cursor:pointer;border-radius:3px;padding:1px 2px;"
       "list-style:none;box-decoration-break:clone;-webkit-box-decoration-break:clone}"
       ".sentence summary::-webkit-details-marker{display:none}"
       ".sentence summary:hover{outline:1px solid #777}"
       ".sentence[open] summary{outline:2px solid #555}"
       ".pieces{display:block;margin:.3em 0 .6em 1.5em;padding:.4em .6em;background:#f6f6f6;"
       "border-left:3px solid #999;line-height:1.45;list-style:none}"
       ".pieces li{margin:.25em 0;padding-left:.4em;border-left:.5em solid transparent}"
       ".pieces .head{color:#555;font-size:12px}"
       ".col{color:#555;font-weight:600}.score{font-family:monospace}"
       ".note{color:#666}"
       "</style></head><body>\n";
  h += "<h1>" + escape_markup(options.title) + "</h1>\n";
  if (!options.source.empty()) h += "<p class=\"note\">" + escape_markup(options.source) + "</p>\n";

  h += "<h2>Aggregate scores</h2><table class=\"aggregates\">";
  if (result.is_map()) {
    for (const auto& [key, value] : result.as_map()) {
      if (key == "record_level_metrics") continue;
      h += "<tr><th>" + escape_markup(key) + "</th><td class=\"score\">" + number(value) + "</td></tr>";
    }
  }
  h += "</table>\n";

  const host::Value records =
      result.is_map() ? result.get("record_level_metrics") : host::Value();
  std::vector<double> scores;
  if (records.is_list())
    for (const host::Value& r : records.as_list()) {
      const host::Value s = r.is_map() ? r.get("faithfulness") : host::Value();
      scores.push_back(s.is_number() ? s.as_double() : std::nan(""));
    }
  h += "<h2>Record scores</h2>" + histogram_svg(scores) + "\n";
  h += "<p class=\"legend\">shading: <span>0 unsupported</span><span class=\"scale\"></span>"
       "<span>1 supported</span><span class=\"badge\" style=\"background:" +
       shade(host::Value()) + "\">no score</span></p>\n";

  h += "<h2>Records</h2>\n";
  if (!records.is_list()) {
    h += "<p class=\"note\">The result holds no per-record results (record_level is off).</p>";
  } else {
    h += "<p class=\"note\">" + std::to_string(records.size()) +
         " record(s). Each response sentence is shaded by its score; click it to see the "
         "context pieces it was attributed to, with their scores.</p>\n";
    h += "<div id=\"records\">\n";
    size_t index = 0;
    for (const host::Value& r : records.as_list()) {
      ++index;
      if (!r.is_map()) continue;
      const host::Value id = r.get("record_id");
      h += "<section class=\"record\" data-score=\"";
      h += number(r.get("faithfulness"));
      h += "\"><h3>#";
      h += std::to_string(index);
      if (!id.is_absent() && !id.is_missing()) {
        h += ' ';
        h += escape_markup(id.is_text() ? id.as_text() : id.repr());
      }
      h += " &mdash; faithfulness <span class=\"score badge\" style=\"background:";
      h += shade(r.get("faithfulness"));
      h += "\">";
      h += number(r.get("faithfulness"));
      h += "</span></h3><div class=\"response\">";
      const host::Value sentences = r.get("faithfulness_attributions");
      if (sentences.is_list()) {
        for (const host::Value& s : sentences.as_list()) {
          if (!s.is_map()) continue;
          const host::Value score = s.get("veltrane");
          const host::Value text = s.get("output_text");
          h += "<details class=\"sentence\"><summary style=\"background:" + shade(score) +
               "\" title=\"score " + number(score) + "\">" +
               escape_markup(text.is_text() ? text.as_text() : text.repr()) + "</summary>";
          h += "<ul class=\"pieces\"><li class=\"head\">sentence score <span class=\"score\">" +
               number(score) + "</span>; attributed context:</li>";
          const host::Value atts = s.get("attributions");
          bool any = false;
          if (atts.is_list())
            for (const host::Value& a : atts.as_list())
              for (const Piece& p : pieces_of(a)) {
                any = true;
                h += "<li style=\"border-left-color:" + shade(p.score) +
                     "\"><span class=\"score\">" + number(p.score) + "</span> <span class=\"col\">" +
                     escape_markup(p.column) + "</span>: " + escape_markup(p.text) + "</li>";
              }
          if (!any) h += "<li class=\"note\">no attributed context</li>";
          h += "</ul></details> ";
        }
      }
      h += "</div></section>\n";
    }
    h += "</div>\n";
  }
  h += "</body></html>\n";
  return h;
}

}  // namespace pipeline
