#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/errors.hpp"
#include "models/lexical_alignment.hpp"
#include "text/unicode_regex.hpp"

namespace models::lexical {

namespace {

constexpr std::string_view kNames[kFeatureCount] = {
    "bias",              "exact",            "synonym",          "hypernym",
    "log_exact",         "all_aligned",      "added_words",  "numbers_missing",
    "entities_replaced", "negation_mismatch", "antonyms",        "roles_reversed",
    "contiguity",        "hyponyms",         "premise_length",   "empty_hypothesis",
    "log_aligned_score"};

enum class Kind : uint8_t { kWord, kNumber, kTime, kMonth, kNegation, kStop };

struct Token {
  std::string text;  // lower-cased as written ("2", "don", "17:00")
  Kind kind = Kind::kWord;
  bool capitalised = false;
  bool sentence_initial = false;
  double value = 0;  // numbers: the value; times: minutes of the day; months: 1-12
  uint32_t bases[3] = {};
  uint8_t n_bases = 0;
  std::string stem;  // light suffix stripping: names, new words, forms the lexicon does not relate
};

bool is_word_byte(unsigned char c) { return std::isalnum(c) || c >= 0x80; }

// What the language says of one lower-case word, whatever its context.
struct WordFacts {
  double number = -1;  // number_word's value, negative when none
  bool scale = false;
  int month = 0;
  bool negation = false;
  bool stop = false;
  uint32_t bases[3] = {};
  uint8_t n_bases = 0;
  std::string stem;
};

// A word's facts, remembered per thread: the premise of every pair is read again for each
// hypothesis sentence, and the lexicon's base forms (morphy's rules, a lookup each) and the
// word lists are most of the cost of reading it. `owner` is the aligner's own number, so that
// two aligners of different languages or lexicons never share an entry; the memory is
// bounded by starting afresh past a size.
const WordFacts& facts_of(std::string_view word, const Language& lang, uint64_t owner) {
  constexpr size_t kMaxWords = 1 << 16;
  thread_local uint64_t cached_owner = 0;
  thread_local std::unordered_map<std::string, WordFacts> cache;
  if (cached_owner != owner || cache.size() >= kMaxWords) {
    cache.clear();
    cached_owner = owner;
  }
  const std::string key(word);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  WordFacts f;
  f.number = lang.number_word(word, f.scale);
  f.month = lang.month(word);
  f.negation = lang.is_negation(word);
  f.stop = lang.is_stop_word(word);
  f.n_bases = static_cast<uint8_t>(lang.base_forms(word, std::span<uint32_t>(f.bases, 3)));
  f.stem = lang.stem(word);
  return cache.emplace(key, std::move(f)).first->second;
}

// "p.m.", "pm", "a.m.", "am" after a number: 1 pm, 2 am, 0 none; `end` moves past it.
int meridiem(std::string_view text, size_t& end) {
  size_t i = end;
  while (i < text.size() && text[i] == ' ') ++i;
  if (i >= text.size()) return 0;
  const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  if (c != 'a' && c != 'p') return 0;
  size_t j = i + 1;
  if (j < text.size() && text[j] == '.') ++j;
  if (j >= text.size() || std::tolower(static_cast<unsigned char>(text[j])) != 'm') return 0;
  ++j;
  if (j < text.size() && text[j] == '.') ++j;
  if (j < text.size() && is_word_byte(static_cast<unsigned char>(text[j]))) return 0;
  end = j;
  return c == 'p' ? 1 : 2;
}

// Typographic punctuation written as ASCII, so that "O’Toole" reads as "O'Toole" does and
// "£2,100" as the number 2100: the curly apostrophes become "'", the other marks of Unicode's
// General Punctuation block, the Latin-1 signs (no-break space to "¿": "£", "°", "«", but not
// the letters "ª", "µ", "º") and the currency signs become spaces. Letters outside ASCII stay
// word bytes.
std::string_view plain_punctuation(std::string_view text, std::string& buffer) {
  if (std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return text;
  buffer.clear();
  buffer.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    const auto third = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
    if (c == 0xC2 && next >= 0xA0 && next <= 0xBF && next != 0xAA && next != 0xB5 && next != 0xBA) {
      buffer += ' ';
      ++i;
    } else if (c == 0xE2 && next == 0x80 && (third == 0x98 || third == 0x99 || third == 0x9B)) {
      buffer += '\'';
      i += 2;
    } else if (c == 0xE2 && (next == 0x80 || next == 0x81 || next == 0x82) && third >= 0x80 && third <= 0xBF) {
      buffer += ' ';
      i += 2;
    } else {
      buffer += static_cast<char>(c);
    }
  }
  return buffer;
}

std::vector<Token> tokenize(std::string_view raw, const Language& lang, uint64_t owner) {
  std::string buffer;
  const std::string_view text = plain_punctuation(raw, buffer);
  std::vector<Token> out;
  bool at_start = true;
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '.' || c == '!' || c == '?') {
      at_start = true;
      ++i;
      continue;
    }
    if (!is_word_byte(c)) {
      ++i;
      continue;
    }
    Token t;
    t.capitalised = std::isupper(c) != 0;
    t.sentence_initial = at_start;
    at_start = false;
    size_t j = i;
    if (std::isdigit(c)) {
      while (j < text.size() &&
             (std::isdigit(static_cast<unsigned char>(text[j])) ||
              ((text[j] == ',' || text[j] == '.') && j + 1 < text.size() &&
               std::isdigit(static_cast<unsigned char>(text[j + 1])))))
        ++j;
      std::string digits(text.substr(i, j - i));
      std::erase(digits, ',');
      t.kind = Kind::kNumber;
      t.value = std::strtod(digits.c_str(), nullptr);
      t.text = digits;
      // "17:00", "5:30".
      if (j + 2 < text.size() && text[j] == ':' && std::isdigit(static_cast<unsigned char>(text[j + 1])) &&
          std::isdigit(static_cast<unsigned char>(text[j + 2])) && t.value < 24) {
        t.kind = Kind::kTime;
        t.value = t.value * 60 + (text[j + 1] - '0') * 10 + (text[j + 2] - '0');
        t.text += text.substr(j, 3);
        j += 3;
      }
      // Ordinals: "3rd" is 3.
      for (std::string_view suf : {"st", "nd", "rd", "th"}) {
        if (text.substr(j).size() >= 2 &&
            std::tolower(static_cast<unsigned char>(text[j])) == suf[0] &&
            std::tolower(static_cast<unsigned char>(text[j + 1])) == suf[1] &&
            (j + 2 == text.size() || !is_word_byte(static_cast<unsigned char>(text[j + 2])))) {
          j += 2;
          break;
        }
      }
      if (const int m = meridiem(text, j); m != 0 && t.value < (t.kind == Kind::kTime ? 780 : 13)) {
        const double minutes = t.kind == Kind::kTime ? t.value : t.value * 60;
        const double hour12 = std::fmod(minutes, 720.0);
        t.kind = Kind::kTime;
        t.value = hour12 + (m == 1 ? 720 : 0);
      }
      out.push_back(std::move(t));
      i = j;
      continue;
    }
    while (j < text.size() && is_word_byte(static_cast<unsigned char>(text[j]))) ++j;
    std::string word(text.substr(i, j - i));
    for (char& ch : word) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // "Åsberg" and "åsberg" are one name: letters beyond ASCII by Unicode's case mapping (a
    // malformed byte keeps its form).
    if (std::any_of(word.begin(), word.end(), [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; })) {
      try {
        word = text::lower(word);
      } catch (const host::Error&) {
      }
    }
    // "don't" arrives as "don" + "'t"; text tokenized beforehand has "do n't".
    if (j + 1 < text.size() && text[j] == '\'' && (text[j + 1] == 't' || text[j + 1] == 'T') &&
        word.back() == 'n') {
      word.pop_back();
      t.text = word;
      if (!word.empty()) out.push_back(std::move(t));
      Token neg;
      neg.text = "n't";
      out.push_back(std::move(neg));
      i = j + 2;
      continue;
    }
    t.text = std::move(word);
    out.push_back(std::move(t));
    i = j;
  }

