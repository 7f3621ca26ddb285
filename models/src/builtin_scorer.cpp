/*
 * Judges how far a premise supports a hypothesis by comparing their words, in two ways.
 * LexicalAlignmentScorer cuts both texts into tokens, with tokenize for English and tokenize_words
 * when its constructor has set words_, then score_texts combines weighted word coverage, word
 * order, missing numbers and names, and negation into one number. AlignmentScorer leaves the
 * reading to a lexical::Aligner and turns the features it returns into a probability with its
 * weights. Scoring changes neither object; what persists between calls is the per-thread cache of
 * lower_and_stem and the single instance behind shipped().
 */
#include "models/builtin_scorer.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host/errors.hpp"
#include "host/utf8.hpp"
#include "text/language.hpp"
#include "text/scorer_words.hpp"
#include "text/stemmer.hpp"
#include "text/unicode_regex.hpp"

namespace models {

namespace {

// Function words carry no claim of their own; a hypothesis is judged by the rest.
const std::unordered_set<std::string>& stopwords() {
  // Built on first use and never deleted, so no destructor runs at exit while another thread may
  // still be scoring. Entries must be lower case, because they are compared with Token::word.
  static const auto* s = new std::unordered_set<std::string>{
      "a", "an", "the", "and", "or", "but", "if", "then", "than", "so", "as", "of", "at", "by",
      "for", "with", "about", "against", "between", "into", "through", "during", "before",
      "after", "above", "below", "to", "from", "up", "down", "in", "out", "on", "off", "over",
      "under", "again", "further", "once", "here", "there", "when", "where", "why", "how",
      "all", "any", "both", "each", "few", "more", "most", "other", "some", "such", "only",
      "own", "same", "too", "very", "can", "will", "just", "should", "now", "is", "are", "was",
      "were", "be", "been", "being", "have", "has", "had", "having", "do", "does", "did",
      "doing", "would", "could", "might", "must", "shall", "may", "i", "me", "my", "we", "our",
      "you", "your", "he", "him", "his", "she", "her", "it", "its", "they", "them", "their",
      "what", "which", "who", "whom", "this", "that", "these", "those", "am", "s", "also",
      "said", "says", "say", "told", "according", "while", "because", "until", "within",
      "however", "although", "though", "yet", "per", "via", "mr", "mrs", "ms", "dr", "one",
      "new", "last", "first", "year", "years", "time", "people", "like", "get", "got",
  };
  return *s;
}

// Looked up by Token::word like the stop words. "n't" matches because tokenize emits it as a token
// of its own.
const std::unordered_set<std::string>& negations() {
  static const auto* s = new std::unordered_set<std::string>{
      "not", "no", "never", "none", "nobody", "nothing", "neither", "nor", "without", "n't",
      "cannot", "denied", "denies", "deny", "refused", "refuses", "failed", "fails"};
  return *s;
}

// One word or number of a text. Stop words and negations are looked up by word, while matching
// between the texts accepts either word or stem.
struct Token {
  std::string word;  // lower-cased
  std::string stem;
  bool capitalised = false;
  bool number = false;
  // A capital at the start of a sentence is mere spelling, so score_texts takes a word for a name
  // only when this is false.
  bool sentence_initial = false;
};

// Light suffix stripping: enough to match "cars"/"car", "announced"/"announce" and
// "running"/"run", without a dictionary.
std::string stem(const std::string& w) {
  // The first suffix that matches wins, so longer endings must be tested before the shorter ones
  // they contain: "classes" has to meet "sses" before "es".
  std::string s = w;
  // At least three letters must remain in front of the suffix, which leaves short words such as
  // "red" or "sing" whole.
  auto ends = [&](std::string_view suf) {
    return s.size() > suf.size() + 2 && std::string_view(s).ends_with(suf);
  };
  if (ends("ies")) {
    s.replace(s.size() - 3, 3, "y");
  } else if (ends("sses")) {
    s.erase(s.size() - 2);
  } else if (ends("ing")) {
    s.erase(s.size() - 3);
  } else if (ends("ied")) {
    s.replace(s.size() - 3, 3, "y");
  } else if (ends("ed")) {
    s.erase(s.size() - 2);
  } else if (ends("es") && (s[s.size() - 3] == 's' || s[s.size() - 3] == 'x' ||
                            s[s.size() - 3] == 'h')) {
    // Only after s, x or h is the "e" taken as part of the plural: "boxes" gives "box", while
    // "tables" goes on to the plain "s" rule.
    s.erase(s.size() - 2);
  } else if (s.size() > 3 && s.back() == 's' && s[s.size() - 2] != 's' && s[s.size() - 2] != 'u') {
    // Words in "ss" and "us" keep their last letter, so "class" and "virus" are not read as
    // plurals.
    s.pop_back();
  } else if (ends("ly")) {
    s.erase(s.size() - 2);
  }
  // Runs after the suffix step so that both forms meet: "announced" has become "announc", and
  // "announce" loses its "e" here.
  if (s.size() > 3 && s.back() == 'e') s.pop_back();
  // Undoes a consonant doubled before a suffix: "running" became "runn" and ends as "run". The
  // letters l and s are not in the set, so "falling" stays "fall" and "class" stays whole.
  if (s.size() > 3 && s[s.size() - 1] == s[s.size() - 2] && std::string_view("bdgmnprt").find(s.back()) != std::string_view::npos)
    s.pop_back();
  return s;
}

// Every byte of a multi-byte UTF-8 sequence is 0x80 or above, so an accented letter stays inside
// its word without being decoded.
bool is_word_byte(unsigned char c) { return std::isalnum(c) || c >= 0x80; }

// Digits with their separators ("1,200", "3.5") form one number; "n't" is kept as a token so
// that negation is seen.
std::vector<Token> tokenize(std::string_view text) {
  std::vector<Token> out;
  bool at_sentence_start = true;
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The point inside "3.5" does not reach this test, since the number loop below consumes it.
    if (c == '.' || c == '!' || c == '?') {
      at_sentence_start = true;
      ++i;
      continue;
    }
    if (!is_word_byte(c)) {
      ++i;
      continue;
    }
    size_t j = i;
    const bool digit = std::isdigit(c) != 0;
    if (digit) {
      // A separator is taken only when a digit follows: "1,200." yields "1,200" and leaves the
      // final point to end the sentence.
      while (j < text.size() &&
             (std::isdigit(static_cast<unsigned char>(text[j])) ||
              ((text[j] == ',' || text[j] == '.') && j + 1 < text.size() &&
               std::isdigit(static_cast<unsigned char>(text[j + 1])))))
        ++j;
    } else {
      while (j < text.size() && is_word_byte(static_cast<unsigned char>(text[j]))) ++j;
    }
    std::string raw(text.substr(i, j - i));
    Token t;
    t.number = digit;
    t.capitalised = std::isupper(c) != 0;
    t.sentence_initial = at_sentence_start;
    at_sentence_start = false;
    for (char& ch : raw) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // "1,200" and "1200" become the same token. The decimal point stays, so "3.5" is not confused
    // with "35".
    if (digit) std::erase(raw, ',');
    // "don't" arrives as "don" + "t": mark the negation.
    if (!digit && j + 1 < text.size() && text[j] == '\'' && (text[j + 1] == 't' || text[j + 1] == 'T') &&
        raw.size() > 1 && raw.back() == 'n') {
      // The "n" belongs to the negation: "don't" becomes "do" and "n't". The size test above
      // ensures that a non-empty word is left.
      raw.pop_back();
      t.word = raw;
      t.stem = stem(raw);
      out.push_back(t);
      Token neg;
      neg.word = neg.stem = "n't";
      out.push_back(neg);
      // Steps over the apostrophe and the "t", which would otherwise come back as a word of its
      // own.
      i = j + 2;
      continue;
    }
    t.word = raw;
    t.stem = digit ? raw : stem(raw);
    out.push_back(std::move(t));
    i = j;
  }
  return out;
}

// Letters, digits and the marks that combine with them ("é" written as "e" + U+0301).
bool is_word_char(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  if (u_isalnum(cp)) return true;
  const int8_t type = u_charType(cp);
  return type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK;
}

// The code point at text[i] (ASCII without decoding, the common case) and its length; a
// malformed sequence is one byte that is no word character.
char32_t code_point_at(std::string_view text, size_t i, size_t& len) {
  const auto c = static_cast<unsigned char>(text[i]);
  len = 1;
  if (c < 0x80) return c;
  const std::optional<char32_t> cp = host::decode_utf8_at(text, i, len);
  // The length must be at least one, because the callers advance by it and would loop forever on
  // zero.
  len = std::max<size_t>(len, 1);
  // The replacement character is neither letter, digit nor combining mark, so a malformed byte
  // separates words.
  return cp ? *cp : U'\uFFFD';
}

bool is_word_code_point(char32_t c) {
  if (c < 0x80) return std::isalnum(static_cast<int>(c)) != 0;
  return is_word_char(c);
}

bool is_apostrophe(char32_t c) { return c == U'\'' || c == U'\u2019' || c == U'\u02BC'; }

struct LowerAndStem {
  std::string lower;
  std::string stem;
};

// A word's lower case and stem, remembered per thread: the premise of every pair is read
// again for each hypothesis sentence, and case mapping and stemming are most of the cost of
// reading it. The memory is bounded by starting afresh past a size.
const LowerAndStem& lower_and_stem(std::string_view word, text::Language language) {
  constexpr size_t kMaxWords = 1 << 16;
  thread_local text::Language cached_language = text::Language::english;
  thread_local std::unordered_map<std::string, LowerAndStem> cache;
  // The key is the word alone while the stem depends on the language, so a change of language must
  // empty the cache. Clearing happens before the lookup, so the entry returned below is not lost
  // in the same call.
  if (cached_language != language || cache.size() >= kMaxWords) {
    cache.clear();
    cached_language = language;
  }
  const std::string key(word);
  auto it = cache.find(key);
  if (it == cache.end()) {
    std::string lower = text::lower(word);
    std::string stem = text::stem(lower, language);
    it = cache.emplace(key, LowerAndStem{std::move(lower), std::move(stem)}).first;
  }
  // The reference points into the cache and holds until a later call on this thread clears it;
  // callers copy what they keep.
  return it->second;
}

// The tokens of another language than English: words by Unicode letter classes, fully
// lower-cased and stemmed by the language's Snowball stemmer; numbers as in English. A word
// directly before an apostrophe is kept with it ("l'", "n'") when the word lists hold it so,
// since that is how the treebanks spell elided articles, pronouns and negations.
std::vector<Token> tokenize_words(std::string_view text, text::Language language,
                                  const text::ScorerWords& words) {
  // German capitalises every noun: a capital there says nothing about names.
  const bool capitals_mark_names = language != text::Language::german;
  std::vector<Token> out;
  bool at_sentence_start = true;
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Numbers are recognised by ASCII digits; other Unicode digits pass as word characters further
    // down.
    if (std::isdigit(c)) {
      size_t j = i;
      while (j < text.size() &&
             (std::isdigit(static_cast<unsigned char>(text[j])) ||
              ((text[j] == ',' || text[j] == '.') && j + 1 < text.size() &&
               std::isdigit(static_cast<unsigned char>(text[j + 1])))))
        ++j;
      Token t;
      t.number = true;
      t.sentence_initial = at_sentence_start;
      at_sentence_start = false;
      t.word = std::string(text.substr(i, j - i));
      std::erase(t.word, ',');
      t.stem = t.word;
      out.push_back(std::move(t));
      i = j;
      continue;
    }
    size_t len = 0;
    const char32_t cp = code_point_at(text, i, len);
    if (!is_word_code_point(cp)) {
      // Spanish opens questions and exclamations with inverted marks.
      if (cp == U'.' || cp == U'!' || cp == U'?' || cp == U'\u00BF' || cp == U'\u00A1')
        at_sentence_start = true;
      // Advances by the whole code point, so that the next read does not start in the middle of a
      // sequence.
      i += len;
      continue;
    }
    Token t;
    t.capitalised = capitals_mark_names && u_isupper(static_cast<UChar32>(cp));
    size_t j = i + len;
    while (j < text.size()) {
      size_t n = 0;
      if (!is_word_code_point(code_point_at(text, j, n))) break;
      j += n;
    }
    t.sentence_initial = at_sentence_start;
    at_sentence_start = false;
    size_t n = 0;
    // n receives the byte length of the apostrophe, which is needed below to step over a curly one
    // as well as a straight one.
    const bool before_apostrophe = j < text.size() && is_apostrophe(code_point_at(text, j, n));
    const LowerAndStem& forms = lower_and_stem(text.substr(i, j - i), language);
    t.word = forms.lower;
    t.stem = forms.stem;
    if (before_apostrophe) {
      // Spelled with the straight apostrophe whatever the text uses, to match the word lists. If
      // they hold "l'", then "l’homme" gives "l'" and "homme"; if not, the apostrophe merely
      // separates two words.
      std::string elided = t.word + '\'';
      if (words.stop_words.count(elided) || words.negations.count(elided)) {
        // The cached stem is that of the bare word, so the elided form needs its own.
        t.stem = text::stem(elided, language);
        t.word = std::move(elided);
        j += n;
      }
    }
    out.push_back(std::move(t));
    i = j;
  }
  return out;
}

