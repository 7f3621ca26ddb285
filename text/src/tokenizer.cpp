#include "tokenizer.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "chars.hpp"
#include "utf8.hpp"

namespace text::detail {

namespace {

// Special cases: a piece equal to the key becomes the tokens of the given lengths (in code
// points), or stays whole when there is no length list.
struct Special {
  std::vector<size_t> lengths;
};

const std::unordered_map<std::u32string, Special>& specials() {
  static const std::unordered_map<std::u32string, Special> table = [] {
    std::unordered_map<std::u32string, Special> t;
    auto whole = [&](std::string_view s) {
      const std::u32string u = decode_utf8(s).chars;
      t[u] = Special{{u.size()}};
    };
    auto split = [&](std::string_view s, std::vector<size_t> lengths) {
      t[decode_utf8(s).chars] = Special{std::move(lengths)};
    };
    // Abbreviations that keep their period (titles, months, states, Latin, companies).
    for (const char* s :
         {"Mr.", "Mrs.", "Ms.", "Dr.", "Prof.", "St.", "Jr.", "Sr.", "Mt.", "Ft.", "Gen.", "Gov.",
          "Sen.", "Rep.", "Rev.", "Capt.", "Col.", "Lt.", "Sgt.", "Cmdr.", "Adm.", "Hon.", "Messrs.",
          "Inc.", "Ltd.", "Co.", "Corp.", "Bros.", "Assn.", "Dept.", "Univ.", "vs.", "v.", "etc.",
          "e.g.", "i.e.", "E.g.", "I.e.", "a.m.", "p.m.", "A.M.", "P.M.", "U.S.", "U.K.", "U.S.A.",
          "E.U.", "U.N.", "D.C.", "N.Y.", "L.A.", "Ph.D.", "B.A.", "M.A.", "B.S.", "M.D.",
          "Jan.", "Feb.", "Mar.", "Apr.", "Jun.", "Jul.", "Aug.", "Sep.", "Sept.", "Oct.", "Nov.",
          "Dec.", "Mon.", "Tue.", "Tues.", "Wed.", "Thu.", "Thurs.", "Fri.", "Sat.", "Sun.",
          "Ala.", "Ariz.", "Ark.", "Calif.", "Colo.", "Conn.", "Del.", "Fla.", "Ga.", "Ill.",
          "Ind.", "Kan.", "Ky.", "La.", "Md.", "Mass.", "Mich.", "Minn.", "Miss.", "Mo.", "Mont.",
          "Neb.", "Nev.", "N.J.", "N.M.", "N.C.", "N.D.", "Okla.", "Ore.", "Pa.", "Tenn.", "Va.",
          "Vt.", "Wash.", "Wis.", "Wyo.", "No.", "Nos.", "no.", "approx.", "est.", "fig.", "Fig.",
          "vol.", "Vol.", "pp.", "ca.", "cf.", "Ave.", "Blvd.", "Rd.", "Mt.", "Jos.", "Wm.",
          "Chas.", "Geo.", "ft.", "lbs.", "oz.", "min.", "max.", "govt.", "Mfg.", "Intl.", "e.V.",
          ":)", ":(", ":-)", ":-(", ";)", ":D", ":P", ":p", "<3", "^_^", "...", "--", "---"}) {
      whole(s);
    }
    // Single letters with a period are initials ("J. R. R. Tolkien").
    for (char c = 'a'; c <= 'z'; ++c) {
      whole(std::string{c, '.'});
      whole(std::string{static_cast<char>(c - 32), '.'});
    }
    // Words that spaCy and the treebank both cut inside.
    split("cannot", {3, 3});
    split("Cannot", {3, 3});
    split("gonna", {3, 2});
    split("Gonna", {3, 2});
    split("wanna", {3, 2});
    split("Wanna", {3, 2});
    split("gotta", {3, 2});
    split("Gotta", {3, 2});
    // Negations written without the apostrophe, split as the treebank does ("do" + "nt").
    for (const char* w : {"dont", "doesnt", "didnt", "isnt", "arent", "wasnt", "werent", "havent",
                          "hasnt", "hadnt", "couldnt", "wouldnt", "shouldnt", "aint"}) {
      const std::string_view v(w);
      split(v, {v.size() - 2, 2});
      std::string cap(v);
      cap[0] = static_cast<char>(cap[0] - 32);
      split(cap, {v.size() - 2, 2});
    }
    for (const char* w : {"cant", "wont", "Cant", "Wont"}) split(w, {2, 2});
    split("'s", {2});
    split("'S", {2});
    split("\u2019s", {2});
    return t;
  }();
  return table;
}

inline bool is_alpha(char32_t c) { return u_isalpha(static_cast<UChar32>(c)) != 0; }
inline bool is_lower(char32_t c) { return py_islower(c); }
inline bool is_upper(char32_t c) { return py_isupper(c); }
inline bool is_digit(char32_t c) { return py_isdecimal(c); }
inline bool is_alnum(char32_t c) { return is_alpha(c) || is_digit(c); }

inline bool is_quote(char32_t c) {
  switch (c) {
    case '"': case '\'': case '`': case 0x2018: case 0x2019: case 0x201a: case 0x201b:
    case 0x201c: case 0x201d: case 0x201e: case 0x201f: case 0xab: case 0xbb: case 0x2039:
    case 0x203a:
      return true;
    default:
      return false;
  }
}

inline bool is_currency(char32_t c) {
  return c == '$' || u_charType(static_cast<UChar32>(c)) == U_CURRENCY_SYMBOL;
}

// A character that comes off the front of a piece.
bool is_prefix_char(char32_t c, char32_t next) {
  if (is_quote(c) || is_currency(c)) return true;
  switch (c) {
    case '(': case '[': case '{': case '<': case '#': case '%': case '=': case '&': case '*':
    case '~': case '!': case '?': case ',': case ';': case ':': case '/': case '\\': case '^':
    case '|': case 0xa7: case 0xbf: case 0xa1: case 0x2014: case 0x2013: case 0x2026:
      return true;
    case '+':
      return !is_digit(next);
    default: {
      const auto type = u_charType(static_cast<UChar32>(c));
      return type == U_START_PUNCTUATION || type == U_INITIAL_PUNCTUATION ||
             type == U_OTHER_SYMBOL;
    }
  }
}

// A character that comes off the end of a piece on its own (the final period has its own rule).
bool is_suffix_char(char32_t c) {
  if (is_quote(c)) return true;
  switch (c) {
    case ')': case ']': case '}': case '>': case ',': case ';': case ':': case '!': case '?':
    case '*': case 0x2014: case 0x2013: case 0x2026:
      return true;
    default: {
      const auto type = u_charType(static_cast<UChar32>(c));
      return type == U_END_PUNCTUATION || type == U_FINAL_PUNCTUATION || type == U_OTHER_SYMBOL;
    }
  }
}

bool equals_ascii_ci(std::u32string_view s, std::string_view ascii) {
  if (s.size() != ascii.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c == 0x2019) c = '\'';
    if (c >= 'A' && c <= 'Z') c += 32;
    if (c != static_cast<unsigned char>(ascii[i])) return false;
  }
  return true;
}

// Whether a slice of a piece looks like a URL or an e-mail address. Affix stripping asks
// this for ever shorter slices of one piece, so the marks are located once per piece and
// each question is answered by binary search, keeping a long piece linear.
class UrlMarks {
 public:
  explicit UrlMarks(std::u32string_view piece) : piece_(piece) {
    for (size_t i = 0; i < piece.size(); ++i) {
      if (piece[i] == ':' && i + 2 < piece.size() && piece[i + 1] == '/' && piece[i + 2] == '/') {
        scheme_.push_back(i);
      } else if (piece[i] == '@') {
        at_.push_back(i);
      } else if (piece[i] == '.') {
        dot_.push_back(i);
      }
    }
  }
  // [b, e) relative to the piece.
  bool url_like(size_t b, size_t e) const {
    if (any_in(scheme_, b, e >= 2 ? e - 2 : 0)) return true;
    if (e - b >= 4 && piece_[b] == 'w' && piece_[b + 1] == 'w' && piece_[b + 2] == 'w' &&
        piece_[b + 3] == '.') {
      return true;
    }
    auto at = std::upper_bound(at_.begin(), at_.end(), b);  // an '@' after the first character
    return at != at_.end() && *at < e && any_in(dot_, *at + 1, e);
  }

