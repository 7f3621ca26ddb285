// The rule tokenizer of the "en_core_web_sm" pipeline, in the manner of spaCy's English
// tokenizer: the text is cut at white space, then each piece loses prefixes (opening
// punctuation, quotes, currency) and suffixes (closing punctuation, "'s", "n't", a final
// period after a lower-case word) until it is a special case or nothing more comes off,
// and what remains is cut at infixes (hyphens and slashes between letters, ranges between
// digits). Special cases keep abbreviations such as "Dr.", "U.S.", "e.g." and "p.m." whole.
// Tokens are slices of the text, as in spaCy.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "text/language.hpp"

namespace text::detail {

struct TokenSpan {
  size_t begin;  // bytes into the text
  size_t end;
  bool space;    // a run of extra white space, which spaCy keeps as a token of its own
};

// Throws host::ValueError on malformed UTF-8.
std::vector<TokenSpan> tokenize_english(std::string_view text);

// The rule tokenizer of the other languages' pipelines, which gives the syntactic words of
// the UD treebanks the taggers were trained on: the text is cut at white space (not at a
// no-break space between digits, nor in French at the space of "80 000"); each piece loses
// opening punctuation and quotes at the front and closing punctuation, quotes, a per cent
// sign after a number and a final period at the end (the period stays on an initial, on a
// word with inner periods such as "z.B." or "J.-C.", on the language's usual abbreviations,
// inside the text also on the Punkt abbreviations of `abbreviations`, given lower case
// without it, and in German and Dutch on an ordinal number such as "3."). A run of one mark
// ("``", "''", "--", Dutch ",,") is one token. Inside a word, "--" is cut out, and so are a
// slash in French, Spanish and Portuguese ("1994/95") and a hyphen in German
// ("US-Präsident"). What remains is cut by the language's clitic rules: French elision
// ("l'", "d'", "qu'", "jusqu'") and inverted subject pronouns ("-il"); Portuguese hyphenated
// clitics ("trata-se" -> "trata", "se"); Spanish enclitic pronouns after an infinitive or
// gerund ("darle" -> "dar", "le"); and contractions of a preposition and an article are
// expanded into their two words ("zum" -> "zu", "dem"; "du" -> "de", "le"; "del" -> "de",
// "el"; "do" -> "de", "o"), the first word keeping the contraction's capital except in
// French, whose treebank writes "Au" as "à le".
struct Word {
  size_t begin;      // bytes into the text of the written token the word belongs to
  size_t end;
  std::string form;  // the word: the slice itself, or one part of a contraction
};

// Throws host::ValueError on malformed UTF-8.
std::vector<Word> tokenize_words(std::string_view text, Language language,
                                 const std::unordered_set<std::string>& abbreviations);

}  // namespace text::detail
