#include "pipeline/faithfulness_report.hpp"
#include "pipeline/plots.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pipeline {

namespace {

// The result is ready for markup: a value that is not a number is shown as its escaped repr, an
// absent one as nothing. Integers keep their plain form, so 3 stays "3" while 0.5 becomes
// "0.5000".
std::string number(const host::Value& v, int digits = 4) {
  if (!v.is_number()) return v.is_absent() ? "" : escape_markup(v.repr());
  const double d = v.as_double();
  if (std::isnan(d)) return "NaN";
  if (v.is_int()) return std::to_string(v.as_int());
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", digits, d);
  return buf;
}

// Red (unsupported) through amber to green (supported); grey for no score. `top` is the
// score the scorer gives a verbatim copy (the end of its range: 0.83 for builtin-v2), so that
// the greenest shade means "as supported as this scorer says anything is".
std::string shade(const host::Value& score, double top = 1.0) {
  if (!score.is_number() || std::isnan(score.as_double())) return "hsl(0,0%,88%)";
  const double s = std::clamp(score.as_double() / top, 0.0, 1.0);
  char buf[48];
  std::snprintf(buf, sizeof buf, "hsl(%d,70%%,%d%%)", static_cast<int>(s * 120), 82);
  return buf;
}

// Shade classes for the many small marks (sentences, pieces, the index): twenty steps are
// enough beside the printed score, and a class is a fraction of an inline style's bytes.
constexpr int kShadeSteps = 20;

std::string shade_class(const host::Value& score, double top = 1.0) {
  if (!score.is_number() || std::isnan(score.as_double())) return "gn";
  // Appended, not "g" + text: GCC 12 warns falsely (-Wrestrict) on that form.
  std::string name = "g";
  name += std::to_string(static_cast<int>(
      std::lround(std::clamp(score.as_double() / top, 0.0, 1.0) * kShadeSteps)));
  return name;
}

// Writes the rules for "gn" and for g0 to g20. The class names come from shade_class itself,
// applied to k / 20, so the style sheet and the marks in the page cannot drift apart.
std::string shade_classes_css() {
  std::string css;
  const auto add = [&](const std::string& name, const host::Value& score) {
    const std::string colour = shade(score);
    // Sentences and printed scores are coloured by background, while a piece's list item is
    // coloured on its left border.
    css += "summary." + name + ",b." + name + "{background:" + colour + "}li." + name +
           "{border-left-color:" + colour + "}";
  };
  add("gn", host::Value());
  for (int k = 0; k <= kShadeSteps; ++k) {
    const host::Value score(static_cast<double>(k) / kShadeSteps);
    add(shade_class(score), score);
  }
  return css;
}

std::string histogram_svg(const std::vector<double>& scores, double copy_score) {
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
                  x + 1, base - h, bw - 2, h, shade(host::Value((b + 0.5) / kBins), copy_score).c_str(),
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
  // A piece of a column of passages is named with its passage, as the context is: "contexts[2]".
  auto named = [&](const host::Value& passage) {
    return passage.is_int() ? column + "[" + std::to_string(passage.as_int()) + "]" : column;
  };
  const host::Value values = attribution.get("feature_values");
  const host::Value scores = attribution.get("veltranes");
  if (values.is_list()) {
    const host::Value passages = attribution.get("passages");
    for (size_t i = 0; i < values.size(); ++i) {
      Piece p{named(passages.is_list() && i < passages.size() ? passages[i] : host::Value()),
              values[i].is_text() ? values[i].as_text() : values[i].repr(), host::Value()};
      if (scores.is_list() && i < scores.size()) p.score = scores[i];
      out.push_back(std::move(p));
    }
  } else {
    const host::Value text = attribution.get("feature_value");
    out.push_back({named(attribution.get("passage")), text.is_text() ? text.as_text() : text.repr(),
                   scores});
  }
  return out;
}

// The text is returned unescaped, so callers must pass it through escape_markup before it goes
// into the page.
std::string text_of(const host::Value& v) { return v.is_text() ? v.as_text() : v.repr(); }

struct RecordView {
  size_t index;  // 1-based position in the result
  // The id of the record's section, "r" and the index, which the worst-first list links to.
  std::string anchor;
  host::Value id;
  host::Value score;
};

// A piece of evidence as text, folded past a few lines: its opening, and the rest once opened.
std::string folded_html(const std::string& text) {
  constexpr size_t kShown = 220;
  if (text.size() <= kShown + 40) return "<span class=\"evidence\">" + escape_markup(text) + "</span>";
  size_t cut = text.rfind(' ', kShown);
  if (cut == std::string::npos || cut < kShown / 2) cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // UTF-8
  // Opened, the rest follows the opening (the ellipsis hides), so nothing is written twice.
  return "<details class=\"evidence\"><summary>" + escape_markup(text.substr(0, cut)) +
         "<span class=\"more\"> \u2026</span></summary>" + escape_markup(text.substr(cut)) +
         "</details>";
}

// The value of an aggregate as the page shows it: the scorer by its name, the records
// without a score by their count and ids, the skipped rows by id, line and reason.
std::string aggregate_html(const std::string& key, const host::Value& value) {
  if (key == "scorer" && value.is_map() && value.get("name").is_text()) {
    std::string h = escape_markup(value.get("name").as_text());
    if (value.get("path").is_text())
      h += " <span class=\"note\">(" + escape_markup(value.get("path").as_text()) + ")</span>";
    return "<span class=\"name\">" + h + "</span>";
  }
  if (value.is_map() && value.get("count").is_int() && value.get("records").is_list()) {
    std::string h = number(value.get("count"));
    const host::Value ids = value.get("records");
    for (size_t k = 0; k < ids.size() && k < 20; ++k)
      h += (k == 0 ? ": " : ", ") + escape_markup(text_of(ids[k]));
    if (ids.size() > 20) h += ", \u2026";
    return h;
  }
  if (value.is_map() && value.get("count").is_int() && value.get("rows").is_list()) {
    // The rows --on-bad-row skip left out: "1: f (line 7, response is blank)".
    std::string h = number(value.get("count"));
    const host::Value rows = value.get("rows");
    for (size_t k = 0; k < rows.size() && k < 20; ++k) {
      const host::Value& row = rows[k];
      if (!row.is_map()) continue;
      h += (k == 0 ? ": " : "; ") + escape_markup(text_of(row.get("record_id")));
      if (row.get("line").is_int()) h += " (line " + number(row.get("line"));
      else h += " (";
      if (row.get("reason").is_text())
        h += (row.get("line").is_int() ? ", " : "") + escape_markup(row.get("reason").as_text());
      h += ")";
    }
    if (rows.size() > 20) h += "; \u2026";
    return h;
  }
  if (value.is_map() || value.is_list()) return escape_markup(value.dump());
  return number(value);
}

std::string record_label(const RecordView& r) {
  std::string label = "#";  // appended: GCC 12 warns falsely (-Wrestrict) on "#" + text
  label += std::to_string(r.index);
  if (!r.id.is_absent() && !r.id.is_missing()) label += " " + escape_markup(text_of(r.id));
  return label;
}

// A text's identity for the rule that a page writes each text once: two 64-bit hashes of
// different kinds, so that the page holds no text of a record it is not writing (a table's
// contexts need not fit in memory) and two texts pass for one only with a chance near 2^-128.
struct TextKey {
  uint64_t a = 0, b = 0;
  bool operator==(const TextKey&) const = default;
};

struct TextKeyHash {
  size_t operator()(const TextKey& k) const { return static_cast<size_t>(k.a); }
};

TextKey text_key(std::string_view text) {
  uint64_t h = 0x9e3779b97f4a7c15ull ^ (text.size() * 0xff51afd7ed558ccdull);
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    h = (h ^ (w * 0xc4ceb9fe1a85ec53ull)) * 0x100000001b3ull;
    h ^= h >> 29;
  }
  for (; i < text.size(); ++i) h = (h ^ static_cast<unsigned char>(text[i])) * 0x100000001b3ull;
  h ^= h >> 32;
  return {std::hash<std::string_view>()(text), h};
}