 private:
  static bool any_in(const std::vector<size_t>& v, size_t b, size_t e) {
    auto it = std::lower_bound(v.begin(), v.end(), b);
    return it != v.end() && *it < e;
  }
  std::u32string_view piece_;
  std::vector<size_t> scheme_, at_, dot_;
};

const std::unordered_set<std::u32string>& units() {
  static const std::unordered_set<std::u32string> u = [] {
    std::unordered_set<std::u32string> s;
    for (const char* x : {"km", "m", "cm", "mm", "kg", "g", "mg", "lb", "lbs", "oz", "ft", "mi",
                          "mph", "kph", "ml", "l", "gb", "mb", "kb", "tb", "hz", "khz", "mhz",
                          "ghz", "am", "pm", "s", "ms", "h", "hr", "hrs", "min", "yr", "yrs",
                          "st", "nd", "rd", "th", "k", "bn", "mln", "x"}) {
      s.insert(decode_utf8(x).chars);
    }
    return s;
  }();
  return u;
}

// Length of the suffix to take off `s`, 0 for none.
size_t suffix_len(std::u32string_view s) {
  const size_t n = s.size();
  if (n < 2) return 0;
  // Clitics and negation: "Obama's", "don't", "I'm", "they're", "we've", "I'd", "you'll".
  for (std::string_view clitic : {"n't", "'s", "'m", "'d", "'re", "'ve", "'ll"}) {
    const size_t k = clitic.size();
    if (n > k && equals_ascii_ci(s.substr(n - k), clitic)) {
      if (clitic == "n't" || is_alpha(s[n - k - 1]) || clitic == "'s") return k;
    }
  }
  const char32_t last = s[n - 1];
  const char32_t before = s[n - 2];
  if (last == '.' && before == '.') {
    size_t k = n;
    while (k > 0 && s[k - 1] == '.') --k;
    return k == 0 ? 0 : n - k;
  }
  if (last == '.') {
    // After a lower-case letter, a digit or closing punctuation, or two capitals ("NATO.");
    // a lone capital with a period is an initial and stays.
    if (is_lower(before) || is_digit(before) || before == '%' || before == '-' || before == '+' ||
        is_quote(before) || before == ')' || before == ']' || u_charType(static_cast<UChar32>(before)) == U_OTHER_LETTER) {
      return 1;
    }
    if (n >= 3 && is_upper(before) && is_upper(s[n - 3])) return 1;
    return 0;
  }
  // A run of one mark ("!!!", "???", "***") is one token, as the treebank writes it.
  if (last == '!' || last == '?' || last == '*') {
    size_t k = n;
    while (k > 0 && s[k - 1] == last) --k;
    return k == 0 ? 0 : n - k;
  }
  if (is_suffix_char(last)) return 1;
  if (last == '%' && is_digit(before)) return 1;
  if (is_currency(last) && is_digit(before)) return 1;
  // Units after a number: "5km", "10am".
  size_t k = n;
  while (k > 0 && is_alpha(s[k - 1])) --k;
  if (k > 0 && k < n && is_digit(s[k - 1])) {
    std::u32string unit(s.substr(k));
    for (char32_t& c : unit) {
      if (c >= 'A' && c <= 'Z') c += 32;
    }
    if (units().count(unit) != 0) return n - k;
  }
  return 0;
}

size_t prefix_len(std::u32string_view s) {
  if (s.empty()) return 0;
  if (s.size() >= 2 && s[0] == '.' && s[1] == '.') {
    size_t k = 0;
    while (k < s.size() && s[k] == '.') ++k;
    return k;
  }
  if (s.size() == 1) return 0;
  if (s[0] == '!' || s[0] == '?' || s[0] == '*') {
    size_t k = 0;
    while (k < s.size() && s[k] == s[0]) ++k;
    return k;
  }
  return is_prefix_char(s[0], s[1]) ? 1 : 0;
}

// Where an infix cuts `s`: returns the [begin, end) of the infix at or after `from`, or
// {npos, npos}.
std::pair<size_t, size_t> find_infix(std::u32string_view s, size_t from) {
  const size_t n = s.size();
  for (size_t i = std::max<size_t>(from, 1); i + 1 < n; ++i) {
    const char32_t prev = s[i - 1];
    const char32_t c = s[i];
    const char32_t next = s[i + 1];
    if (c == 0x2026 || (c == '.' && next == '.')) {
      size_t e = i;
      while (e < n && (s[e] == '.' || s[e] == 0x2026)) ++e;
      if (e < n) return {i, e};
      break;  // dots up to the end: no infix can follow
    }
    if (is_digit(prev) && (c == '+' || c == '*' || c == '^' || c == '-') &&
        (is_digit(next) || next == '-')) {
      return {i, i + 1};
    }
    if (c == '.' && (is_lower(prev) || is_quote(prev)) && (is_upper(next) || is_quote(next))) {
      return {i, i + 1};
    }
    if (c == ',' && is_alpha(prev) && is_alpha(next)) return {i, i + 1};
    if (is_alnum(prev) && (c == '-' || c == '~' || c == 0x2013 || c == 0x2014)) {
      size_t e = i + 1;
      while (e < n && (s[e] == '-' || s[e] == 0x2013 || s[e] == 0x2014)) ++e;
      if (e < n && is_alpha(s[e])) return {i, e};
    }
    if (is_alnum(prev) && (c == ':' || c == '<' || c == '>' || c == '=' || c == '/') &&
        is_alpha(next)) {
      return {i, i + 1};
    }
  }
  return {std::u32string_view::npos, std::u32string_view::npos};
}

// The longest special case; longer slices need no lookup.
size_t max_special_length() {
  static const size_t n = [] {
    size_t m = 0;
    for (const auto& [k, v] : specials()) m = std::max(m, k.size());
    return m;
  }();
  return n;
}

class Splitter {
 public:
  Splitter(const DecodedText& d, std::vector<TokenSpan>& out) : d_(d), out_(out) {}

