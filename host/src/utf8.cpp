/*
 * Decodes, checks and encodes UTF-8 one code point at a time. The validator skips runs of ASCII
 * quickly and hands each other sequence to the decoder, so the decoder alone decides what is well
 * formed.
 */
#include "host/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace host {

// Needs i < text.size(), since the lead byte is read unchecked. len is written only on success.
std::optional<char32_t> decode_utf8_at(std::string_view text, size_t i, size_t& len) {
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
  // 0xc0 and 0xc1 are left out because they could only start overlong forms.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 1, c = b0 & 0x1f, min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    need = 2, c = b0 & 0x0f, min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 3, c = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= n) return std::nullopt;
    const unsigned char b = s[i + k];
    if ((b & 0xc0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: e2 82 ac goes 0x2, 0x82, 0x20ac.
    c = (c << 6) | (b & 0x3f);
  }
  // Catches what the lead byte cannot show: e0 80 80 is overlong and ed a0 80 is a surrogate.
  if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return std::nullopt;
  len = need + 1;
  return c;
}

size_t find_invalid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Eight ASCII bytes at a time.
    if (i + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    // Reports where the bad sequence starts, not the byte that broke it.
    if (!decode_utf8_at(s, i, len)) return i;
    i += len;
  }
  return std::string_view::npos;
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

}  // namespace host
