// UTF-8 decoding with strict validation, shared by the splitter and the tokenizer: the
// host codec (host/utf8.hpp) with the text layer's error message and code-point offsets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace text::detail {

// A text as code points, with the byte offset of every code point in the source (and one
// past the end), so that results computed on code points map back to byte slices.
struct DecodedText {
  std::u32string chars;
  std::vector<uint32_t> byte_offset;  // chars.size() + 1 entries
};

// Throws host::ValueError naming the byte offset of the first malformed sequence
// (overlong forms, surrogates and values above U+10FFFF are malformed).
DecodedText decode_utf8(std::string_view text);

// Same check without keeping the code points.
void validate_utf8(std::string_view text);

void append_utf8(std::string& out, char32_t c);

// Full Unicode lower case of text already known to be UTF-8 (ASCII without ICU); text::lower
// checks its input first.
std::string lower_unchecked(std::string_view text);
std::string to_utf8(std::u32string_view s);

}  // namespace text::detail
