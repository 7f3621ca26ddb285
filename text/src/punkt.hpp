// The Punkt sentence boundary detector (Kiss & Strunk 2006) as NLTK 3.8's punkt.py applies
// it: the same word tokenizer, the same two annotation passes and heuristics, the same
// candidate contexts and boundary realignment, so that it gives NLTK's sentences exactly.
// Only the tokenizer side is here; the parameters come from a trained model file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "text/language.hpp"

namespace text::detail {

struct PunktParameters {
  std::unordered_set<std::string> abbrev_types;   // lower case, no final period
  std::unordered_set<std::string> collocations;   // collocation_key(first, second)
  std::unordered_set<std::string> collocation_firsts;  // first words of the collocations
  std::unordered_set<std::string> sent_starters;  // lower case
  std::unordered_map<std::string, int> ortho_context;

  static std::string collocation_key(std::string_view first, std::string_view second);

  // Reads the JSON layout of english.json (AbbrevTypes, Collocations, SentStarters,
  // OrthoContext). Throws host::ImportError naming the file when it is absent or malformed.
  static PunktParameters load_json(const std::filesystem::path& file);
};

class PunktSplitter {
 public:
  explicit PunktSplitter(PunktParameters params) : params_(std::move(params)) {}

  // Sentence spans [begin, end) in bytes of `text`, as NLTK's span_tokenize gives them
  // (realign_boundaries=True). Throws host::ValueError on malformed UTF-8. Linear in the
  // length of the text.
  std::vector<std::pair<size_t, size_t>> span_tokenize(std::string_view text) const;

  const PunktParameters& params() const { return params_; }

 private:
  struct Token;
  bool contains_sentbreak(std::u32string_view context) const;
  void first_pass(Token& t) const;
  void second_pass(Token& t1, const Token& t2) const;
  int ortho_heuristic(const Token& t) const;
  int ortho(const std::string& type) const;

  PunktParameters params_;
};

// The shipped splitter of a language, loaded on first use and kept for the process (what
// text::sent_tokenize uses). Throws host::ImportError when its parameters cannot be loaded.
const PunktSplitter& punkt_splitter(Language language);

}  // namespace text::detail
