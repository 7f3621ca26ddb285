#include "punkt.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "chars.hpp"
#include "host/errors.hpp"
#include "utf8.hpp"

namespace text::detail {

namespace {

// Orthographic context flags, as punkt.py defines them.
constexpr int kBegUc = 1 << 1;
constexpr int kMidUc = 1 << 2;
constexpr int kUnkUc = 1 << 3;
constexpr int kBegLc = 1 << 4;
constexpr int kMidLc = 1 << 5;
constexpr int kUnkLc = 1 << 6;
constexpr int kUc = kBegUc | kMidUc | kUnkUc;
constexpr int kLc = kBegLc | kMidLc | kUnkLc;

constexpr int kFalse = 0;
constexpr int kTrue = 1;
constexpr int kUnknown = 2;

inline bool is_sent_end(char32_t c) { return c == '.' || c == '?' || c == '!'; }

// PunktLanguageVars._re_non_word_chars: characters that cannot appear within words.
inline bool is_non_word(char32_t c) {
  switch (c) {
    case ')': case '"': case ';': case '}': case ']': case '*': case ':': case '@':
    case '\'': case '(': case '{': case '[': case '?': case '!':
      return true;
    default:
      return false;
  }
}

// Characters excluded by PunktLanguageVars._re_word_start.
inline bool is_bad_word_start(char32_t c) {
  switch (c) {
    case '(': case '"': case '`': case '{': case '[': case ':': case ';': case '&':
    case '#': case '*': case '@': case ')': case '}': case ']': case '-': case ',':
      return true;
    default:
      return false;
  }
}

inline bool is_closing(char32_t c) {
  return c == '"' || c == '\'' || c == ')' || c == ']' || c == '}';
}

// string.whitespace, which _get_last_whitespace_index uses (ASCII only, unlike `\s`).
inline bool is_ascii_space(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0x0b || c == 0x0c;
}

// Length of the _re_multi_char_punct match at `j` of `line` (-{2,} | \.{2,} | (?:\.\s){2,}\.),
// 0 when there is none. With `probe`, only whether there is a match matters, so the spaced
// ellipsis is not followed past three pairs.
size_t multi_char_len(std::u32string_view line, size_t j, bool probe) {
  const size_t n = line.size();
  if (j + 1 >= n) return 0;
  const char32_t c = line[j];
  if (c == '-' && line[j + 1] == '-') {
    if (probe) return 2;
    size_t e = j;
    while (e < n && line[e] == '-') ++e;
    return e - j;
  }
  if (c != '.') return 0;
  if (line[j + 1] == '.') {
    if (probe) return 2;
    size_t e = j;
    while (e < n && line[e] == '.') ++e;
    return e - j;
  }
  size_t pairs = 0;
  size_t p = j;
  while (p + 1 < n && line[p] == '.' && py_isspace(line[p + 1])) {
    ++pairs;
    p += 2;
    if (probe && pairs == 3) return 2 * pairs - 1;
  }
  if (pairs < 2) return 0;
  if (p < n && line[p] == '.') return 2 * pairs + 1;
  return pairs >= 3 ? 2 * pairs - 1 : 0;
}

// The lookahead that ends a word in PunktLanguageVars._word_tokenize_fmt.
bool word_ends_at(std::u32string_view line, size_t j) {
  const size_t n = line.size();
  if (j >= n) return true;
  const char32_t c = line[j];
  if (py_isspace(c) || is_non_word(c) || multi_char_len(line, j, true) > 0) return true;
  if (c == ',') {
    if (j + 1 >= n) return true;
    const char32_t d = line[j + 1];
    return py_isspace(d) || is_non_word(d) || multi_char_len(line, j + 1, true) > 0;
  }
  return false;
}

// PunktLanguageVars.word_tokenize on one line (no '\n' inside).
template <typename Emit>
void word_tokenize(std::u32string_view line, Emit&& emit) {
  const size_t n = line.size();
  size_t i = 0;
  while (i < n) {
    const char32_t c = line[i];
    if (py_isspace(c)) {
      ++i;
      continue;
    }
    size_t len = multi_char_len(line, i, false);
    if (len == 0) {
      if (is_bad_word_start(c)) {
        len = 1;
      } else {
        size_t j = i + 1;
        while (!word_ends_at(line, j)) ++j;
        len = j - i;
      }
    }
    emit(line.substr(i, len));
    i += len;
  }
}

std::string lower(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  bool ascii = true;
  for (char32_t c : s) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  if (ascii) return out;
  // Full case mapping with the root locale, as str.lower() does (final sigma included).
  icu::UnicodeString u = icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(s.data()),
                                                       static_cast<int32_t>(s.size()));
  u.toLower(icu::Locale::getRoot());
  out.clear();
  u.toUTF8String(out);
  return out;
}

// PunktToken._RE_NUMERIC: ^-?[\.,]?\d[\d,\.-]*\.?$
bool is_numeric(std::u32string_view t) {
  size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && (t[i] == '.' || t[i] == ',')) ++i;
  if (i >= t.size() || !py_isdecimal(t[i])) return false;
  for (++i; i < t.size(); ++i) {
    const char32_t c = t[i];
    if (!(py_isdecimal(c) || c == ',' || c == '.' || c == '-')) return false;
  }
  return true;
}

}  // namespace