// Tells presence, not number: a text with two negations counts the same as one with a single
// negation.
bool has_negation(const std::vector<Token>& toks, const std::unordered_set<std::string>& negs) {
  for (const auto& t : toks)
    if (negs.count(t.word)) return true;
  return false;
}

// The languages the scorer has every piece for, by code, as an error lists them: "de, en, es".
std::string scored_languages() {
  std::vector<std::string> codes;
  // English is listed unconditionally because its word lists and stemmer are the ones defined
  // above, not those of the text layer.
  for (const text::LanguageInfo& info : text::languages())
    if (info.language == text::Language::english || (info.has_scorer_words && !info.stemmer.empty()))
      codes.emplace_back(info.code);
  std::sort(codes.begin(), codes.end());
  std::string out;
  for (const std::string& c : codes) out += (out.empty() ? "" : ", ") + c;
  return out;
}

}  // namespace

LexicalAlignmentScorer::LexicalAlignmentScorer(text::Language language) : language_(language) {
  // Leaves words_ unset, which is how score_texts recognises English.
  if (language == text::Language::english) return;
  const text::LanguageInfo& info = text::language_info(language);
  // Refused at construction, so that scoring need not handle a language that lacks word lists or a
  // stemmer.
  if (!info.has_scorer_words || info.stemmer.empty())
    throw host::ValueError("the builtin scorer has stop words, negation words and a stemmer for " +
                           scored_languages() + "; none for " + std::string(info.name) + " (" +
                           std::string(info.code) +
                           "): score it with a multilingual NLI model (--nli-model, nli_model= "
                           "in Python)");
  // Only the address is kept, so the lists must outlive this scorer.
  words_ = &text::scorer_words(language);
}