  // Kinds: number words and their scales ("two million"), months, negations, stop words.
  std::vector<Token> merged;
  merged.reserve(out.size());
  for (size_t k = 0; k < out.size(); ++k) {
    Token& t = out[k];
    const WordFacts* facts = t.kind == Kind::kWord ? &facts_of(t.text, lang, owner) : nullptr;
    if (facts) {
      const double v = facts->number;
      if (v >= 0) {
        if (facts->scale && !merged.empty() && merged.back().kind == Kind::kNumber) {
          merged.back().value *= v;
          continue;
        }
        t.kind = Kind::kNumber;
        t.value = v;
      } else if (const int m = facts->month; m != 0) {
        // "may" and "march" are months only where they look like dates.
        const bool ambiguous = t.text == "may" || t.text == "march";
        const bool near_number = (k + 1 < out.size() && out[k + 1].kind == Kind::kNumber) ||
                                 (k > 0 && out[k - 1].kind == Kind::kNumber);
        if (!ambiguous || near_number || (t.capitalised && !t.sentence_initial)) {
          t.kind = Kind::kMonth;
          t.value = m;
        }
      }
    }
    if (t.kind == Kind::kWord) {
      if (facts->negation) {
        t.kind = Kind::kNegation;
      } else if (facts->stop) {
        t.kind = Kind::kStop;
      } else {
        std::copy(std::begin(facts->bases), std::end(facts->bases), t.bases);
        t.n_bases = facts->n_bases;
        t.stem = facts->stem;
      }
    }
    merged.push_back(std::move(t));
  }
  return merged;
}

