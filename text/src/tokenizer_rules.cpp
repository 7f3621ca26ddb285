// The rule tokenizer of the German, French, Spanish, Portuguese and Dutch pipelines (see
// tokenizer.hpp). The rules follow the tokenization of the UD treebanks the taggers learned
// from: the contraction tables are the multi-word tokens of those treebanks, each expanded
// the way it is most often expanded there.
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <unordered_map>

#include "chars.hpp"
#include "tokenizer.hpp"
#include "utf8.hpp"

namespace text::detail {

namespace {

using Table = std::unordered_map<std::string, std::vector<std::string>>;

// Appends instead of operator+, which g++ 12 at -O3 wrongly reports as overlapping copies.
std::string cat(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out.append(a);
  out.append(b);
  return out;
}

const Table& contractions(Language language) {
  static const Table german = {
      {"im", {"in", "dem"}},        {"am", {"an", "dem"}},       {"zum", {"zu", "dem"}},
      {"zur", {"zu", "der"}},       {"vom", {"von", "dem"}},     {"beim", {"bei", "dem"}},
      {"ins", {"in", "das"}},       {"ans", {"an", "das"}},      {"aufs", {"auf", "das"}},
      {"fürs", {"für", "das"}},     {"ums", {"um", "das"}},      {"durchs", {"durch", "das"}},
      {"übers", {"über", "das"}},   {"unters", {"unter", "das"}}, {"hinterm", {"hinter", "dem"}},
      {"überm", {"über", "dem"}},   {"unterm", {"unter", "dem"}}, {"vorm", {"vor", "dem"}},
  };
  static const Table french = {
      {"du", {"de", "le"}},          {"des", {"de", "les"}},        {"au", {"à", "le"}},
      {"aux", {"à", "les"}},         {"auquel", {"à", "lequel"}},   {"auxquels", {"à", "lesquels"}},
      {"auxquelles", {"à", "lesquelles"}}, {"duquel", {"de", "lequel"}},
      {"desquels", {"de", "lesquels"}}, {"desquelles", {"de", "lesquelles"}},
  };
  static const Table spanish = {{"del", {"de", "el"}}, {"al", {"a", "el"}}};
  static const Table portuguese = [] {
    Table t;
    for (const char* a : {"o", "a", "os", "as"}) {
      const std::string art(a);
      t[cat("d", art)] = {"de", art};
      t[cat("n", art)] = {"em", art};
      t[cat("pel", art)] = {"por", art};
    }
    t["ao"] = {"a", "o"};
    t["aos"] = {"a", "os"};
    t["\xc3\xa0"] = {"a", "a"};      // à
    t["\xc3\xa0s"] = {"a", "as"};    // às
    for (const char* a : {"um", "uma", "uns", "umas"}) {
      t[cat("n", a)] = {"em", a};
      t[cat("d", a)] = {"de", a};
    }
    for (const char* w : {"este", "esta", "estes", "estas", "esse", "essa", "esses", "essas",
                          "aquele", "aquela", "aqueles", "aquelas", "isto", "isso", "aquilo",
                          "ele", "ela", "eles", "elas"}) {
      t[cat("d", w)] = {"de", w};
      t[cat("n", w)] = {"em", w};
    }
    for (const char* w : {"aquele", "aquela", "aqueles", "aquelas", "aquilo"})
      t[cat("\xc3\xa0", std::string_view(w).substr(1))] = {"a", w};  // àquele
    t["da\xc3\xad"] = {"de", "a\xc3\xad"};                   // daí
    t["donde"] = {"de", "onde"};
    return t;
  }();
  static const Table none;
  switch (language) {
    case Language::german: return german;
    case Language::french: return french;
    case Language::spanish: return spanish;
    case Language::portuguese: return portuguese;
    default: return none;
  }
}

// Abbreviations that keep their period besides the language's Punkt abbreviations: titles,
// months and the usual short forms, lower case without the period.
const std::unordered_set<std::string>& common_abbreviations(Language language) {
  static const std::unordered_set<std::string> german = {
      "dr", "prof", "nr", "str", "bzw", "ca", "vgl", "usw", "etc", "evtl", "ggf", "inkl", "max",
      "min", "mio", "mrd", "bspw", "dt", "engl", "frz", "gegr", "hrsg", "jh", "jhd", "jan",
      "feb", "mär", "apr", "aug", "sep", "sept", "okt", "nov", "dez", "abs", "art", "st", "chr",
      "geb", "gest", "tel", "bd", "hr", "fr", "ff", "s", "z", "u", "v", "d", "i", "o", "a"};
  static const std::unordered_set<std::string> french = {
      "m", "mm", "mme", "mmes", "mlle", "dr", "pr", "st", "ste", "av", "bd", "env", "etc", "cf",
      "p", "pp", "chap", "vol", "éd", "janv", "févr", "avr", "juill", "sept", "oct", "nov",
      "déc", "n", "no", "suiv", "coll", "min", "max", "mr", "mrs"};
  static const std::unordered_set<std::string> spanish = {
      "sr", "sra", "srta", "sres", "dr", "dra", "ud", "uds", "vd", "vds", "etc", "pág", "págs",
      "núm", "avda", "av", "aprox", "ej", "d", "dña", "sto", "sta", "prof", "lic", "ing", "cía",
      "tel", "ene", "feb", "abr", "jun", "jul", "ago", "sep", "sept", "oct", "nov", "dic"};
  static const std::unordered_set<std::string> portuguese = {
      "sr", "sra", "srta", "srs", "dr", "dra", "prof", "profa", "etc", "pág", "págs", "av",
      "aprox", "ex", "n", "nº", "tel", "jan", "fev", "mar", "abr", "mai", "jun", "jul", "ago",
      "set", "out", "nov", "dez", "sto", "sta", "d", "p", "pp", "séc", "cap", "vol", "seg", "ter",
      "qua", "qui", "sex", "sáb", "dom"};
  static const std::unordered_set<std::string> dutch = {
      "dhr", "mevr", "mw", "dr", "prof", "ir", "ing", "mr", "drs", "bijv", "bv", "blz", "ca",
      "enz", "etc", "jl", "nr", "jan", "feb", "mrt", "apr", "jun", "jul", "aug", "sep", "sept",
      "okt", "nov", "dec", "st", "zg", "resp", "incl", "min", "max"};
  static const std::unordered_set<std::string> none;
  switch (language) {
    case Language::german: return german;
    case Language::french: return french;
    case Language::spanish: return spanish;
    case Language::portuguese: return portuguese;
    case Language::dutch: return dutch;
    default: return none;
  }
}

std::string lower(std::u32string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(s.data()),
                                                       static_cast<int32_t>(s.size()));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

inline bool is_apostrophe(char32_t c) { return c == '\'' || c == 0x2019; }

inline bool is_quote(char32_t c) {
  switch (c) {
    case '"': case '`': case 0x2018: case 0x201a: case 0x201b: case 0x201c: case 0x201d:
    case 0x201e: case 0x201f: case 0xab: case 0xbb: case 0x2039: case 0x203a:
      return true;
    default:
      return false;
  }
}

bool is_opening(char32_t c) {
  if (is_quote(c) || c == '\'' || c == 0xbf || c == 0xa1) return true;  // ¿ ¡
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_START_PUNCTUATION: case U_INITIAL_PUNCTUATION: case U_DASH_PUNCTUATION:
      return true;
    default:
      return c == '*' || c == '#' || c == '/' || c == '\\';
  }
}

bool is_closing(char32_t c) {
  if (is_quote(c) || is_apostrophe(c)) return true;
  switch (c) {
    case ',': case ';': case ':': case '!': case '?': case 0x2026: case '*': case '/':
      return true;
    default:
      break;
  }
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_END_PUNCTUATION: case U_FINAL_PUNCTUATION: case U_DASH_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

bool all_digits(std::u32string_view s) {
  if (s.empty()) return false;
  for (char32_t c : s) {
    if (!py_isdecimal(c)) return false;
  }
  return true;
}

bool is_alpha(char32_t c) { return u_isalpha(static_cast<UChar32>(c)) != 0; }

// The form of `word` with the capital of `written` carried over when `written` starts with one.
std::string carry_case(std::u32string_view written, const std::string& word) {
  if (written.empty() || !py_isupper(written[0])) return word;
  const DecodedText d = decode_utf8(word);
  if (d.chars.empty()) return word;
  icu::UnicodeString first = icu::UnicodeString(static_cast<UChar32>(d.chars[0]));
  first.toUpper(icu::Locale::getRoot());
  std::string out;
  first.toUTF8String(out);
  out.append(word, d.byte_offset[1]);
  return out;
}

class Cutter {
 public:
  Cutter(const DecodedText& d, Language language, const std::unordered_set<std::string>& abbreviations,
         std::vector<Word>& out)
      : d_(d), language_(language), abbreviations_(abbreviations), out_(out) {}

  void emit(size_t b, size_t e) {
    if (b < e) out_.push_back(Word{d_.byte_offset[b], d_.byte_offset[e], slice(b, e)});
  }
  void emit_form(size_t b, size_t e, std::string form) {
    out_.push_back(Word{d_.byte_offset[b], d_.byte_offset[e], std::move(form)});
  }
  std::string slice(size_t b, size_t e) const { return to_utf8(d_.chars.substr(b, e - b)); }

  // Whether the period ending [b, e) belongs to the word.
  // Whether the period ending [b, e) belongs to the word. At the end of the text a period
  // ends the sentence unless the word is one of the language's usual abbreviations, an
  // initial or an inner-period abbreviation; inside the text Punkt's abbreviations count too.
  bool keeps_period(size_t b, size_t e, bool last_piece) const {
    const std::u32string_view stem = std::u32string_view(d_.chars).substr(b, e - 1 - b);
    if (stem.empty() || stem.back() == '.') return false;
    if (stem.size() == 1 && is_alpha(stem[0])) return true;  // an initial
    // "z.B.", "J.-C.", "U.S.": letters with inner periods (not "77.334)").
    bool letters = is_alpha(stem[0]);
    for (char32_t c : stem) letters = letters && (is_alpha(c) || c == '.' || c == '-');
    if (letters && stem.find(U'.') != std::u32string_view::npos) return true;
    const std::string key = lower(stem);
    if (common_abbreviations(language_).count(key) != 0) return true;
    if (last_piece) return false;
    if (abbreviations_.count(key) != 0) return true;
    return all_digits(stem) && (language_ == Language::german || language_ == Language::dutch);
  }

  // Marks written as a run of one character stay one token: ``, '', --, and the Dutch
  // opening quote ,, . Returns the run's length at [b, e) from its front (or back), 0 if none.
  size_t run_at_front(size_t b, size_t e) const {
    const char32_t c = d_.chars[b];
    if (c != '`' && c != '\'' && c != '-' && c != ',') return 0;
    size_t k = b;
    while (k < e && d_.chars[k] == c) ++k;
    return k - b >= 2 ? k - b : 0;
  }
  size_t run_at_back(size_t b, size_t e) const {
    const char32_t c = d_.chars[e - 1];
    if (c != '`' && c != '\'' && c != '-') return 0;
    size_t k = e;
    while (k > b && d_.chars[k - 1] == c) --k;
    return e - k >= 2 ? e - k : 0;
  }

  // Dutch writes the old genitive article and "het" with a leading apostrophe ("'s Morgens",
  // "'t is"); the treebank keeps them whole.
  bool dutch_apostrophe_word(size_t b, size_t e) const {
    if (language_ != Language::dutch || e - b < 2 || !is_apostrophe(d_.chars[b])) return false;
    size_t k = b + 1;
    while (k < e && is_alpha(d_.chars[k])) ++k;
    static const std::unordered_set<std::string> words = {"s", "t", "n", "k"};
    return words.count(lower(d_.chars.substr(b + 1, k - b - 1))) != 0;
  }

  void piece(size_t b, size_t e, bool last_piece) {
    const std::u32string_view all = d_.chars;
    while (e - b > 1 && !dutch_apostrophe_word(b, e)) {
      const size_t run = run_at_front(b, e);
      if (run == e - b) {
        emit(b, e);
        return;
      }
      if (run > 0) {
        emit(b, b + run);
        b += run;
      } else if (is_opening(all[b])) {
        emit(b, b + 1);
        ++b;
      } else {
        break;
      }
    }
    std::vector<std::pair<size_t, size_t>> suffixes;
    while (e - b > 1) {
      const char32_t c = all[e - 1];
      if (c == '.') {
        size_t k = e - 1;
        while (k > b && all[k - 1] == '.') --k;
        if (e - k >= 2) {  // an ellipsis
          if (k == b) break;
          suffixes.emplace_back(k, e);
          e = k;
          continue;
        }
        if (keeps_period(b, e, last_piece && suffixes.empty())) break;
        suffixes.emplace_back(e - 1, e);
        --e;
        continue;
      }
      if (const size_t run = run_at_back(b, e); run > 0) {
        if (run == e - b) break;
        suffixes.emplace_back(e - run, e);
        e -= run;
        continue;
      }
      // Per cent comes off a number ("17%").
      const bool unit_mark = (c == '%' || c == 0x2030) && py_isdecimal(all[e - 2]);
      // An apostrophe closes a French elision only when it is all that is left of it.
      if (unit_mark || (is_closing(c) && !(is_apostrophe(c) && language_ == Language::french))) {
        suffixes.emplace_back(e - 1, e);
        --e;
        continue;
      }
      break;
    }
    infixes(b, e);
    for (auto it = suffixes.rbegin(); it != suffixes.rend(); ++it) emit(it->first, it->second);
  }

  // Inside a word, a dash of two or more hyphens is a token of its own ("et--si"); so are, in
  // French, Spanish and Portuguese, a slash between two characters ("1994/95", "E/H"), except
  // in an address, and in German a hyphen between letters or digits ("US-Präsident" -> "US",
  // "-", "Präsident"), as those treebanks write them.
  void infixes(size_t b, size_t e) {
    const std::u32string_view w = std::u32string_view(d_.chars).substr(b, e - b);
    const bool address = w.find(U"://") != std::u32string_view::npos || w.find(U"www.") == 0 ||
                         w.find(U'@') != std::u32string_view::npos;
    const bool slashes = language_ == Language::french || language_ == Language::spanish ||
                         language_ == Language::portuguese;
    size_t start = b;
    for (size_t i = b + 1; !address && i + 1 < e; ++i) {
      const char32_t c = d_.chars[i];
      size_t len = 0;
      if (c == '-' && d_.chars[i + 1] == '-') {
        len = 2;
        while (i + len < e && d_.chars[i + len] == '-') ++len;
        if (i + len == e) break;
      } else if (c == '/' && slashes) {
        len = 1;
      } else if (c == '-' && language_ == Language::german &&
                 (is_alpha(d_.chars[i - 1]) || py_isdecimal(d_.chars[i - 1])) &&
                 (is_alpha(d_.chars[i + 1]) || py_isdecimal(d_.chars[i + 1]))) {
        len = 1;
      } else {
        continue;
      }
      if (i > start) core(start, i);
      emit(i, i + len);
      start = i + len;
      i += len - 1;
    }
    if (start < e) core(start, e);
  }

  void core(size_t b, size_t e) {
    const std::u32string_view all = d_.chars;
    if (language_ == Language::french) {
      // Elision: "l'homme", "qu'il", "jusqu'à", "aujourd'hui" stays whole.
      while (e - b > 2) {
        size_t a = b;
        while (a < e && !is_apostrophe(all[a])) ++a;
        if (a + 1 >= e) break;
        static const std::unordered_set<std::string> elided = {
            "l", "d", "j", "m", "n", "s", "t", "c", "qu", "jusqu", "lorsqu", "puisqu", "quoiqu",
            "presqu"};
        if (elided.count(lower(all.substr(b, a - b))) == 0) break;
        emit(b, a + 1);
        b = a + 1;
      }
      // Inverted subject: "a-t-il", "dit-elle", "est-ce".
      static const std::vector<std::u32string> pronouns = {
          U"-t-il", U"-t-elle", U"-t-on", U"-il", U"-elle", U"-ils", U"-elles", U"-on", U"-je",
          U"-tu", U"-nous", U"-vous", U"-ce"};
      for (const std::u32string& p : pronouns) {
        const std::u32string_view w = all.substr(b, e - b);
        if (w.size() > p.size() && lower(w.substr(w.size() - p.size())) == to_utf8(p)) {
          const size_t cut = e - p.size();
          emit(b, cut);
          emit(cut, e);
          return;
        }
      }
    }
    const std::u32string_view w = all.substr(b, e - b);
    const std::string key = lower(w);
    if (language_ == Language::portuguese) {
      // Hyphenated clitics: "trata-se", "disse-lhe".
      const size_t h = w.rfind(U'-');
      if (h != std::u32string_view::npos && h > 0 && h + 1 < w.size()) {
        static const std::unordered_set<std::string> clitics = {
            "se", "me", "te", "lhe", "lhes", "o", "a", "os", "as", "lo", "la", "los", "las",
            "no", "na", "nos", "nas", "vos"};
        if (clitics.count(lower(w.substr(h + 1))) != 0) {
          emit(b, b + h);
          emit(b + h + 1, e);
          return;
        }
      }
    }
    if (language_ == Language::spanish && spanish_enclitic(b, e)) return;
    const Table& table = contractions(language_);
    auto it = table.find(key);
    if (it != table.end()) {
      for (size_t k = 0; k < it->second.size(); ++k) {
        // The French treebank writes the parts of "Au" and "Du" in lower case.
        const bool keep_case = k == 0 && language_ != Language::french;
        emit_form(b, e, keep_case ? carry_case(w, it->second[k]) : it->second[k]);
      }
      return;
    }
    emit(b, e);
  }

  // "darle" -> "dar" + "le", "quedarse" -> "quedar" + "se", "encontrándose" -> "encontrando"
  // + "se": an enclitic pronoun after an infinitive (-ar, -er, -ir) or a gerund (-ando,
  // -iendo, written with an accent before the clitic), in a word written lower case. So
  // that nouns such as "charla" and "Carlos" stay whole, an infinitive stem has at least four
  // letters before "le", "les", "se", "me", "nos" and five before "lo", "la", "los", "las",
  // short verbs ("dar", "ver", "ser", "ir") aside.
  bool spanish_enclitic(size_t b, size_t e) {
    const std::u32string w(d_.chars.substr(b, e - b));
    if (w.empty() || !py_islower(w[0])) return false;
    const std::u32string lw = decode_utf8(lower(w)).chars;
    if (lw.size() != w.size()) return false;
    static const std::vector<std::pair<std::u32string, size_t>> clitics = {
        {U"les", 4}, {U"los", 5}, {U"las", 5}, {U"nos", 4}, {U"se", 4},
        {U"le", 4},  {U"lo", 5},  {U"la", 5},  {U"me", 4}};
    static const std::unordered_set<std::u32string> short_verbs = {U"dar", U"ver", U"ser", U"ir"};
    for (const auto& [c, min_stem] : clitics) {
      if (lw.size() <= c.size() || lw.compare(lw.size() - c.size(), c.size(), c) != 0) continue;
      const std::u32string stem = lw.substr(0, lw.size() - c.size());
      auto ends = [&](std::u32string_view s) {
        return stem.size() >= s.size() && stem.compare(stem.size() - s.size(), s.size(), s) == 0;
      };
      const size_t cut = b + stem.size();
      if ((stem.size() >= min_stem && (ends(U"ar") || ends(U"er") || ends(U"ir"))) ||
          short_verbs.count(stem) != 0) {
        emit(b, cut);
        emit(cut, e);
        return true;
      }
      if (stem.size() >= 5 && (ends(U"\u00e1ndo") || ends(U"i\u00e9ndo"))) {
        // The accent marks the stress the clitic moved; the gerund itself has none.
        std::u32string gerund(d_.chars.substr(b, stem.size()));
        for (char32_t& ch : gerund) {
          if (ch == 0xe1) ch = 'a';
          if (ch == 0xe9) ch = 'e';
        }
        emit_form(b, cut, to_utf8(gerund));
        emit(cut, e);
        return true;
      }
    }
    return false;
  }

 private:
  const DecodedText& d_;
  Language language_;
  const std::unordered_set<std::string>& abbreviations_;
  std::vector<Word>& out_;
};

}  // namespace

std::vector<Word> tokenize_words(std::string_view text, Language language,
                                 const std::unordered_set<std::string>& abbreviations) {
  const DecodedText d = decode_utf8(text);
  std::vector<Word> out;
  Cutter cut(d, language, abbreviations, out);
  const size_t n = d.chars.size();
  size_t i = 0;
  // A no-break or thin space between digits groups them ("80 000"): not a token boundary.
  auto boundary = [&](size_t k) {
    const char32_t c = d.chars[k];
    if (!py_isspace(c)) return false;
    const bool group = c == 0xa0 || c == 0x202f || c == 0x2009;
    if (group && k > 0 && k + 1 < n && py_isdecimal(d.chars[k - 1]) && py_isdecimal(d.chars[k + 1]))
      return false;
    // French groups thousands with a plain space too ("80 000", as the treebank writes it): a
    // group of one to three digits, the space, then exactly three digits.
    if (c == ' ' && language == Language::french && k > 0 && py_isdecimal(d.chars[k - 1])) {
      size_t before = 0;
      while (before < k && py_isdecimal(d.chars[k - 1 - before])) ++before;
      size_t after = 0;
      while (k + 1 + after < n && py_isdecimal(d.chars[k + 1 + after])) ++after;
      const bool word_before = before < k && !py_isspace(d.chars[k - 1 - before]);
      if (before <= 3 && after == 3 && !word_before) return false;
    }
    return true;
  };
  while (i < n) {
    if (boundary(i)) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && !boundary(j)) ++j;
    size_t k = j;
    while (k < n && boundary(k)) ++k;
    cut.piece(i, j, k == n);
    i = j;
  }
  return out;
}

}  // namespace text::detail