// Lines of the page that wait on disk until their place: the index of the records comes
// before the records, sorted, and holds a line for each of them.
class SpillFile {
 public:
  SpillFile() {
    std::string name =
        (std::filesystem::temp_directory_path() / ".llm-metrics-report-XXXXXX").string();
    fd_ = ::mkstemp(name.data());
    if (fd_ < 0) fail("cannot make a temporary file for the report in '" + name + "'");
    ::unlink(name.c_str());  // the open descriptor keeps it while the page is written
  }
  ~SpillFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  // Where `text` begins in the file.
  uint64_t append(std::string_view text) {
    const uint64_t at = end_;
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = ::pwrite(fd_, text.data() + done, text.size() - done,
                                 static_cast<off_t>(at + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail("cannot write the report's temporary file", n < 0 ? errno : ENOSPC);
      done += static_cast<size_t>(n);
    }
    end_ += text.size();
    return at;
  }
  std::string read(uint64_t offset, size_t size) const {
    std::string out(size, '\0');
    for (size_t done = 0; done < size;) {
      const ssize_t n = ::pread(fd_, out.data() + done, size - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail("cannot read the report's temporary file back", n < 0 ? errno : EIO);
      done += static_cast<size_t>(n);
    }
    return out;
  }

 private:
  [[noreturn]] static void fail(const std::string& doing, int error = errno) {
    throw host::GeneralError(doing + ": " + std::strerror(error));
  }
  int fd_ = -1;
  uint64_t end_ = 0;
};

// The index of the records, worst first, from the first pass over them: each line is written
// to a spill file as its record goes by, and only its score and place stay in memory.
// Each entry a cell of a grid, its rank, id and score on one line: a long id is cut with an
// ellipsis (whole in its tooltip) and never runs into the next cell's score.
class Index {
 public:
  explicit Index(double top) : top_(top) {}
  void add(const RecordView& r) {
    const std::string label = record_label(r);
    const std::string line = "<li title=\"" + label + "\"><span class=\"rank\"></span><a href=\"#" +
                             r.anchor + "\">" + label + "</a><b class=\"" +
                             shade_class(r.score, top_) + "\">" + number(r.score) + "</b></li>";
    const bool scored = r.score.is_number() && !std::isnan(r.score.as_double());
    entries_.push_back({.score = scored ? r.score.as_double() : 0.0,
                        .offset = lines_.append(line),
                        .size = static_cast<uint32_t>(line.size()),
                        .unscored = !scored});
  }

  // Lowest score first; records without a score last; input order among equals.
  void write(const std::function<void(std::string_view)>& out) {
    std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
      return std::pair{a.unscored, a.score} < std::pair{b.unscored, b.score};
    });
    out("<h2 id=\"worst-first\">Records, worst first</h2>\n<ol class=\"index\">");
    for (const Entry& e : entries_) out(lines_.read(e.offset, e.size));
    out("</ol>\n");
  }