bool content(const Token& t) { return t.kind == Kind::kWord || t.kind == Kind::kNumber ||
                                      t.kind == Kind::kTime || t.kind == Kind::kMonth; }

// A value, or a word that reads as a name: capitalised inside its sentence, or unknown to the
// lexicon.
bool name_or_value(const Token& t) {
  return t.kind != Kind::kWord || (t.capitalised && !t.sentence_initial) || t.n_bases == 0;
}

// What the words around a text's content words say of them, numbered as content words: which
// a negation governs and which follow a "by" (a passive's agent), and which are names or
// values.
struct Marks {
  std::vector<size_t> negated;       // the content word each negation precedes
  std::vector<bool> after_by;        // per content word
  std::vector<bool> name_or_value;   // per content word
  bool negation_pending = false, by_pending = false;

  // Each token in order; true for a content word.
  bool see(const Token& t) {
    if (t.kind == Kind::kNegation) {
      negation_pending = true;
      return false;
    }
    if (!content(t)) {
      by_pending |= t.kind == Kind::kStop && t.text == "by";
      return false;
    }
    // A negation's reach ends with its sentence ("... say no. The early favourite").
    if (negation_pending && !t.sentence_initial) negated.push_back(after_by.size());
    negation_pending = false;
    after_by.push_back(by_pending);
    by_pending = false;
    name_or_value.push_back(lexical::name_or_value(t));
    return true;
  }

  // Whether a negation governs a content word that `taken` says the alignment took: the one
  // it precedes or the next ("hasn't disciplined", "not yet approached").
  template <typename Taken>
  bool negates(Taken taken) const {
    const size_t n_words = after_by.size();
    for (size_t n : negated)
      if ((n < n_words && taken(n)) || (n + 1 < n_words && taken(n + 1))) return true;
    return false;
  }
};

// Sorted (key, position) pairs; the position is the premise content word's index.
template <typename K>
using Index = std::vector<std::pair<K, uint32_t>>;

template <typename K>
void finish(Index<K>& index) {
  std::sort(index.begin(), index.end());
}

// The premise position of `key` nearest after `after` (the first one when none is after),
// or -1.
template <typename K>
int64_t position(const Index<K>& index, const K& key, int64_t after) {
  auto it = std::lower_bound(index.begin(), index.end(), std::pair<K, uint32_t>{key, 0});
  int64_t first = -1;
  for (; it != index.end() && it->first == key; ++it) {
    if (first < 0) first = it->second;
    if (static_cast<int64_t>(it->second) > after) return it->second;
  }
  return first;
}

constexpr int kHypernymDepth = 3;
// The share of the hypothesis' (weighted) content words found above which the contradiction
// signals count.
constexpr double kMatched = 0.65;

std::atomic<uint64_t> next_aligner_id{0};

// Senses within kHypernymDepth broader steps of `sense` (itself excluded), appended.
void ancestors(const Lexicon& lex, uint32_t sense, std::vector<uint32_t>& out) {
  size_t begin = out.size();
  out.push_back(sense);
  for (int depth = 0; depth < kHypernymDepth; ++depth) {
    const size_t end = out.size();
    for (size_t k = begin; k < end; ++k)
      for (uint32_t up : lex.broader(out[k])) out.push_back(up);
    begin = end;
  }
}

}  // namespace

