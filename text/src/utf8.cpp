#include "utf8.hpp"

#include <cstring>

#include "host/errors.hpp"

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

// Decodes the code point starting at text[i]; sets `len` to its length in bytes.
inline char32_t decode_one(std::string_view text, size_t i, size_t& len) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  const unsigned char b0 = s[i];
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  size_t need;
  char32_t c;
  char32_t min;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 1, c = b0 & 0x1f, min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    need = 2, c = b0 & 0x0f, min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 3, c = b0 & 0x07, min = 0x10000;
  } else {
    malformed(i, b0);
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= n) malformed(i, b0);
    const unsigned char b = s[i + k];
    if ((b & 0xc0) != 0x80) malformed(i, b0);
    c = (c << 6) | (b & 0x3f);
  }
  if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) malformed(i, b0);
  len = need + 1;
  return c;
}

}  // namespace

DecodedText decode_utf8(std::string_view text) {
  DecodedText out;
  out.chars.reserve(text.size());
  out.byte_offset.reserve(text.size() + 1);
  size_t i = 0;
  while (i < text.size()) {
    size_t len;
    const char32_t c = decode_one(text, i, len);
    out.chars.push_back(c);
    out.byte_offset.push_back(static_cast<uint32_t>(i));
    i += len;
  }
  out.byte_offset.push_back(static_cast<uint32_t>(text.size()));
  return out;
}

void validate_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    // Eight ASCII bytes at a time.
    if (i + 8 <= text.size()) {
      uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    decode_one(text, i, len);
    i += len;
  }
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

}  // namespace text::detail
