/*
 * Wraps ICU regular expressions and a few string helpers behind UTF-8 strings. The constructor
 * validates a pattern, rewrites its white-space escapes and compiles it once; replace_all and
 * search then convert their text to ICU's UTF-16, build a fresh matcher on the compiled pattern
 * and convert any result back. Failures reported by ICU become host::ValueError with ICU's error
 * name. Stripping and lower-casing do not go through the regex engine.
 */
#include "text/unicode_regex.hpp"

#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "chars.hpp"
#include "host/errors.hpp"
#include "utf8.hpp"

namespace text {

namespace {

// ICU's own `\s` is [\t\n\f\r\p{Z}], which misses U+000B, U+0085 and the information
// separators. Patterns here mean white space as Python's str.isspace() does (the metric's
// behaviour was defined against it), so `\s` and `\S` are rewritten to that set.
constexpr std::string_view kSpaceSet = "\\p{White_Space}\\x{1c}-\\x{1f}";

// Escapes are consumed as pairs, so an escaped backslash followed by "s" stays literal and an
// escaped bracket leaves the depth alone. `a\s` becomes `a[\p{White_Space}\x{1c}-\x{1f}]`, while
// in `[\s,]` the set's contents go in without brackets of their own.
std::string rewrite_white_space(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 32);
  int depth = 0;  // nesting of [...] sets; ICU allows sets inside sets
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      const char e = pattern[i + 1];
      ++i;
      if (e == 's') {
        if (depth > 0) {
          out += kSpaceSet;
        } else {
          out += '[';
          out += kSpaceSet;
          out += ']';
        }
      } else if (e == 'S') {
        // A negated set needs its own brackets at every depth; inside another set ICU reads it as
        // a nested set and adds its members.
        out += "[^";
        out += kSpaceSet;
        out += ']';
      } else {
        out += c;
        out += e;
      }
      continue;
    }
    if (c == '[') ++depth;
    if (c == ']' && depth > 0) --depth;
    out += c;
  }
  return out;
}

icu::UnicodeString to_ustring(std::string_view text) {
  // Validation has to come first, because ICU's fromUTF8 replaces malformed bytes with U+FFFD
  // instead of failing.
  detail::validate_utf8(text);
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string from_ustring(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace

struct Regex::Impl {
  std::unique_ptr<icu::RegexPattern> pattern;
};

Regex::Regex(std::string_view pattern) : impl_(std::make_unique<Impl>()) {
  detail::validate_utf8(pattern);
  const std::string rewritten = rewrite_white_space(pattern);
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse_error{};
  impl_->pattern.reset(icu::RegexPattern::compile(
      icu::UnicodeString::fromUTF8(rewritten), 0, parse_error, status));
  if (U_FAILURE(status) || !impl_->pattern) {
    throw host::ValueError("invalid regular expression '" + std::string(pattern) +
                           "': " + u_errorName(status));
  }
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::string Regex::replace_all(std::string_view text, std::string_view replacement) const {
  const icu::UnicodeString input = to_ustring(text);
  // ICU reads '$' and '\' in a replacement as group references and escapes.
  std::string literal;
  for (char c : replacement) {
    // Thus "$1" is passed to ICU as "\$1" and inserted as those two characters, not as group 1.
    if (c == '$' || c == '\\') literal += '\\';
    literal += c;
  }
  const icu::UnicodeString repl = to_ustring(literal);
  UErrorCode status = U_ZERO_ERROR;
  // The matcher refers to the input without copying it, so `input` must be a named string that
  // outlives the matcher.
  std::unique_ptr<icu::RegexMatcher> m(impl_->pattern->matcher(input, status));
  if (U_FAILURE(status)) throw host::ValueError(std::string("regex matcher: ") + u_errorName(status));
  const icu::UnicodeString result = m->replaceAll(repl, status);
  if (U_FAILURE(status)) throw host::ValueError(std::string("regex replace: ") + u_errorName(status));
  return from_ustring(result);
}

bool Regex::search(std::string_view text) const {
  const icu::UnicodeString input = to_ustring(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(impl_->pattern->matcher(input, status));
  if (U_FAILURE(status)) throw host::ValueError(std::string("regex matcher: ") + u_errorName(status));
  const bool found = m->find(status);
  if (U_FAILURE(status)) throw host::ValueError(std::string("regex search: ") + u_errorName(status));
  return found;
}

// White space is tested on code points, but the result is cut from the original bytes. Blank or
// empty text ends with b == e and gives an empty string; the extra final entry of byte_offset
// keeps both lookups in range.
std::string strip(std::string_view text) {
  const detail::DecodedText d = detail::decode_utf8(text);
  size_t b = 0;
  size_t e = d.chars.size();
  while (b < e && detail::py_isspace(d.chars[b])) ++b;
  while (e > b && detail::py_isspace(d.chars[e - 1])) --e;
  return std::string(text.substr(d.byte_offset[b], d.byte_offset[e] - d.byte_offset[b]));
}

namespace detail {

std::string lower_unchecked(std::string_view text) {
  std::string out(text);
  bool ascii = true;
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  if (ascii) return out;
  // One non-ASCII byte discards the partly lowered copy and sends the whole text through ICU,
  // since some mappings depend on neighbouring letters. The root locale keeps language-specific
  // rules, such as the Turkish dotless i, out of the result.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  out.clear();
  u.toUTF8String(out);
  return out;
}

}  // namespace detail

std::string lower(std::string_view text) {
  detail::validate_utf8(text);
  return detail::lower_unchecked(text);
}

}  // namespace text
