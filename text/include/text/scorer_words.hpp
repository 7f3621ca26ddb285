// The word lists a lexical entailment scorer needs beside a stemmer: stop words (function
// words that carry no claim) and negation words, for German, French, Spanish, Portuguese and
// Dutch (text::language_info(l).has_scorer_words). They are derived from each language's UD
// treebank by tools/scorer_words/make_scorer_words.py and shipped as
// <data>/scorer/<language>.stopwords.txt and .negations.txt (see data/scorer/README.md).
//
//   const text::ScorerWords& w = text::scorer_words(text::Language::french);
//   w.stop_words.count("les");   // 1
//   w.negations.count("pas");    // 1
//
// English has no files: its lists are the builtin scorer's own.
#pragma once

#include <string>
#include <unordered_set>

#include "text/language.hpp"

namespace text {

struct ScorerWords {
  std::unordered_set<std::string> stop_words;  // lower case; no negation word among them
  std::unordered_set<std::string> negations;   // lower case
};

// Loaded once per process and language, shared read-only. Throws host::ValueError for a
// language without lists (naming those that have them) and host::ImportError naming the file
// when a list cannot be read.
const ScorerWords& scorer_words(Language language);

}  // namespace text