 private:
  struct Entry {
    double score;
    uint64_t offset;
    uint32_t size;
    bool unscored;
  };
  std::vector<Entry> entries_;
  SpillFile lines_;
  double top_;
};

// The records' part of the page, written in two passes over the records. Every text is written
// once: a context shared by several records is shown (folded) with the first of them and
// linked from the others, and a piece of context is not written again but pointed to where it
// begins in its context, which is marked there. Pieces found in none of the record's contexts
// are written once each, with the first record that uses them. What is kept from one record
// to the next is the identity of each text seen and the marks of each context, never a text.
class RecordsWriter {
 public:
  explicit RecordsWriter(double top) : top_(top) {}

  // First pass: where the pieces begin and end in their contexts, so that a context can be
  // written with its marks when it first appears.
  void gather(const RecordView& view, const host::Value& record, const ReportRecordInput* input) {
    const std::vector<Text> contexts = contexts_of(view, input);
    for_each_piece(record, [&](const Piece& p) {
      const Located at = locate(p.text, contexts);
      if (at.context < 0) return;
      Marks& marks = contexts_[static_cast<size_t>(at.context)];
      insert(marks.cuts, at.start);
      insert(marks.cuts, at.end);
      insert(marks.starts, at.start);
    });
  }

  // Second pass, record by record in the same order.
  std::string record_html(const RecordView& view, const host::Value& r,
                          const ReportRecordInput* input) {
    const std::vector<Text> contexts = contexts_of(view, input);
    std::string h = "<section class=\"record\" id=\"" + view.anchor + "\" data-score=\"" +
                    number(view.score) + "\"><h3><span class=\"rid\">" + record_label(view) +
                    "</span> \u2014 faithfulness <b class=\"" + shade_class(view.score, top_) + "\">" +
                    number(view.score) + "</b>" +
                    (r.get("no_claim").truth() ? " <span class=\"note\">no claim</span>" : "") +
                    (r.get("language").is_text()
                         ? " <span class=\"note\">" + escape_markup(r.get("language").as_text()) + "</span>"
                         : "") +
                    " <a class=\"up\" href=\"#worst-first\">index</a></h3>";
    h += inputs_html(view, shown(view, input), contexts);
    std::string own_pieces;  // the pieces in no context that this record is the first to use
    // Where a piece is: a link to its mark in its context, or to its own entry among the
    // record's pieces found in no context (written there the first time).
    auto piece_link = [&](const Piece& p) {
      const Located at = locate(p.text, contexts);
      if (at.context >= 0) {
        const int c = at.context;
        const size_t k = mark_number(c, at.start);
        return "<a href=\"#" + mark_anchor(c, k) + "\">" + context_anchor(c) + " \u00a7" +
               std::to_string(k) + "</a>";
      }
      auto [it, added] = own_pieces_.emplace(text_key(p.text), own_pieces_.size() + 1);
      std::string anchor = "p";
      anchor += std::to_string(it->second);
      if (added)
        own_pieces += "<li id=\"" + anchor + "\"><span class=\"ref\">" + anchor +
                      "</span> <span class=\"col\">" + escape_markup(p.column) + "</span>: " +
                      escape_markup(p.text) + "</li>";
      return "<span class=\"col\">" + escape_markup(p.column) + "</span> <a href=\"#" + anchor +
             "\">" + anchor + "</a>";
    };
    // Each response sentence on a row of its own: the sentence (shaded; opening it lists every
    // piece it was attributed to), its score, and beside it the text of its best piece.
    h += "<table class=\"response\"><tr><th class=\"s\">response sentence</th><th class=\"v\">"
         "score</th><th>best supporting piece</th></tr>";
    const host::Value sentences = r.get("faithfulness_attributions");
    if (sentences.is_list()) {
      for (const host::Value& s : sentences.as_list()) {
        if (!s.is_map()) continue;
        const host::Value score = s.get("veltrane");
        std::vector<Piece> pieces;
        const host::Value atts = s.get("attributions");
        if (atts.is_list())
          for (const host::Value& a : atts.as_list())
            for (Piece& p : pieces_of(a)) pieces.push_back(std::move(p));
        std::string pieces_html;
        const Piece* best = nullptr;
        double best_score = -std::numeric_limits<double>::infinity();
        for (const Piece& p : pieces) {
          pieces_html += "<li class=\"" + shade_class(p.score, top_) + "\"><b>" + number(p.score) +
                         "</b> " + piece_link(p) + "</li>";
          const double x = p.score.is_number() ? p.score.as_double() : std::nan("");
          if (!std::isnan(x) && x > best_score) {
            best_score = x;
            best = &p;
          }
        }
        h += "<tr><td><details class=\"sentence\"><summary class=\"" + shade_class(score, top_) +
             "\">" + escape_markup(text_of(s.get("output_text"))) + "</summary><ul class=\"pieces\">";
        h += pieces_html.empty() ? "<li class=\"note\">no attributed context</li>" : pieces_html;
        h += "</ul></details></td><td class=\"score\"><b class=\"" + shade_class(score, top_) +
             "\">" + number(score) + "</b></td><td>";
        if (s.get("no_claim").truth())
          h += "<span class=\"note\">no claim: the sentence has no content word</span>";
        else if (best == nullptr)
          h += "<span class=\"note\">no attributed context</span>";
        else
          h += folded_html(best->text) + " <span class=\"where\">" + piece_link(*best) + "</span>";
        h += "</td></tr>";
      }
    }
    h += "</table>";
    if (!own_pieces.empty())
      h += "<details class=\"record-pieces\"><summary>attributed text not found in the "
           "record's context</summary><ul>" + own_pieces + "</ul></details>";
    h += "</section>\n";
    return h;
  }

