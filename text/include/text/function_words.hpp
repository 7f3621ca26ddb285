// Function words: the words of a language that carry no claim of their own (articles,
// pronouns, prepositions, auxiliaries, conjunctions). Two uses rest on them:
//
// - whether a sentence says anything at all. "...", "?" and "The." hold no content word, so
//   no context can support (or contradict) them: a metric leaves them out of its score
//   rather than give them the score of whatever its scorer makes of nothing;
// - which of the shipped languages a text is written in: function words are the most
//   frequent words of any text, so their share tells English from German or French text on a
//   few dozen words.
//
//   text::has_content_word("The.", text::Language::english);           // false
//   text::has_content_word("No.", text::Language::english);            // true: a denial
//   text::guess_language({"Le chat est sur la table et il dort."});    // french
//
// English has its own list here (the lists of the builtin scorers hold some content words,
// "said", "year", that a claim may consist of); German, French, Spanish, Portuguese and Dutch
// read text::scorer_words. Negation words, numbers and words of languages without a list are
// content words.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "text/language.hpp"

namespace text {

// The function words of `language`, lower case: empty for a language without shipped lists.
const std::unordered_set<std::string>& function_words(Language language);

// The words of `text` as the checks below read them: runs of letters, digits and marks,
// lower-cased; a word elided before an apostrophe keeps it ("l'", "n'").
std::vector<std::string> words_of(std::string_view text);

// True when `sentence` holds a word that is not a function word of `language`: a number, a
// negation word, any other word.
bool has_content_word(std::string_view sentence, Language language);

// Which of the languages with function-word lists the texts look written in, from the share
// of their words that are function words of each. Absent when the texts hold fewer than
// `min_words` words or no language's share reaches 15% (a table of names, codes or numbers).
struct LanguageGuess {
  Language language;
  double share;        // of the words that are function words of `language`
  double english_share;
  size_t words;
};
std::optional<LanguageGuess> guess_language(const std::vector<std::string_view>& texts,
                                            size_t min_words = 8);

}  // namespace text
