// The project's one UTF-8 codec: strict decoding (overlong forms, surrogates and values above
// U+10FFFF are malformed, as RFC 3629 says), validation, encoding, and the length a lead byte
// announces. The table reader, the text layer and the metrics all decode through here.
//
//   size_t len = 0;
//   std::optional<char32_t> c = host::decode_utf8_at(text, i, len);  // nullopt: malformed
//   if (host::find_invalid_utf8(text) != std::string_view::npos) ...
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace host {

// The code point starting at text[i] and, in `len`, its length in bytes; nullopt when the
// bytes there are not a well-formed sequence (a truncated one included).
std::optional<char32_t> decode_utf8_at(std::string_view text, size_t i, size_t& len);

// Checks UTF-8 well-formedness; returns the byte offset of the first bad sequence or npos.
size_t find_invalid_utf8(std::string_view s);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t c);

// The length of the sequence a lead byte starts (1 for ASCII and for a stray continuation
// byte), without checking the bytes that follow: for walking text already checked.
constexpr size_t utf8_sequence_length(unsigned char lead) {
  return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

}  // namespace host