 private:
  // Pieces join their sentences with a space where the context may have none (or a line
  // break), so a piece is looked for in its context without the white space of either.
  struct Bare {
    std::string text;
    std::vector<size_t> offsets;  // of each character of `text` in the original
  };
  static bool is_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }
  // For "a b" the text is "ab" and the offsets are {0, 2}. The offsets count bytes, and since the
  // white space removed is ASCII, multi-byte UTF-8 characters stay whole.
  static Bare bare(const std::string& text) {
    Bare b;
    for (size_t i = 0; i < text.size(); ++i)
      if (!is_space(text[i])) {
        b.text += text[i];
        b.offsets.push_back(i);
      }
    return b;
  }

  // What the page keeps of a context: where its pieces begin and end (sorted, each once), and
  // the record it was written with.
  struct Marks {
    std::vector<size_t> cuts, starts;
    size_t shown_with = 0;  // the record index it was written with; 0: not yet
  };
  static void insert(std::vector<size_t>& sorted, size_t at) {
    const auto it = std::lower_bound(sorted.begin(), sorted.end(), at);
    if (it == sorted.end() || *it != at) sorted.insert(it, at);
  }

  // A text context cell of the record being written: its id on the page and its bare form.
  struct Text {
    int id;
    Bare bare;
  };

  struct Located {
    int context = -1;  // -1: in none of the record's contexts
    // Byte offsets in the original context text, white space included; `end` is one past the last
    // byte.
    size_t start = 0, end = 0;
  };

  // The record's input, when it is the input of this record.
  static const ReportRecordInput* shown(const RecordView& view, const ReportRecordInput* input) {
    if (input == nullptr || record_key(input->record_id) != record_key(view.id)) return nullptr;
    return input;
  }

  // The context ids of a record's text cells, in column order (a new text gets the next id).
  std::vector<Text> contexts_of(const RecordView& view, const ReportRecordInput* input) {
    std::vector<Text> texts;
    input = shown(view, input);
    if (input == nullptr) return texts;
    for (const auto& [column, cell] : input->contexts) {
      if (!cell.is_text()) continue;
      const auto [it, added] =
          context_ids_.emplace(text_key(cell.as_text()), static_cast<int>(contexts_.size()));
      if (added) contexts_.emplace_back();
      texts.push_back({it->second, bare(cell.as_text())});
    }
    return texts;
  }

  template <class F>
  static void for_each_piece(const host::Value& record, F&& f) {
    const host::Value sentences = record.get("faithfulness_attributions");
    if (!sentences.is_list()) return;
    for (const host::Value& s : sentences.as_list()) {
      const host::Value atts = s.is_map() ? s.get("attributions") : host::Value();
      if (!atts.is_list()) continue;
      for (const host::Value& a : atts.as_list())
        for (const Piece& p : pieces_of(a)) f(p);
    }
  }

  // Where `piece` is in the first of `contexts` that holds it.
  static Located locate(const std::string& piece, const std::vector<Text>& contexts) {
    const std::string wanted = bare(piece).text;
    if (wanted.empty()) return {};
    for (const Text& c : contexts) {
      const Bare& in = c.bare;
      const size_t at = in.text.find(wanted);
      if (at != std::string::npos)
        return {c.id, in.offsets[at], in.offsets[at + wanted.size() - 1] + 1};
    }
    return {};
  }

  static std::string context_anchor(int c) {
    std::string anchor = "c";  // appended: GCC 12 warns falsely (-Wrestrict) on "c" + text
    anchor += std::to_string(c + 1);
    return anchor;
  }
  // The mark of the k-th piece start (1-based) in context c.
  static std::string mark_anchor(int c, size_t k) {
    return context_anchor(c) + "-" + std::to_string(k);
  }

  // A context with a mark (an anchored span up to the next cut) at every piece start.
  std::string context_text_html(int c, const std::string& text) const {
    const Marks& marks = contexts_[static_cast<size_t>(c)];
    if (marks.cuts.empty()) return escape_markup(text);
    std::string h;
    size_t at = 0, k = 0;
    std::vector<size_t> bounds(marks.cuts.begin(), marks.cuts.end());
    bounds.push_back(text.size());
    for (size_t b : bounds) {
      if (b <= at) continue;
      const std::string part = escape_markup(text.substr(at, b - at));
      if (std::binary_search(marks.starts.begin(), marks.starts.end(), at))
        h += "<span id=\"" + mark_anchor(c, ++k) + "\">" + part + "</span>";
      else
        h += part;
      at = b;
    }
    return h;
  }

  // The number of the mark at `start` in context c.
  size_t mark_number(int c, size_t start) const {
    const std::vector<size_t>& s = contexts_[static_cast<size_t>(c)].starts;
    return static_cast<size_t>(std::lower_bound(s.begin(), s.end(), start) - s.begin()) + 1;
  }

  std::string inputs_html(const RecordView& view, const ReportRecordInput* input,
                          const std::vector<Text>& texts) {
    if (input == nullptr) return "";
    std::string h = "<details class=\"inputs\"><summary>question and context</summary>";
    if (input->question.is_text())
      h += "<div class=\"question\"><span class=\"col\">question</span>: " +
           escape_markup(input->question.as_text()) + "</div>";
    size_t next_text = 0;
    for (const auto& [column, cell] : input->contexts) {
      h += "<div class=\"context\"";
      if (!cell.is_text()) {
        h += "><span class=\"col\">" + escape_markup(column) + "</span>: <span class=\"note\">" +
             (cell.is_missing() || cell.is_absent() ? std::string("missing")
                                                    : escape_markup(cell.repr())) +
             "</span></div>";
        continue;
      }
      const int c = texts[next_text++].id;
      Marks& context = contexts_[static_cast<size_t>(c)];
      if (context.shown_with != 0) {
        h += "><span class=\"col\">" + escape_markup(column) + "</span> <a href=\"#" +
             context_anchor(c) + "\">" + context_anchor(c) + "</a>, " +
             (context.shown_with == view.index ? std::string("the same text as above")
                                               : "shown with record #" +
                                                     std::to_string(context.shown_with)) +
             "</div>";
        continue;
      }
      context.shown_with = view.index;
      h += " id=\"" + context_anchor(c) + "\"><span class=\"col\">" + escape_markup(column) +
           "</span> <span class=\"ref\">" + context_anchor(c) + "</span>: " +
           context_text_html(c, cell.as_text()) + "</div>";
    }
    if (!input->question.is_text() && input->contexts.empty())
      h += "<p class=\"note\">no question or context given</p>";
    h += "</details>";
    return h;
  }

  std::vector<Marks> contexts_;  // by context id
  std::unordered_map<TextKey, int, TextKeyHash> context_ids_;
  std::unordered_map<TextKey, size_t, TextKeyHash> own_pieces_;  // -> its number
  double top_;
};

}  // namespace

