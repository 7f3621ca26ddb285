// Snowball stemmers (Debian's libstemmer) for the languages that have one: danish, dutch,
// english, finnish, french, german, greek, italian, norwegian, portuguese, spanish, swedish
// and turkish (text::language_info(l).stemmer).
//
//   text::Stemmer de(text::Language::german);
//   de.stem("häuser");                                 // "haus"
//   text::stem("continuaron", text::Language::spanish);  // "continu", one stemmer per thread
//
// A Stemmer is not thread-safe (Snowball keeps its work area in the stemmer): use one per
// thread, or text::stem, which keeps one per thread and language.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "text/language.hpp"

namespace text {

class Stemmer {
 public:
  // Throws host::ValueError when the language has no Snowball stemmer, naming those that do.
  explicit Stemmer(Language language);
  ~Stemmer();
  Stemmer(Stemmer&&) noexcept;
  Stemmer& operator=(Stemmer&&) noexcept;

  // The stem of one word, which should be lower case already (the Snowball algorithms
  // expect it); UTF-8 in and out. A word that is not valid UTF-8 comes back unchanged.
  std::string stem(std::string_view word);

  Language language() const { return language_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Language language_;
};

// Stemmer(language).stem(word) with a stemmer kept per thread and language. Thread-safe.
std::string stem(std::string_view word, Language language);

}  // namespace text