std::string PunktParameters::collocation_key(std::string_view first, std::string_view second) {
  std::string key = std::to_string(first.size());
  key += ':';
  key += first;
  key += second;
  return key;
}

PunktParameters PunktParameters::load_json(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw host::ImportError("cannot read the Punkt parameters file " + file.string());
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception& e) {
    throw host::ImportError("malformed Punkt parameters file " + file.string() + ": " + e.what());
  }
  PunktParameters p;
  auto section = [&](const char* name) -> const nlohmann::json& {
    auto it = j.find(name);
    if (it == j.end() || !it->is_object()) {
      throw host::ImportError("Punkt parameters file " + file.string() + " has no object '" +
                              name + "'");
    }
    return *it;
  };
  for (const auto& [k, v] : section("AbbrevTypes").items()) p.abbrev_types.insert(k);
  for (const auto& [k, v] : section("SentStarters").items()) p.sent_starters.insert(k);
  for (const auto& [k, v] : section("Collocations").items()) {
    const size_t comma = k.find(',');
    if (comma == std::string::npos) {
      throw host::ImportError("Punkt parameters file " + file.string() +
                              ": collocation without a comma: '" + k + "'");
    }
    p.collocations.insert(collocation_key(std::string_view(k).substr(0, comma),
                                          std::string_view(k).substr(comma + 1)));
    p.collocation_firsts.insert(k.substr(0, comma));
  }
  for (const auto& [k, v] : section("OrthoContext").items()) {
    if (!v.is_number_integer()) {
      throw host::ImportError("Punkt parameters file " + file.string() +
                              ": orthographic context of '" + k + "' is not an integer");
    }
    p.ortho_context[k] = v.get<int>();
  }
  return p;
}

struct PunktSplitter::Token {
  std::u32string_view tok;
  bool period_final = false;
  bool sentbreak = false;
  bool abbr = false;
  bool ellipsis = false;

  explicit Token(std::u32string_view t) : tok(t), period_final(t.back() == '.') {}

  // Lower case, numbers as "##number##"; made on first use, since most tokens of a
  // candidate context never need it.
  const std::string& type() const {
    if (!has_type_) {
      type_ = is_numeric(tok) ? std::string("##number##") : lower(tok);
      has_type_ = true;
    }
    return type_;
  }
  std::string type_no_period() const {
    const std::string& t = type();
    if (t.size() > 1 && t.back() == '.') return t.substr(0, t.size() - 1);
    return t;
  }
  std::string type_no_sentperiod() const { return sentbreak ? type_no_period() : type(); }
  bool first_upper() const { return py_isupper(tok[0]); }
  bool first_lower() const { return py_islower(tok[0]); }
  bool is_initial() const {
    return tok.size() == 2 && tok[1] == '.' && py_isword(tok[0]) && !py_isdecimal(tok[0]);
  }
  bool is_ellipsis() const {
    if (tok.size() < 2) return false;
    for (char32_t c : tok) {
      if (c != '.') return false;
    }
    return true;
  }

 private:
  mutable std::string type_;
  mutable bool has_type_ = false;
};

int PunktSplitter::ortho(const std::string& type) const {
  auto it = params_.ortho_context.find(type);
  return it == params_.ortho_context.end() ? 0 : it->second;
}

void PunktSplitter::first_pass(Token& t) const {
  const std::u32string_view tok = t.tok;
  if (tok.size() == 1 && is_sent_end(tok[0])) {
    t.sentbreak = true;
  } else if (t.is_ellipsis()) {
    t.ellipsis = true;
  } else if (t.period_final && !(tok.size() >= 2 && tok[tok.size() - 2] == '.')) {
    const std::string stem = lower(tok.substr(0, tok.size() - 1));
    const size_t dash = stem.rfind('-');
    if (params_.abbrev_types.count(stem) != 0 ||
        (dash != std::string::npos && params_.abbrev_types.count(stem.substr(dash + 1)) != 0)) {
      t.abbr = true;
    } else {
      t.sentbreak = true;
    }
  }
}