std::string LexicalAlignmentScorer::name() const {
  if (language_ == text::Language::english) return "builtin lexical alignment";
  return "builtin lexical alignment, " + std::string(text::language_info(language_).name);
}

double LexicalAlignmentScorer::score(std::string_view premise, std::string_view hypothesis) const {
  return score_texts(premise, hypothesis);
}

// Worked example: for the premise "The sky is blue." and the hypothesis "The sky is green.", "sky"
// weighs 1.5 and "green" 1.83, so coverage is 1.5 / 3.33 = 0.45. The pair "sky green" is not in
// the premise, so order is 0, and the score is (0.75 * 0.45) squared, about 0.11.
double LexicalAlignmentScorer::score_texts(std::string_view premise,
                                           std::string_view hypothesis) const {
  const std::vector<Token> p =
      words_ ? tokenize_words(premise, language_, *words_) : tokenize(premise);
  const std::vector<Token> h =
      words_ ? tokenize_words(hypothesis, language_, *words_) : tokenize(hypothesis);
  const std::unordered_set<std::string>& stop = words_ ? words_->stop_words : stopwords();
  const std::unordered_set<std::string>& negs = words_ ? words_->negations : negations();
  std::unordered_set<std::string> p_stems, p_words, p_bigrams;
  std::string prev;
  for (const auto& t : p) {
    p_stems.insert(t.stem);
    p_words.insert(t.word);
    // Stop words are left out of the pairs, so "sky is blue" yields the pair of "sky" and "blue".
    if (stop.count(t.word) == 0) {
      if (!prev.empty()) p_bigrams.insert(prev + ' ' + t.stem);
      prev = t.stem;
    }
  }
  double total = 0.0, found = 0.0;
  double missing_numbers = 0.0, missing_entities = 0.0;
  size_t bigrams = 0, bigrams_found = 0;
  prev.clear();
  for (const auto& t : h) {
    // Skipped words add no weight and leave prev as it is, so the words on either side count as
    // neighbours. Negation is weighed once, at the end.
    if (stop.count(t.word) || negs.count(t.word)) continue;
    // Rarer-looking words (long ones, names, numbers) carry more of the claim.
    double w = 1.0 + std::min<double>(static_cast<double>(t.word.size()), 12.0) / 6.0;
    const bool entity = t.capitalised && !t.sentence_initial;
    // Length adds up to 2, reached at 12 bytes, so weights run from just above 1 to 4.5. "Chicago"
    // inside a sentence weighs (1 + 7/6) * 1.5 = 3.25.
    if (t.number || entity) w *= 1.5;
    total += w;
    // Either form is enough: the exact word still matches where stemming would not bring the two
    // together.
    const bool hit = p_stems.count(t.stem) || p_words.count(t.word);
    if (hit) {
      found += w;
    } else if (t.number) {
      missing_numbers += 1.0;
    } else if (entity) {
      missing_entities += 1.0;
    }
    // Each scored word after the first forms a pair with the one before it, whether or not either
    // was found.
    if (!prev.empty()) {
      ++bigrams;
      if (p_bigrams.count(prev + ' ' + t.stem)) ++bigrams_found;
    }
    prev = t.stem;
  }
  // No word of the hypothesis was weighed, and coverage would divide by zero. The result is
  // neutral, 0.5, unless the premise has no tokens while the hypothesis has some. Two empty texts
  // also give 0.5.
  if (total == 0.0) return p.empty() && !h.empty() ? 0.0 : 0.5;
  const double coverage = found / total;
  // A single scored word has no pair, so coverage stands in and order neither helps nor hurts.
  const double order = bigrams == 0 ? coverage : static_cast<double>(bigrams_found) / static_cast<double>(bigrams);
  double s = 0.75 * coverage + 0.25 * order;
  // Squaring keeps a full match at 1 and pushes partial ones down: 0.5 becomes 0.25.
  s = std::pow(s, 2.0);
  // A number or name the premise never mentions is the commonest unsupported claim.
  s *= std::pow(0.6, missing_numbers) * std::pow(0.75, missing_entities);
  // Applies when exactly one side has a negation: "The sky is not blue." against "The sky is
  // blue." matches fully otherwise and ends at 0.7.
  if (has_negation(h, negs) != has_negation(p, negs)) s *= 0.7;
  return std::clamp(s, 0.0, 1.0);
}

}  // namespace models

