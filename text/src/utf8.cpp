/*
 * Adapts the host UTF-8 codec to the text layer. Decoding and validation both report a bad
 * sequence through the same exception, which gives its byte offset and value, while encoding
 * appends code point by code point.
 */
#include "utf8.hpp"

#include "host/errors.hpp"
#include "host/utf8.hpp"

namespace text::detail {

namespace {

[[noreturn]] void malformed(size_t offset, unsigned char byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex = "0x";
  hex += kHex[byte >> 4];
  hex += kHex[byte & 0xf];
  throw host::ValueError("text is not valid UTF-8: malformed sequence at byte offset " +
                         std::to_string(offset) + " (byte " + hex + ")");
}

inline char32_t decode_one(std::string_view text, size_t i, size_t& len) {
  const std::optional<char32_t> c = host::decode_utf8_at(text, i, len);
  if (!c) malformed(i, static_cast<unsigned char>(text[i]));
  return *c;
}

}  // namespace

// Each code point is stored with the offset where its bytes start, and the text's size closes the
// list: "aéb" gives offsets 0, 1, 3, 4. Offsets are 32-bit, so a text must stay below 4 GiB.
DecodedText decode_utf8(std::string_view text) {
  DecodedText out;
  out.chars.reserve(text.size());
  out.byte_offset.reserve(text.size() + 1);
  size_t i = 0;
  while (i < text.size()) {
    size_t len;
    // Sets `len` to the bytes consumed, or throws before it is used.
    const char32_t c = decode_one(text, i, len);
    out.chars.push_back(c);
    out.byte_offset.push_back(static_cast<uint32_t>(i));
    i += len;
  }
  out.byte_offset.push_back(static_cast<uint32_t>(text.size()));
  return out;
}

void validate_utf8(std::string_view text) {
  const size_t bad = host::find_invalid_utf8(text);
  if (bad != std::string_view::npos) malformed(bad, static_cast<unsigned char>(text[bad]));
}

void append_utf8(std::string& out, char32_t c) { host::append_utf8(out, c); }

std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

}  // namespace text::detail