std::span<const std::string_view> feature_names() { return kNames; }

Aligner::Aligner(std::shared_ptr<const Language> language)
    : language_(std::move(language)), id_(next_aligner_id.fetch_add(1) + 1) {}

double Aligner::coverage(std::string_view premise, std::string_view hypothesis) const {
  const std::vector<Token> p = tokenize(premise, *language_, id_);
  const std::vector<Token> h = tokenize(hypothesis, *language_, id_);
  std::vector<std::string_view> words;
  for (const Token& t : p) words.push_back(t.text);
  std::sort(words.begin(), words.end());
  size_t total = 0, found = 0;
  for (const Token& t : h) {
    if (!content(t)) continue;
    ++total;
    found += std::binary_search(words.begin(), words.end(), std::string_view(t.text));
  }
  return total == 0 ? 1.0 : static_cast<double>(found) / static_cast<double>(total);
}

Features Aligner::features(std::string_view premise, std::string_view hypothesis) const {
  const Language& lang = *language_;
  const Lexicon& lex = lang.lexicon();
  std::vector<Token> p = tokenize(premise, lang, id_);
  std::vector<Token> h = tokenize(hypothesis, lang, id_);


  // The premise's content words, indexed by what a hypothesis word can match.
  Index<std::string_view> p_text;
  Index<uint32_t> p_base, p_sense, p_ancestor, p_derived;
  Index<std::pair<int, double>> p_value;  // (kind, value)
  std::vector<uint32_t> scratch;
  uint32_t n_premise = 0;
  Marks pm;
  for (Token& t : p) {
    if (!pm.see(t)) continue;
    const uint32_t at = n_premise++;
    if (t.kind != Kind::kWord) {
      p_value.push_back({{static_cast<int>(t.kind), t.value}, at});
      p_text.push_back({t.text, at});
      continue;
    }
    p_text.push_back({t.text, at});
    // The stem too when the lexicon holds the word: its lemmas need not relate a plural or a
    // derived form the way the stem does ("Olympics", a lemma of its own, and "Olympic").
    if (t.stem != t.text) p_text.push_back({t.stem, at});
    for (uint8_t b = 0; b < t.n_bases; ++b) {
      p_base.push_back({t.bases[b], at});
      for (uint32_t d : lex.derivations(t.bases[b])) p_derived.push_back({d, at});
      for (uint32_t s : lex.senses(t.bases[b])) {
        p_sense.push_back({s, at});
        scratch.clear();
        ancestors(lex, s, scratch);
        for (size_t k = 1; k < scratch.size(); ++k) p_ancestor.push_back({scratch[k], at});
      }
    }
  }
  finish(p_text);
  finish(p_base);
  finish(p_sense);
  finish(p_ancestor);
  finish(p_derived);
  finish(p_value);

  double total = 0, exact = 0, synonym = 0, hypernym = 0;
  int unaligned = 0, numbers_missing = 0, unmatched_values = 0,
      antonyms = 0, hyponyms = 0, n_hyp = 0;
  int pairs = 0, adjacent = 0;
  // For the first scorer's formula: consecutive content words aligned to consecutive premise
  // words, numbers and names the premise lacks.
  int bigrams = 0, bigrams_found = 0, numbers_not_found = 0, names_not_found = 0;
  int64_t previous = -2;  // premise position of the previous content word; -1 when unaligned
  int64_t last = -1;  // premise position of the previous aligned hypothesis word
  std::vector<int64_t> aligned_at;  // per hypothesis content word, -1 when unaligned
  Marks hm;
  for (Token& t : h) {
    if (!hm.see(t)) continue;
    ++n_hyp;
    const bool in_lexicon = t.n_bases != 0;
    const bool entity = t.kind == Kind::kWord && name_or_value(t);
    double w = 1.0 + std::min<double>(static_cast<double>(t.text.size()), 12.0) / 6.0;
    if (t.kind != Kind::kWord || entity) w *= 1.5;
    total += w;

    int64_t at = -1;
    int level = 0;  // 1 exact, 2 synonym, 3 hypernym
    if (t.kind != Kind::kWord) {
      at = position(p_value, std::pair<int, double>{static_cast<int>(t.kind), t.value}, last);
      if (at >= 0) level = 1;
      // Only a value the premise contradicts counts: one of the same kind that differs. A
      // value the premise does not mention at all may stand in a sentence the window lacks.
      if (at < 0) {
        ++unmatched_values;
        const auto kind = static_cast<int>(t.kind);
        const auto it = std::lower_bound(p_value.begin(), p_value.end(),
                                         std::pair<std::pair<int, double>, uint32_t>{{kind, -1e300}, 0});
        if (it != p_value.end() && it->first.first == kind) ++numbers_missing;
      }
    } else {
      at = position(p_text, std::string_view(t.text), last);
      if (at < 0 && !in_lexicon) at = position(p_text, std::string_view(t.stem), last);
      for (uint8_t b = 0; at < 0 && b < t.n_bases; ++b) at = position(p_base, t.bases[b], last);
      if (at < 0 && in_lexicon) at = position(p_text, std::string_view(t.stem), last);
      if (at >= 0) level = 1;
      for (uint8_t b = 0; at < 0 && b < t.n_bases; ++b) {
        for (uint32_t s : lex.senses(t.bases[b]))
          if (at < 0) at = position(p_sense, s, last);
        if (at < 0) at = position(p_derived, t.bases[b], last);
        if (at >= 0) level = 2;
      }
      for (uint8_t b = 0; at < 0 && b < t.n_bases; ++b) {
        for (uint32_t s : lex.senses(t.bases[b]))
          if (at < 0) at = position(p_ancestor, s, last);
        if (at >= 0) level = 3;
      }
      if (at < 0) {
        ++unaligned;
        bool antonym = false, specific = false;
        for (uint8_t b = 0; b < t.n_bases; ++b) {
          for (uint32_t a : lex.antonyms(t.bases[b]))
            antonym |= position(p_base, a, -1) >= 0;
          for (uint32_t s : lex.senses(t.bases[b])) {
            scratch.clear();
            ancestors(lex, s, scratch);
            for (size_t k = 1; k < scratch.size() && !specific; ++k)
              specific = position(p_sense, scratch[k], -1) >= 0;
          }
        }
        antonyms += antonym;
        hyponyms += specific && !antonym;
      }
    }
    aligned_at.push_back(at);
    if (previous != -2) {
      ++bigrams;
      bigrams_found += previous >= 0 && at == previous + 1;
    }
    previous = at;
    // As the first scorer counts them: a number (times and months are not), and a name is a
    // capitalised word inside its sentence.
    if (at < 0 && t.kind == Kind::kNumber) ++numbers_not_found;
    if (at < 0 && t.kind == Kind::kWord && t.capitalised && !t.sentence_initial) ++names_not_found;
    if (level == 1) exact += w;
    else if (level == 2) synonym += w;
    else if (level == 3) hypernym += w;
    if (at >= 0) {
      if (last >= 0 && at != last) {
        ++pairs;
        adjacent += at == last + 1;
      }
      last = at;
    }
  }

  std::vector<bool> p_used(n_premise, false);
  for (int64_t at : aligned_at)
    if (at >= 0) p_used[static_cast<size_t>(at)] = true;
  // Negation in the premise counts where it negates a word the hypothesis took: a window often
  // holds a negated clause the hypothesis does not speak of. The same on the hypothesis' side:
  // "without electricity" where the premise has "without power" negates a word that found no
  // partner, and says nothing against the premise.
  const bool p_negated = pm.negates([&](size_t n) { return p_used[n]; });
  const bool h_negated = hm.negates([&](size_t n) { return aligned_at[n] >= 0; });
  // A name or value of the hypothesis that is not found where the premise holds another one
  // unused, between the premise words its aligned neighbours took: "Chicago" for "Boston" in
  // "won the race in ...". A name the premise does not hold at all may come from elsewhere in
  // the document; one put in another's place is a swap.
  int replaced = 0;
  for (size_t k = 0; k < aligned_at.size(); ++k) {
    if (aligned_at[k] >= 0 || !hm.name_or_value[k]) continue;
    int64_t before = -1, after = n_premise;
    for (size_t j = k; j-- > 0;)
      if (aligned_at[j] >= 0) { before = aligned_at[j]; break; }
    for (size_t j = k + 1; j < aligned_at.size(); ++j)
      if (aligned_at[j] >= 0) { after = aligned_at[j]; break; }
    if (after <= before) continue;  // the neighbours cross: no slot
    const int64_t from = std::max<int64_t>(before + 1, after - 3), to = std::min<int64_t>(after, before + 4);
    for (int64_t q = from; q < to; ++q)
      if (!p_used[static_cast<size_t>(q)] && pm.name_or_value[static_cast<size_t>(q)]) {
        ++replaced;
        break;
      }
  }

  // Who did what to whom: three words in a row aligned to premise words in the reverse order
  // ("the man bit the dog" against "the dog bit the man"), unless a "by" makes one side a
  // passive ("the suspect was arrested by police").
  int roles_reversed = 0;
  {
    std::vector<size_t> aligned;  // hypothesis content indices that found a partner
    for (size_t k = 0; k < aligned_at.size(); ++k)
      if (aligned_at[k] >= 0) aligned.push_back(k);
    for (size_t k = 0; k + 2 < aligned.size(); ++k) {
      const int64_t a = aligned_at[aligned[k]], v = aligned_at[aligned[k + 1]], b = aligned_at[aligned[k + 2]];
      if (!(a > v && v > b)) continue;
      if (hm.after_by[aligned[k + 2]] || pm.after_by[static_cast<size_t>(a)]) continue;
      ++roles_reversed;
      break;
    }
  }
  // What the hypothesis adds to a sentence the premise holds: every unmatched content word in
  // one run of three or more, the rest found ("... and announced a tax on all residents"). A
  // paraphrase's unmatched words come one at a time ("make" for "produce"), and a loose match
  // has them everywhere.
  size_t run = 0, longest = 0, unmatched = 0;
  for (int64_t at : aligned_at) {
    run = at < 0 ? run + 1 : 0;
    unmatched += at < 0;
    longest = std::max(longest, run);
  }
  const double added = longest >= 3 && longest == unmatched ? static_cast<double>(std::min<size_t>(longest - 2, 3)) : 0.0;

  Features f{};
  f[0] = 1.0;
  f[14] = std::log1p(static_cast<double>(n_premise)) / 4.0;
  if (n_hyp == 0) {
    f[5] = 1.0;
    f[15] = 1.0;
    f[16] = std::log(1.0 + 0.02);
    return f;
  }
  f[1] = exact / total;
  f[2] = synonym / total;
  f[3] = hypernym / total;
  // Exact coverage on a log scale: the first scorer's product of penalties, as a sum.
  f[4] = std::log(exact / total + 0.05);
  f[5] = unaligned == 0 && unmatched_values == 0 ? 1.0 : 0.0;
  f[6] = added;
  // The contradiction signals count in a sentence whose words are otherwise found: a swapped
  // word in one that matches around it. In a loosely matched sentence coverage has said it,
  // and on the labelled summaries and claims such counts only blur it.
  const double found = (exact + synonym + hypernym) / total;
  const bool matched = found >= kMatched;
  f[7] = matched ? std::min(numbers_missing, 3) : 0;
  f[8] = matched ? std::min(replaced, 3) : 0;
  f[10] = matched ? std::min(antonyms, 2) : 0;
  // Squared, so that one reordered phrase costs little and a sentence whose every pair is
  // reversed (who did what to whom) much.
  f[9] = matched && p_negated != h_negated ? 1.0 : 0.0;
  f[11] = matched ? roles_reversed : 0;
  f[12] = pairs == 0 ? 0.0 : static_cast<double>(adjacent) / pairs;
  f[13] = matched ? std::min(hyponyms, 2) : 0;
  // The first scorer's score with its constants, over the alignment: every aligned word counts
  // as found, whatever the relation. On the log scale, where the regression's weight is the
  // score's power.
  const double in_order = bigrams == 0 ? found : static_cast<double>(bigrams_found) / bigrams;
  const double score = std::pow(0.75 * found + 0.25 * in_order, 2.0) *
                       std::pow(0.6, numbers_not_found) * std::pow(0.75, names_not_found) *
                       (p_negated != h_negated ? 0.7 : 1.0);
  f[16] = std::log(score + 0.02);
  return f;
}

}  // namespace models::lexical