int PunktSplitter::ortho_heuristic(const Token& t) const {
  if (t.tok.size() == 1) {
    switch (t.tok[0]) {
      case ';': case ':': case ',': case '.': case '!': case '?':
        return kFalse;
      default:
        break;
    }
  }
  const int oc = ortho(t.type_no_sentperiod());
  if (t.first_upper() && (oc & kLc) != 0 && (oc & kMidUc) == 0) return kTrue;
  if (t.first_lower() && ((oc & kUc) != 0 || (oc & kBegLc) == 0)) return kFalse;
  return kUnknown;
}

void PunktSplitter::second_pass(Token& t1, const Token& t2) const {
  if (!t1.period_final) return;
  const std::string typ = t1.type_no_period();
  const std::string next_typ = t2.type_no_sentperiod();
  const bool initial = t1.is_initial();

  // Collocation heuristic.
  if (params_.collocation_firsts.count(typ) != 0 &&
      params_.collocations.count(PunktParameters::collocation_key(typ, next_typ)) != 0) {
    t1.sentbreak = false;
    t1.abbr = true;
    return;
  }
  // An abbreviation or ellipsis may still end a sentence.
  if ((t1.abbr || t1.ellipsis) && !initial) {
    if (ortho_heuristic(t2) == kTrue) {
      t1.sentbreak = true;
      return;
    }
    if (t2.first_upper() && params_.sent_starters.count(next_typ) != 0) {
      t1.sentbreak = true;
      return;
    }
  }
  // Initials and ordinals.
  if (initial || typ == "##number##") {
    const int starter = ortho_heuristic(t2);
    if (starter == kFalse) {
      t1.sentbreak = false;
      t1.abbr = true;
      return;
    }
    if (starter == kUnknown && initial && t2.first_upper() && (ortho(next_typ) & kLc) == 0) {
      t1.sentbreak = false;
      t1.abbr = true;
    }
  }
}

// text_contains_sentbreak: whether some token other than the last ends a sentence.
bool PunktSplitter::contains_sentbreak(std::u32string_view context) const {
  // Reused between calls: a text has one context per candidate boundary.
  thread_local std::vector<Token> toks;
  toks.clear();
  size_t start = 0;
  while (start <= context.size()) {
    size_t nl = context.find(U'\n', start);
    if (nl == std::u32string_view::npos) nl = context.size();
    word_tokenize(context.substr(start, nl - start),
                  [&](std::u32string_view t) { toks.emplace_back(t); });
    start = nl + 1;
  }
  for (Token& t : toks) first_pass(t);
  for (size_t i = 0; i + 1 < toks.size(); ++i) {
    second_pass(toks[i], toks[i + 1]);
    if (toks[i].sentbreak) return true;
  }
  return false;
}

namespace {

// Code point at byte i of text already known to be valid UTF-8; sets len to its byte length.
inline char32_t cp_at(std::string_view s, size_t i, size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  auto cont = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3f); };
  if (b0 < 0xe0) {
    len = 2;
    return (static_cast<char32_t>(b0 & 0x1f) << 6) | cont(1);
  }
  if (b0 < 0xf0) {
    len = 3;
    return (static_cast<char32_t>(b0 & 0x0f) << 12) | (cont(1) << 6) | cont(2);
  }
  len = 4;
  return (static_cast<char32_t>(b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
}

// Start of the code point that ends just before byte i.
inline size_t prev_boundary(std::string_view s, size_t i) {
  do {
    --i;
  } while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80);
  return i;
}

inline bool space_at(std::string_view s, size_t i, size_t& len) {
  return py_isspace(cp_at(s, i, len));
}

}  // namespace