namespace {

// The question and context columns of the report under `config` (see
// faithfulness_report_inputs), among the columns of `table`.
struct ReportColumns {
  std::string question;  // empty: none
  std::vector<std::string> contexts;
};

ReportColumns report_columns(const host::Value& config, const host::DataFrame& table) {
  ReportColumns out;
  const host::Value question = config.is_map() ? config.get("question_column") : host::Value();
  const bool has_question = question.is_text() && table.has_column(question.as_text());
  if (has_question) out.question = question.as_text();
  const host::Value named = config.is_map() ? config.get("context_columns") : host::Value();
  if (named.is_list() && named.size() > 0) {
    for (const host::Value& c : named.as_list())
      if (c.is_text() && table.has_column(c.as_text())) out.contexts.push_back(c.as_text());
  } else {
    for (const std::string& c : table.columns())
      if (!has_question || c != question.as_text()) {
        out.contexts.push_back(c);
        break;
      }
  }
  return out;
}

ReportRecordInput input_of_row(const ReportColumns& columns, const host::DataFrame& table,
                               const host::Value& record_id, size_t row) {
  ReportRecordInput input{.record_id = record_id};
  if (!columns.question.empty()) input.question = table.column(columns.question)[row];
  for (const std::string& c : columns.contexts) {
    // Each passage of a list cell is a context of its own, named by its place: "contexts[1]".
    const host::Value& cell = table.column(c)[row];
    if (!cell.is_list()) {
      input.contexts.emplace_back(c, cell);
      continue;
    }
    for (size_t k = 0; k < cell.size(); ++k)
      input.contexts.emplace_back(c + "[" + std::to_string(k) + "]", cell[k]);
  }
  return input;
}

}  // namespace

