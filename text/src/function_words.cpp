/*
 * Splits text into lower-case words and uses per-language function word sets to tell whether a
 * sentence says anything and which language some texts are probably in. words_of supplies the
 * words for both questions, and is_function_word tests them against the set that function_words
 * returns. The English set is written out here, while the others are copied from scorer_words on
 * first use and then shared read-only between threads.
 */
#include "text/function_words.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <memory>
#include <mutex>

#include "text/scorer_words.hpp"
#include "text/unicode_regex.hpp"

namespace text {

namespace {

// Articles, pronouns, prepositions, auxiliaries, conjunctions and the particles a sentence
// can hold without saying anything. Negation words are left out: "No." denies.
const std::unordered_set<std::string>& english_function_words() {
  // Allocated once and never deleted, so the set stays usable even while other statics are
  // destroyed at exit. The fragments "s", "t", "ll" and the like match what words_of leaves after
  // an apostrophe: "it's" arrives as "it'" and "s".
  static const auto* s = new std::unordered_set<std::string>{
      "a", "an", "the", "and", "or", "but", "if", "then", "than", "so", "as", "of", "at",
      "by", "for", "with", "about", "against", "between", "into", "through", "during",
      "before", "after", "above", "below", "to", "from", "up", "down", "in", "out", "on",
      "off", "over", "under", "again", "further", "once", "here", "there", "when", "where",
      "why", "how", "all", "any", "both", "each", "few", "more", "most", "other", "some",
      "such", "only", "own", "same", "too", "very", "can", "will", "just", "should", "now",
      "is", "are", "was", "were", "be", "been", "being", "have", "has", "had", "having",
      "do", "does", "did", "doing", "would", "could", "might", "must", "shall", "may", "i",
      "me", "my", "we", "our", "you", "your", "he", "him", "his", "she", "her", "it", "its",
      "they", "them", "their", "what", "which", "who", "whom", "this", "that", "these",
      "those", "am", "s", "also", "while", "because", "until", "within", "however",
      "although", "though", "yet", "per", "via", "us", "t", "ll", "ve", "re", "d", "m",
      "oh", "um", "uh", "well", "ok", "okay", "etc"};
  return *s;
}

// Combining marks count as word characters, so a letter written as base plus accent ("e" followed
// by U+0301) does not split its word.
bool word_char(UChar32 c) {
  if (u_isalnum(c)) return true;
  const int8_t type = u_charType(c);
  return type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK ||
         type == U_ENCLOSING_MARK;
}

bool apostrophe(UChar32 c) { return c == '\'' || c == 0x2019; }

bool has_digit(std::string_view word) {
  for (char c : word)
    if (c >= '0' && c <= '9') return true;
  return false;
}

bool is_function_word(const std::unordered_set<std::string>& words, const std::string& w) {
  if (words.count(w)) return true;
  // "l'" is listed with its apostrophe, "d" and "d'" both; a typographic apostrophe reads as
  // the plain one.
  if (w.size() >= 3 && w.compare(w.size() - 3, 3, "\u2019") == 0)
    return words.count(w.substr(0, w.size() - 3) + "'") != 0;
  // Reached when the form with the apostrophe is not listed itself: "it'" is looked up again as
  // "it".
  if (!w.empty() && w.back() == '\'') return words.count(w.substr(0, w.size() - 1)) != 0;
  return false;
}

}  // namespace

// An empty set means the language has no word list; guess_language relies on that to leave it out.
const std::unordered_set<std::string>& function_words(Language language) {
  if (language == Language::english) return english_function_words();
  static const std::unordered_set<std::string> none;
  if (!language_info(language).has_scorer_words) return none;
  constexpr size_t kSlots = 32;
  static std::array<std::once_flag, kSlots> once;
  static std::array<std::unique_ptr<const std::unordered_set<std::string>>, kSlots> slots;
  const size_t i = static_cast<size_t>(language);
  // Each language has its own flag, so filling one does not block another. If scorer_words throws,
  // the flag stays unset and the next call tries again.
  std::call_once(once.at(i), [&] {
    slots[i] = std::make_unique<const std::unordered_set<std::string>>(
        scorer_words(language).stop_words);
  });
  return *slots[i];
}

// A start of -1 means no word is open. "l'eau, 3.5" gives "l'", "eau", "3" and "5". Malformed
// bytes make U8_NEXT return a negative value and act as separators, so lower() gets only valid
// UTF-8.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  int32_t i = 0, start = -1;
  auto close = [&](int32_t end) {
    if (start >= 0) out.push_back(lower(text.substr(start, end - start)));
    start = -1;
  };
  while (i < n) {
    // Kept because U8_NEXT advances i: a separator ends the word before itself, at this position.
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c >= 0 && word_char(c)) {
      if (start < 0) start = at;
    } else if (c >= 0 && apostrophe(c) && start >= 0) {
      close(i);  // the elided word keeps its apostrophe
    } else {
      close(at);
    }
  }
  close(n);
  return out;
}

// A number counts as content, so "It is 5." is true while "It is." and an empty sentence are
// false.
bool has_content_word(std::string_view sentence, Language language) {
  const std::unordered_set<std::string>& words = function_words(language);
  for (const std::string& w : words_of(sentence)) {
    if (has_digit(w)) return true;
    if (!is_function_word(words, w)) return true;
  }
  return false;
}

std::optional<LanguageGuess> guess_language(const std::vector<std::string_view>& texts,
                                            size_t min_words) {
  std::vector<Language> candidates;
  for (const LanguageInfo& l : languages())
    if (!function_words(l.language).empty()) candidates.push_back(l.language);
  std::vector<size_t> hits(candidates.size(), 0);
  size_t total = 0;
  for (std::string_view t : texts)
    for (const std::string& w : words_of(t)) {
      // Numbers belong to no language and would only dilute the share.
      if (has_digit(w)) continue;
      ++total;
      for (size_t k = 0; k < candidates.size(); ++k)
        if (is_function_word(function_words(candidates[k]), w)) ++hits[k];
    }
  // The zero test still matters when min_words is 0, as total is the divisor below.
  if (total < min_words || total == 0) return std::nullopt;
  size_t best = 0;  // English first: it wins ties
  for (size_t k = 1; k < candidates.size(); ++k)
    if (hits[k] > hits[best]) best = k;
  const double share = static_cast<double>(hits[best]) / static_cast<double>(total);
  // With 20 words, 2 hits (0.10) give no guess and 4 hits (0.20) do.
  if (share < 0.15) return std::nullopt;
  return LanguageGuess{.language = candidates[best],
                       .share = share,
                       .english_share = static_cast<double>(hits[0]) / static_cast<double>(total),
                       .words = total};
}

}  // namespace text