// Works on the UTF-8 bytes: every character the algorithm looks for (sentence ends, ASCII
// white space, brackets and quotes) is ASCII and cannot occur inside a multi-byte sequence,
// so byte positions stand in for NLTK's character positions; only the short candidate
// contexts are decoded to code points.
std::vector<std::pair<size_t, size_t>> PunktSplitter::span_tokenize(std::string_view text) const {
  validate_utf8(text);
  const size_t n = text.size();

  struct Slice {
    size_t start, stop;
  };
  std::vector<Slice> slices;
  size_t last_break = 0;

  // A candidate from period_context_re: an end character followed by other punctuation, or
  // by white space and a token.
  struct Match {
    size_t pos, after_end;
    bool has_next_tok;
    size_t next_tok;
  };
  std::u32string context;
  auto on_context = [&](const Match& m, size_t context_start) {
    context.clear();
    for (size_t i = context_start, len = 0; i < m.after_end; i += len) context.push_back(cp_at(text, i, len));
    if (contains_sentbreak(context)) {
      slices.push_back({last_break, m.pos + 1});
      last_break = m.has_next_tok ? m.next_tok : m.pos + 1;
    }
  };

  // _match_potential_end_contexts, including its rule for dropping a candidate whose
  // preceding word overlaps the next candidate's.
  bool have_prev = false;
  Match prev{};
  size_t prev_start = 0;
  size_t prev_stop = 0;
  // The next '.', '?' and '!' come from memchr, which scans far faster than a loop that
  // tests every byte.
  auto next_of = [&](char ch, size_t from) -> size_t {
    if (from >= n) return n;
    const void* hit = std::memchr(text.data() + from, ch, n - from);
    return hit == nullptr ? n : static_cast<size_t>(static_cast<const char*>(hit) - text.data());
  };
  size_t next_period = next_of('.', 0);
  size_t next_question = next_of('?', 0);
  size_t next_bang = next_of('!', 0);
  while (true) {
    const size_t p = std::min({next_period, next_question, next_bang});
    if (p + 1 >= n) break;
    if (p == next_period) next_period = next_of('.', p + 1);
    if (p == next_question) next_question = next_of('?', p + 1);
    if (p == next_bang) next_bang = next_of('!', p + 1);
    Match m{p, 0, false, 0};
    size_t len;
    const char32_t d = cp_at(text, p + 1, len);
    if (is_non_word(d)) {
      m.after_end = p + 2;
    } else if (py_isspace(d)) {
      size_t q = p + 1 + len;
      while (q < n && space_at(text, q, len)) q += len;
      if (q == n) continue;
      size_t r = q;
      while (r < n && !space_at(text, r, len)) r += len;
      m.after_end = r;
      m.has_next_tok = true;
      m.next_tok = q;
    } else {
      continue;
    }
    size_t ws = 0;  // offset in text[prev_stop, p) of its last ASCII white space; 0 if none
    for (size_t k = p; k > prev_stop; --k) {
      if (is_ascii_space(static_cast<unsigned char>(text[k - 1]))) {
        ws = k - 1 - prev_stop;
        break;
      }
    }
    const size_t word_start = ws != 0 ? ws + prev_stop + 1 : prev_start;
    if (have_prev && prev_stop <= word_start) on_context(prev, prev_start);
    have_prev = true;
    prev = m;
    prev_start = word_start;
    prev_stop = p;
  }
  if (have_prev) on_context(prev, prev_start);

  size_t end = n;
  while (end > 0) {
    const size_t b = prev_boundary(text, end);
    size_t len;
    if (!space_at(text, b, len)) break;
    end = b;
  }
  slices.push_back({last_break, end});

  // _realign_boundaries: closing quotes and brackets after a boundary belong to the sentence
  // before it (re_boundary_realignment: ["')\]}]+?(?:\s+|(?=--)|$), multi-line).
  auto realignment = [&](const Slice& s, size_t& consumed) -> size_t {
    size_t k = s.start;
    while (k < s.stop && is_closing(static_cast<unsigned char>(text[k]))) {
      const size_t q = k + 1;
      size_t len;
      if (q < s.stop && space_at(text, q, len)) {
        size_t e = q;
        while (e < s.stop && space_at(text, e, len)) e += len;
        consumed = e - s.start;
        return q - s.start;
      }
      if ((q + 1 < s.stop && text[q] == '-' && text[q + 1] == '-') || q == s.stop) {
        consumed = q - s.start;
        return q - s.start;
      }
      k = q;
    }
    return 0;
  };

  std::vector<std::pair<size_t, size_t>> spans;
  // NLTK can yield an empty slice here when realignment swallowed a whole sentence; an empty
  // sentence is never one, so it is dropped.
  auto emit = [&](size_t a, size_t b) {
    if (a < b) spans.emplace_back(a, b);
  };
  size_t realign = 0;
  for (size_t i = 0; i < slices.size(); ++i) {
    const Slice s1{slices[i].start + realign, slices[i].stop};
    if (i + 1 == slices.size()) {
      emit(s1.start, s1.stop);
      continue;
    }
    const Slice& s2 = slices[i + 1];
    size_t consumed = 0;
    const size_t closing = realignment(s2, consumed);
    if (closing > 0) {
      emit(s1.start, s2.start + closing);
      realign = consumed;
    } else {
      realign = 0;
      emit(s1.start, s1.stop);
    }
  }
  return spans;
}

}  // namespace text::detail