ReportInputs faithfulness_report_inputs(const host::Value& config, const host::DataFrame& table,
                                        const host::Value& record_ids, const Shard& shard) {
  const ReportColumns columns = report_columns(config, table);
  ReportInputs out;
  if (!record_ids.is_list()) return out;
  const host::List& ids = record_ids.as_list();
  const auto [first, last] = shard_rows(std::min(ids.size(), table.num_rows()), shard);
  for (size_t row = first; row < last; ++row)
    out.push_back(input_of_row(columns, table, ids[row], row));
  return out;
}

ReportRecordInput faithfulness_report_input(const host::Value& config,
                                            const host::DataFrame& sources,
                                            const host::Value& record_id, size_t row) {
  return input_of_row(report_columns(config, sources), sources, record_id, row);
}

void write_faithfulness_report(const host::Value& result, const ReportRecords& records,
                               const FaithfulnessReportOptions& options,
                               const std::function<void(std::string_view)>& write) {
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
       "table.response{width:100%;border-collapse:collapse;table-layout:fixed;margin:.3em 0}"
       "table.response th.s{width:46%}table.response th.v{width:5.2em}"
       "table.response th{font-size:12px;font-weight:400;color:#666;text-align:left;"
       "padding:.1em .4em;border-bottom:1px solid #ddd}"
       "table.response td{vertical-align:top;padding:.3em .4em;border-bottom:1px solid #eee;"
       "overflow-wrap:anywhere}"
       ".evidence{font-size:13px;color:#333}details.evidence summary{cursor:pointer}"
       // An opened fold runs on from its opening: the summary is inline, its marker and
       // ellipsis gone.
       "details.evidence[open] summary{display:inline;list-style:none}"
       "details.evidence[open] summary::-webkit-details-marker{display:none}"
       "details.evidence[open] .more{display:none}"
       ".sentence:not([open])::details-content{display:none}"
       ".where{font-size:12px;white-space:nowrap}"
       ".sentence summary{cursor:pointer;border-radius:3px;padding:1px 2px;"
       "list-style:none;box-decoration-break:clone;-webkit-box-decoration-break:clone}"
       ".sentence summary::-webkit-details-marker{display:none}"
       ".sentence summary:hover{outline:1px solid #777}"
       ".sentence[open] summary{outline:2px solid #555}"
       ".pieces{display:block;margin:.3em 0 .6em 1.5em;padding:.4em .6em;background:#f6f6f6;"
       "border-left:3px solid #999;line-height:1.45;list-style:none}"
       ".pieces li{margin:.25em 0;padding-left:.4em;border-left:.5em solid transparent}"
       ".context span[id]{border-left:2px solid #999;padding-left:1px}"
       ".pieces .head{color:#555;font-size:12px}"
       ".pieces b,.index b{font-family:monospace;font-weight:400}"
       ".index b,h3 b{border-radius:3px;padding:0 4px;font-family:monospace;font-weight:400}"
       ".col{color:#555;font-weight:600}.score{font-family:monospace}"
       ".note{color:#666}"
       ".index{display:grid;grid-template-columns:repeat(auto-fill,minmax(18em,1fr));"
       "gap:.15em 1.2em;font-size:13px;padding:0;list-style:none;counter-reset:rank}"
       ".index li{display:flex;align-items:baseline;gap:.4em;min-width:0;counter-increment:rank}"
       ".index .rank{flex:none;min-width:2.6em;text-align:right;color:#666}"
       ".index .rank::before{content:counter(rank) \".\"}"
       ".index a{flex:1 1 auto;min-width:0;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}"
       ".index b{flex:none}"
       "table.aggregates .name{font-family:system-ui,sans-serif}"
       "h3 .rid{overflow-wrap:anywhere}"
       ".up{font-size:11px;font-weight:400;margin-left:.6em}"
       ".inputs,.record-pieces{margin:.2em 0 .5em;font-size:13px}"
       ".inputs summary,.record-pieces summary{cursor:pointer;color:#444}"
       ".question,.context{margin:.3em 0 .3em 1.2em;white-space:pre-wrap}"
       ".record-pieces ul{list-style:none;padding-left:1.2em}"
       ".record-pieces li{margin:.3em 0}"
       ".ref{font-family:monospace;color:#555}"
       ":target{background:#fff6c8}" +
       shade_classes_css() + "</style></head><body>\n";
  h += "<h1>" + escape_markup(options.title) + "</h1>\n";
  if (!options.source.empty()) h += "<p class=\"note\">" + escape_markup(options.source) + "</p>\n";

  h += "<h2>Aggregate scores</h2><table class=\"aggregates\">";
  if (result.is_map()) {
    for (const auto& [key, value] : result.as_map()) {
      if (key == "record_level_metrics") continue;
      h += "<tr><th>" + escape_markup(key) + "</th><td class=\"score\">" + aggregate_html(key, value) +
           "</td></tr>";
    }
  }
  h += "</table>\n";

  // First pass: the scores, the index and the marks of the contexts, which the page shows
  // before (or with) the first record.
  const bool has_records = result.is_map() && result.get("record_level_metrics").is_list();
  std::vector<double> scores;
  // The shading spans the scorer's range: from 0 to what it gives a verbatim copy.
  const double top = options.copy_score > 0 && options.copy_score <= 1 ? options.copy_score : 1.0;
  Index index(top);
  RecordsWriter writer(top);
  auto view_of = [](size_t index, const host::Value& r) {
    std::string anchor = "r";  // appended: GCC 12 warns falsely (-Wrestrict) on "r" + text
    anchor += std::to_string(index);
    return RecordView{index, anchor, r.get("record_id"), r.get("faithfulness")};
  };
  if (has_records)
    records([&](const host::Value& r, const ReportRecordInput* input) {
      const host::Value s = r.is_map() ? r.get("faithfulness") : host::Value();
      scores.push_back(s.is_number() ? s.as_double() : std::nan(""));
      if (!r.is_map()) return;
      const RecordView view = view_of(scores.size(), r);
      index.add(view);
      writer.gather(view, r, input);
    });
  h += "<h2>Record scores</h2>" + histogram_svg(scores, top) + "\n";
  h += "<p class=\"legend\">shading: <span>0 unsupported</span><span class=\"scale\"></span>"
       "<span>" + number(host::Value(top), top < 1 ? 2 : 0) + " supported" +
       (top < 1 ? std::string(" (the scorer's score for a verbatim copy)") : std::string()) +
       "</span><span class=\"badge\" style=\"background:" + shade(host::Value()) +
       "\">no score</span></p>\n";

  if (!has_records) {
    h += "<h2>Records</h2>\n";
    h += "<p class=\"note\">The result holds no per-record results (record_level is off).</p>";
  } else {
    write(h);
    h.clear();
    index.write(write);
    write("<h2>Records</h2>\n<p class=\"note\">" + std::to_string(scores.size()) +
          " record(s), in input order. Each response sentence is shaded by its score, with the "
          "text of the context piece that supports it best beside it; click the sentence to see "
          "every piece it was attributed to, with their scores: a link leads to the mark "
          "(\u00a7) where the piece begins in its context (under \u201cquestion and "
          "context\u201d). A context is written out once, with the first record that has it.</p>\n"
          "<div id=\"records\">\n");
    // Second pass: the records, in the same order.
    size_t seen = 0;
    records([&](const host::Value& r, const ReportRecordInput* input) {
      ++seen;
      if (r.is_map()) write(writer.record_html(view_of(seen, r), r, input));
    });
    if (seen != scores.size())
      throw host::ValueError("the report's records changed between its two passes (" +
                             std::to_string(scores.size()) + ", then " + std::to_string(seen) + ")");
    h += "</div>\n";
  }
  h += "</body></html>\n";
  write(h);
}

std::string faithfulness_report_html(const host::Value& result, const FaithfulnessReportOptions& options) {
  const host::Value list = result.is_map() ? result.get("record_level_metrics") : host::Value();
  std::string page;
  write_faithfulness_report(
      result,
      [&](const ReportRecordVisitor& visit) {
        if (!list.is_list()) return;
        for (size_t i = 0; i < list.size(); ++i)
          visit(list[i], i < options.inputs.size() ? &options.inputs[i] : nullptr);
      },
      options, [&](std::string_view piece) { page += piece; });
  return page;
}

}  // namespace pipeline
