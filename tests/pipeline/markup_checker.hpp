// A small well-formedness checker for the markup the plots write: every tag closed in order,
// attributes quoted, entities known, no stray '<' or '&'. HTML mode also accepts a doctype and
// the void elements (meta, br, ...) without a closing tag.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pipeline_test {

// check_markup makes one pass from left to right, keeping a stack of open element names, and stops
// at the first fault it meets. Text and attribute values go through the same entity check, while
// comments, declarations and the contents of a style element are skipped with lighter checks. The
// report holds either a reason with a byte offset and up to 40 bytes of the document, or an empty
// error. After a fault, elements still lists the tags accepted before it, so callers should look
// at error first.
struct MarkupReport {
  std::string error;                 // empty when well formed
  std::vector<std::string> elements; // opening tag names in document order
};

inline bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == ':' || c == '.';
}

// Expects amp to be the offset of an '&' and sets end to the offset of the next ';', even when the
// answer is false. The distance limit allows a name of at most nine characters. For "&#39;" at
// offset 0, end becomes 4 and the name is "#39", which passes as digits after '#'. Hexadecimal
// forms such as "&#x27;" are refused, because 'x' is not a digit.
inline bool valid_entity(std::string_view text, size_t amp, size_t& end) {
  end = text.find(';', amp);
  if (end == std::string_view::npos || end - amp > 10) return false;
  const std::string_view name = text.substr(amp + 1, end - amp - 1);
  if (name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos") return true;
  if (name.size() >= 2 && name[0] == '#') {
    for (char c : name.substr(1)) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  }
  return false;
}

inline MarkupReport check_markup(std::string_view doc, bool html = false) {
  static const std::vector<std::string_view> kVoid = {"meta", "br", "hr", "img", "link", "input"};
  MarkupReport report;
  std::vector<std::string> open;
  // Every offset passed here is at most doc.size(), which substr requires: at the very end it
  // gives an empty excerpt, further on it would throw.
  const auto fail = [&](size_t at, const std::string& why) {
    report.error = why + " at offset " + std::to_string(at) + ": '" +
                   std::string(doc.substr(at, 40)) + "'";
    return report;
  };
  size_t i = 0;
  // Checks the half-open range from..to of doc. An entity must end before to, and k then jumps to
  // its ';' so that the loop goes on after it.
  const auto check_text = [&](size_t from, size_t to) -> bool {
    for (size_t k = from; k < to; ++k) {
      if (doc[k] == '&') {
        size_t end = 0;
        if (!valid_entity(doc, k, end) || end >= to) return false;
        k = end;
      }
    }
    return true;
  };
  while (i < doc.size()) {
    const size_t lt = doc.find('<', i);
    const size_t stop = lt == std::string_view::npos ? doc.size() : lt;
    // Stricter than XML, which allows a bare '>' in text. Inside a quoted attribute value it is
    // accepted.
    if (doc.substr(i, stop - i).find('>') != std::string_view::npos) return fail(i, "stray '>'");
    if (!check_text(i, stop)) return fail(i, "bad entity");
    if (lt == std::string_view::npos) break;
    // Must come before the "<!" test: a comment also starts that way and would be refused as a
    // declaration in SVG, or cut at its first '>' in HTML.
    if (doc.substr(lt, 4) == "<!--") {
      const size_t end = doc.find("-->", lt);
      if (end == std::string_view::npos) return fail(lt, "unterminated comment");
      i = end + 3;
      continue;
    }
    if (doc.substr(lt, 2) == "<!" || doc.substr(lt, 2) == "<?") {
      if (!html && doc.substr(lt, 2) == "<!") return fail(lt, "declaration in SVG");
      const size_t end = doc.find('>', lt);
      if (end == std::string_view::npos) return fail(lt, "unterminated declaration");
      i = end + 1;
      continue;
    }
    size_t k = lt + 1;
    const bool closing = k < doc.size() && doc[k] == '/';
    if (closing) ++k;
    const size_t name_start = k;
    while (k < doc.size() && is_name_char(doc[k])) ++k;
    const std::string name(doc.substr(name_start, k - name_start));
    // Catches a '<' followed by a space or by the end of the document, and also "</>".
    if (name.empty()) return fail(lt, "'<' not starting a tag");
    if (closing) {
      if (k >= doc.size() || doc[k] != '>') return fail(lt, "malformed closing tag");
      // Only the innermost open element may close. In "<svg><g></svg>" the stack is svg, g, so
      // "</svg>" is compared with g and fails.
      if (open.empty() || open.back() != name) {
        return fail(lt, "closing </" + name + "> but open is <" + (open.empty() ? "" : open.back()) + ">");
      }
      open.pop_back();
      i = k + 1;
      continue;
    }
    // Attributes: name="value" or name='value', separated by white space.
    bool self_closing = false;
    std::vector<std::string> seen;
    // Both normal exits leave k on the final '>', which is why the next scan can start at k + 1
    // for plain and self-closing tags alike.
    while (true) {
      while (k < doc.size() && (doc[k] == ' ' || doc[k] == '\n' || doc[k] == '\t')) ++k;
      if (k >= doc.size()) return fail(lt, "unterminated tag");
      if (doc[k] == '>') break;
      if (doc.substr(k, 2) == "/>") {
        self_closing = true;
        ++k;
        break;
      }
      const size_t attr_start = k;
      while (k < doc.size() && is_name_char(doc[k])) ++k;
      const std::string attr(doc.substr(attr_start, k - attr_start));
      // An attribute without a value is refused, even in HTML mode, and so is white space before
      // the '='.
      if (attr.empty() || k >= doc.size() || doc[k] != '=') return fail(attr_start, "bad attribute");
      for (const auto& s : seen) {
        if (s == attr) return fail(attr_start, "duplicate attribute " + attr);
      }
      seen.push_back(attr);
      ++k;
      if (k >= doc.size() || (doc[k] != '"' && doc[k] != '\'')) return fail(k, "unquoted attribute");
      const char quote = doc[k];
      // The value runs to the same kind of quote that opened it, so the other kind may appear
      // inside.
      const size_t end = doc.find(quote, k + 1);
      if (end == std::string_view::npos) return fail(k, "unterminated attribute");
      const std::string_view value = doc.substr(k + 1, end - k - 1);
      if (value.find('<') != std::string_view::npos) return fail(k, "'<' in attribute");
      if (!check_text(k + 1, end)) return fail(k, "bad entity in attribute");
      k = end + 1;
      // Without this test a="1"b="2" would pass, since the loop would simply read b as the next
      // attribute name.
      if (k < doc.size() && doc[k] != ' ' && doc[k] != '>' && doc[k] != '/' && doc[k] != '\n') {
        return fail(k, "attributes not separated");
      }
    }
    report.elements.push_back(name);
    bool is_void = false;
    for (auto v : kVoid) is_void = is_void || (html && name == v);
    // Void elements stay off the stack only in HTML mode; in SVG mode they need a closing tag or
    // "/>" like the rest.
    if (!self_closing && !is_void) open.push_back(name);
    i = k + 1;
    if (name == "style" && !self_closing) {
      // Raw text up to </style>.
      const size_t end = doc.find("</style>", i);
      if (end == std::string_view::npos) return fail(i, "unterminated style");
      if (doc.substr(i, end - i).find('<') != std::string_view::npos) return fail(i, "'<' in style");
      // Stops on "</style>" itself, not after it, so the main loop reads the closing tag and pops
      // style from the stack. The '&' and '>' of CSS are not checked.
      i = end;
    }
  }
  if (!open.empty()) return fail(doc.size(), "unclosed <" + open.back() + ">");
  return report;
}

}  // namespace pipeline_test
