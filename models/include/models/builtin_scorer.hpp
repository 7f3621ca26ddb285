// The embedded entailment scorers: lexical, deterministic, no neural weights.
//
// LexicalAlignmentScorer ("builtin-v1", and "builtin", the default, in every language) is the
// first scorer: content words of the hypothesis found in the premise after light stemming,
// weighted by length, with penalties for numbers, names and negation. Its name is "builtin
// lexical alignment", as in the days before builtin-v2, so results of those days are
// reproduced byte for byte. It is the default because held out (make eval) it is ahead of v2
// on the mean of the bundled figures: FRANK's ROC-AUC, WiCE's, and how often a supported
// WiCE claim's best evidence sentence is in a gold support set (0.898 against 0.891).
//
// AlignmentScorer ("builtin-v2", English only) aligns each hypothesis content word to its
// best premise word with WordNet's relations, checks numbers, names, negation, antonyms and
// word order across the alignment, and combines those signals with a logistic regression
// trained by tools/train_alignment (see models/lexical_alignment.hpp). Its name says which
// weights score: "builtin lexical alignment v2, weights <hash>". It is ahead of v1 on FRANK's
// news summaries, on summaries with edited-in errors, and on the pairs a user tries by hand
// (synonyms, base forms, paraphrased words, numbers written as words, times, hypernyms,
// swapped roles, swapped names and changed numbers); behind it on WiCE's web claims, where a
// sentence that repeats a claim's names without its predicate often outscores the one that
// supports it.
#pragma once

#include <memory>
#include <string_view>

#include "models/lexical_alignment.hpp"
#include "models/scoring.hpp"

namespace text {
struct ScorerWords;  // text/scorer_words.hpp
}  // namespace text

namespace models {

// In another language than English (LexicalAlignmentScorer(text::Language::german)) the same
// scorer reads words by Unicode letter classes, lower-cases them fully (text::lower), stems
// them with that language's Snowball stemmer and skips the stop and negation words of
// text::scorer_words, so "Häuser" is found where the premise says "Haus"; a word elided before
// an apostrophe ("l'", "n'", "d'") is looked up with it. German capitalises every noun, so
// there a capital does not mark a name. Its name says the language: "builtin lexical
// alignment, german". English keeps the English rules above, unchanged.
class LexicalAlignmentScorer final : public EntailmentBackend {
 public:
  // host::ValueError for a language without stop words, negations and a stemmer, naming
  // the languages the scorer has them for.
  explicit LexicalAlignmentScorer(text::Language language = {});

  double score(std::string_view premise, std::string_view hypothesis) const override;
  std::string name() const override;

  // The same score from the two texts.
  double score_texts(std::string_view premise, std::string_view hypothesis) const;

  text::Language language() const { return language_; }

 private:
  text::Language language_;
  const text::ScorerWords* words_ = nullptr;  // none for English (its lists are built in)
};

class AlignmentScorer final : public EntailmentBackend {
 public:
  AlignmentScorer(std::shared_ptr<const lexical::Aligner> aligner, lexical::Weights weights);
  // The shipped lexicon and weights (<data dir>/lexicon/), loaded once per process;
  // host::ImportError naming the file when one is absent or damaged.
  static std::shared_ptr<const AlignmentScorer> shipped();

  double score(std::string_view premise, std::string_view hypothesis) const override;
  std::string name() const override;

  double score_texts(std::string_view premise, std::string_view hypothesis) const;
  const lexical::Aligner& aligner() const { return *aligner_; }
  const lexical::Weights& weights() const { return weights_; }

 private:
  std::shared_ptr<const lexical::Aligner> aligner_;
  lexical::Weights weights_;
};

}  // namespace models
