// Learned lexical alignment: the pieces behind the builtin scorer "builtin lexical alignment
// v2", exposed for its trainer (tools/train_alignment) and its tests.
//
//   auto lexicon = models::lexical::Lexicon::shared();          // data/lexicon/wordnet.bin
//   models::lexical::Aligner aligner(models::lexical::english(lexicon));
//   models::lexical::Features f = aligner.features("A poodle barked.", "A dog barked.");
//   double p = models::lexical::Weights::shared().probability(f);
//
// Each hypothesis content word is aligned to its best premise word: the same word or base
// form, a synonym or derivationally related form, or a more general word (a hypernym of a
// premise word: "poodle" entails "dog", never the converse). Numbers, times and months are
// compared by value ("two" = "2", "5 p.m." = "17:00"), names by their tokens ("Smith" is found
// in "John Smith"). Around the alignment the features see, in a sentence that otherwise
// matches, a name or value put in another's place, negation of an aligned word on one side
// only, antonyms, a more specific word, three aligned words in reverse order (who did what to
// whom), and an unmatched clause the hypothesis adds. A logistic regression over the features
// gives the score; its strongest feature is the first scorer's formula computed over this
// alignment (coverage and pairs of words in the premise's order, numbers and names not found,
// negation on one side), so that a synonym, base form or number written another way counts as
// found.
//
// What depends on the language (stop words, negation words, number words, base forms and
// word relations) sits behind `Language`; english() is the one shipped.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace models::lexical {

// WordNet compiled by tools/compile_wordnet into data/lexicon/wordnet.bin.
class Lexicon {
 public:
  // Reads and checks a table (magic, format version, checksum, bounds). host::ImportError
  // naming the file when it is absent or damaged.
  static std::shared_ptr<const Lexicon> load(const std::filesystem::path& file);
  // The shipped table (<data dir>/lexicon/wordnet.bin), loaded once per process.
  static std::shared_ptr<const Lexicon> shared();

  static constexpr uint32_t kNone = UINT32_MAX;
  // POS mask bits.
  static constexpr uint8_t kNoun = 1, kVerb = 2, kAdjective = 4, kAdverb = 8;

  // The word's id, kNone when WordNet does not hold it (lower-case lemmas).
  uint32_t find(std::string_view lemma) const;
  // The lemmas a (lower-case) word form can be an inflection of, by WordNet's exception
  // lists and detachment rules ("geese" -> "goose", "running" -> "run"); the word itself
  // when it is a lemma. At most `out.size()` ids; returns how many were written.
  size_t base_forms(std::string_view word, std::span<uint32_t> out) const;

  std::string_view lemma(uint32_t word) const { return lemmas_[word]; }
  uint8_t pos(uint32_t word) const { return pos_[word]; }
  std::span<const uint32_t> senses(uint32_t word) const { return row(word_senses_, word); }
  std::span<const uint32_t> broader(uint32_t sense) const { return row(sense_broader_, sense); }
  std::span<const uint32_t> antonyms(uint32_t word) const { return row(antonyms_, word); }
  std::span<const uint32_t> derivations(uint32_t word) const { return row(derivations_, word); }
  size_t words() const { return lemmas_.size(); }
  // Where the table came from: "wordnet-base <Debian version>".
  const std::string& source() const { return source_; }

  struct Csr {
    std::vector<uint32_t> offsets;
    std::vector<uint32_t> values;
  };

 private:
  Lexicon() = default;
  static std::span<const uint32_t> row(const Csr& csr, uint32_t i) {
    return {csr.values.data() + csr.offsets[i], csr.offsets[i + 1] - csr.offsets[i]};
  }
  std::string source_;
  std::string text_;                    // every lemma and exception form, back to back
  std::vector<std::string_view> lemmas_;  // into text_, sorted
  std::vector<uint8_t> pos_;
  Csr word_senses_, sense_broader_, antonyms_, derivations_;
  std::vector<uint32_t> slots_;                  // open addressing over lemmas_
  std::vector<std::pair<std::string_view, std::pair<uint8_t, uint32_t>>> exceptions_;  // sorted
};

// The language-dependent pieces of alignment. Words arrive lower-cased.
class Language {
 public:
  virtual ~Language() = default;
  // Function words: they carry no claim of their own.
  virtual bool is_stop_word(std::string_view word) const = 0;
  // Words that negate their clause ("not", "never", "n't", "denied").
  virtual bool is_negation(std::string_view word) const = 0;
  // The value of a number word ("two" -> 2, "dozen" -> 12), or a negative number when the
  // word is none; a scale word ("million") reports its factor through `scale`.
  virtual double number_word(std::string_view word, bool& scale) const = 0;
  // A month name's number 1-12 ("march", "sept"), or 0.
  virtual int month(std::string_view word) const = 0;
  // The lexicon that relates this language's words, and the word's base forms in it (at
  // most out.size(); returns the count).
  virtual const Lexicon& lexicon() const = 0;
  virtual size_t base_forms(std::string_view word, std::span<uint32_t> out) const = 0;
  // A fallback base form for words the lexicon does not hold (names, new words): light
  // suffix stripping.
  virtual std::string stem(std::string_view word) const = 0;
};

std::shared_ptr<const Language> english(std::shared_ptr<const Lexicon> lexicon);

// The features, in the order of feature_names(); index 0 is the constant 1.
inline constexpr size_t kFeatureCount = 17;
using Features = std::array<double, kFeatureCount>;
std::span<const std::string_view> feature_names();

class Aligner {
 public:
  explicit Aligner(std::shared_ptr<const Language> language);
  // Thread-safe.
  Features features(std::string_view premise, std::string_view hypothesis) const;
  // The share of the hypothesis' content words (stop words aside) found as written in the
  // premise: the plain baseline the learned scorer is measured against. 1 when the
  // hypothesis has no content word.
  double coverage(std::string_view premise, std::string_view hypothesis) const;
  const Language& language() const { return *language_; }

 private:
  std::shared_ptr<const Language> language_;
  uint64_t id_;  // tells this aligner's remembered words from another's
};

// The logistic regression over the features, from a small text file:
//   # comment lines (what made the weights)
//   format 1
//   <feature name> <weight>      one line per feature, in feature_names() order
class Weights {
 public:
  Weights() = default;
  explicit Weights(const Features& w) : w_(w) {}
  // host::ImportError naming `origin` when the text is not a weights file for these
  // features (unknown or missing feature, bad number).
  static Weights parse(std::string_view text, const std::string& origin);
  static Weights load(const std::filesystem::path& file);
  // <data dir>/lexicon/alignment_weights.txt, loaded once per process.
  static const Weights& shared();
  // The file's text; each line of `comment` becomes a "# " line at the top.
  std::string serialize(std::string_view comment) const;

  double probability(const Features& f) const;
  const Features& values() const { return w_; }
  // The first 12 hex digits of the FNV-1a 64 hash of the weights as serialised without
  // comments: the same weights give the same hash whatever the comment says.
  std::string hash() const;

 private:
  Features w_{};
};

}  // namespace models::lexical