  void emit(size_t b, size_t e, bool space = false) {
    if (b < e) out_.push_back({d_.byte_offset[b], d_.byte_offset[e], space});
  }

  bool emit_special(size_t b, size_t e) {
    if (e - b > max_special_length()) return false;
    auto it = specials().find(std::u32string(d_.chars.substr(b, e - b)));
    if (it == specials().end()) return false;
    size_t p = b;
    for (size_t len : it->second.lengths) {
      emit(p, p + len);
      p += len;
    }
    return true;
  }

  // One white-space-free piece [b, e) of the text.
  bool is_special(size_t b, size_t e) const {
    return e - b <= max_special_length() &&
           specials().count(std::u32string(d_.chars.substr(b, e - b))) != 0;
  }

  void piece(size_t b, size_t e) {
    std::vector<std::pair<size_t, size_t>> suffixes;
    const std::u32string_view all = d_.chars;
    const size_t origin = b;
    const UrlMarks marks(all.substr(b, e - b));
    auto url_like = [&](size_t from, size_t to) { return marks.url_like(from - origin, to - origin); };
    bool special = false;
    while (b < e) {
      if (is_special(b, e)) {
        special = true;
        break;
      }
      const size_t pre = prefix_len(all.substr(b, e - b));
      if (pre > 0 && pre < e - b) {
        emit(b, b + pre);
        b += pre;
        continue;
      }
      const std::u32string_view rest = all.substr(b, e - b);
      if (url_like(b, e)) {
        const size_t suf = (rest.size() > 1 && (is_suffix_char(rest.back()) || rest.back() == '.')) ? 1 : 0;
        if (suf == 0) break;
        suffixes.emplace_back(e - suf, e);
        e -= suf;
        continue;
      }
      const size_t suf = suffix_len(rest);
      if (suf > 0 && suf < e - b) {
        suffixes.emplace_back(e - suf, e);
        e -= suf;
        continue;
      }
      break;
    }
    if (b < e) {
      if (special) {
        emit_special(b, e);
      } else if (url_like(b, e)) {
        emit(b, e);
      } else {
        size_t p = b;
        while (p < e) {
          const auto [ib, ie] = find_infix(all.substr(b, e - b), p - b);
          if (ib == std::u32string_view::npos) break;
          emit(p, b + ib);
          emit(b + ib, b + ie);
          p = b + ie;
        }
        emit(p, e);
      }
    }
    for (auto it = suffixes.rbegin(); it != suffixes.rend(); ++it) {
      if (!emit_special(it->first, it->second)) emit(it->first, it->second);
    }
  }

 private:
  const DecodedText& d_;
  std::vector<TokenSpan>& out_;
};

}  // namespace

std::vector<TokenSpan> tokenize_english(std::string_view text) {
  const DecodedText d = decode_utf8(text);
  std::vector<TokenSpan> out;
  Splitter split(d, out);
  const size_t n = d.chars.size();
  size_t i = 0;
  bool after_token = false;
  while (i < n) {
    if (py_isspace(d.chars[i])) {
      size_t j = i;
      while (j < n && py_isspace(d.chars[j])) ++j;
      // One plain space after a token belongs to it; any other white space is a token.
      size_t b = i;
      if (after_token && d.chars[b] == ' ') ++b;
      split.emit(b, j, /*space=*/true);
      i = j;
      after_token = false;
      continue;
    }
    size_t j = i;
    while (j < n && !py_isspace(d.chars[j])) ++j;
    split.piece(i, j);
    i = j;
    after_token = true;
  }
  return out;
}

}  // namespace text::detail