namespace models {

// The aligner must not be null, since scoring dereferences it without a test.
AlignmentScorer::AlignmentScorer(std::shared_ptr<const lexical::Aligner> aligner,
                                 lexical::Weights weights)
    : aligner_(std::move(aligner)), weights_(weights) {}

// Loads the lexicon and weights at the first call and hands the same scorer to every caller. If
// loading throws, the pointer stays empty and the next call tries again.
std::shared_ptr<const AlignmentScorer> AlignmentScorer::shipped() {
  static std::mutex mu;
  static std::shared_ptr<const AlignmentScorer> scorer;
  // Held through the loading, so that concurrent first callers wait for one load instead of each
  // starting their own.
  std::lock_guard lock(mu);
  if (!scorer)
    scorer = std::make_shared<AlignmentScorer>(
        std::make_shared<lexical::Aligner>(lexical::english(lexical::Lexicon::shared())),
        lexical::Weights::shared());
  return scorer;
}

double AlignmentScorer::score(std::string_view premise, std::string_view hypothesis) const {
  return score_texts(premise, hypothesis);
}

// The weights must follow the feature order that Aligner::features fills. An empty hypothesis
// needs no special case here, as the features carry a flag for it.
double AlignmentScorer::score_texts(std::string_view premise, std::string_view hypothesis) const {
  return weights_.probability(aligner_->features(premise, hypothesis));
}

// The hash of the weights is part of the name, so results scored with different weights can be
// told apart.
std::string AlignmentScorer::name() const {
  return "builtin lexical alignment v2, weights " + weights_.hash();
}

}  // namespace models
