// English sentence splitting: the Punkt algorithm run with NLTK's English parameters.
//
//   std::vector<std::string> s = text::sent_tokenize("Dr. Smith came. He sat.");
//   // {"Dr. Smith came.", "He sat."}
//
// The parameters are read once per process from the shipped data file (english.json) and
// shared read-only; splitting is thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace text {

// The sentences of `text` in text order, none empty; an empty sequence for a text without
// sentences (empty or white space only). Throws host::ValueError on malformed UTF-8 and
// host::ImportError when the parameters cannot be loaded.
std::vector<std::string> sent_tokenize(std::string_view text);

}  // namespace text
