// Sentence splitting: the Punkt algorithm run with NLTK's parameters for a language (English
// unless another is given; the 17 languages of text::languages()).
//
//   std::vector<std::string> s = text::sent_tokenize("Dr. Smith came. He sat.");
//   // {"Dr. Smith came.", "He sat."}
//   text::sent_tokenize("Am 3. Okt. fiel er wieder. Dann ging er.", text::Language::german);
//   // {"Am 3. Okt. fiel er wieder.", "Dann ging er."}
//
// Each language's parameters are read once per process from its shipped data file
// (punkt/<name>.json) and shared read-only; splitting is thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "text/language.hpp"

namespace text {

// The sentences of `text` in text order, none empty; an empty sequence for a text without
// sentences (empty or white space only). Throws host::ValueError on malformed UTF-8 and
// host::ImportError when the parameters cannot be loaded.
std::vector<std::string> sent_tokenize(std::string_view text, Language language = Language::english);

}  // namespace text
