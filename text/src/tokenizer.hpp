// The rule tokenizer of the "en_core_web_sm" pipeline, in the manner of spaCy's English
// tokenizer: the text is cut at white space, then each piece loses prefixes (opening
// punctuation, quotes, currency) and suffixes (closing punctuation, "'s", "n't", a final
// period after a lower-case word) until it is a special case or nothing more comes off,
// and what remains is cut at infixes (hyphens and slashes between letters, ranges between
// digits). Special cases keep abbreviations such as "Dr.", "U.S.", "e.g." and "p.m." whole.
// Tokens are slices of the text, as in spaCy.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace text::detail {

struct TokenSpan {
  size_t begin;  // bytes into the text
  size_t end;
  bool space;    // a run of extra white space, which spaCy keeps as a token of its own
};

// Throws host::ValueError on malformed UTF-8.
std::vector<TokenSpan> tokenize_english(std::string_view text);

}  // namespace text::detail
