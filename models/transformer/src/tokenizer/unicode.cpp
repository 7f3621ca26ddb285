/*
 * Converts between UTF-8 and code points, classifies characters, and wraps ICU for normalisation,
 * lower-casing and grapheme splitting. The character tests work on single code points, as decode
 * produces them. ICU works on UTF-16, so normalize and graphemes pass through to_icu, and text
 * comes back either through from_icu or, for graphemes, through a table of byte offsets. A failed
 * normalisation throws, while a failed lower-casing keeps the character as it was.
 */
#include "tokenizer/unicode.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <memory>
#include <optional>

#include "host/errors.hpp"
#include "host/utf8.hpp"
#include "text/bert_chars.hpp"

namespace models::transformer::unicode {

int sequence_length(unsigned char lead) {
  // A byte that can start no sequence stands for itself.
  return lead >= 0xf8 ? 1 : static_cast<int>(host::utf8_sequence_length(lead));
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 1;
    const std::optional<char32_t> c = host::decode_utf8_at(s, i, len);
    // A malformed byte becomes U+FFFD and decoding goes on at the next byte.
    out.push_back(c ? *c : char32_t{0xfffd});
    i += c ? len : 1;
  }
  return out;
}

void append(std::string& out, char32_t c) { host::append_utf8(out, c); }

std::string encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append(out, c);
  return out;
}

namespace {

// One bit, set for the character's general category, so a single AND tests membership in a whole
// group of categories.
std::uint32_t category_mask(char32_t c) { return U_GET_GC_MASK(static_cast<UChar32>(c)); }

}  // namespace

bool is_whitespace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }
bool is_letter(char32_t c) { return (category_mask(c) & U_GC_L_MASK) != 0; }
bool is_number(char32_t c) { return (category_mask(c) & U_GC_N_MASK) != 0; }
bool is_mark(char32_t c) { return (category_mask(c) & U_GC_M_MASK) != 0; }
bool is_other(char32_t c) { return (category_mask(c) & U_GC_C_MASK) != 0; }

bool is_word(char32_t c) {
  // Narrower than is_number: only decimal digits (Nd) count, so a superscript two, which is
  // category No, is a number but not a word character.
  return (category_mask(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

bool is_bert_whitespace(char32_t c) { return text::bert::is_whitespace(c); }
bool is_bert_control(char32_t c) { return text::bert::is_control(c); }
bool is_bert_punctuation(char32_t c) { return text::bert::is_punctuation(c); }
bool is_cjk(char32_t c) { return text::bert::is_cjk(c); }

namespace {

icu::UnicodeString to_icu(std::u32string_view text) {
  return icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(text.data()),
                                       static_cast<int32_t>(text.size()));
}

std::u32string from_icu(const icu::UnicodeString& s) {
  std::u32string out;
  out.reserve(static_cast<std::size_t>(s.length()));
  for (int32_t i = 0; i < s.length();) {
    // char32At joins a surrogate pair into one code point, and U16_LENGTH then steps over both
    // units.
    const UChar32 c = s.char32At(i);
    out.push_back(static_cast<char32_t>(c));
    i += U16_LENGTH(c);
  }
  return out;
}

}  // namespace

std::u32string normalize(std::u32string_view text, Form form) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = nullptr;
  // The instances belong to ICU and must not be deleted. A form outside the enum leaves n null and
  // is caught below.
  switch (form) {
    case Form::kNfc: n = icu::Normalizer2::getNFCInstance(status); break;
    case Form::kNfd: n = icu::Normalizer2::getNFDInstance(status); break;
    case Form::kNfkc: n = icu::Normalizer2::getNFKCInstance(status); break;
    case Form::kNfkd: n = icu::Normalizer2::getNFKDInstance(status); break;
  }
  if (U_FAILURE(status) || n == nullptr) throw host::GeneralError("ICU normaliser unavailable");
  icu::UnicodeString out = n->normalize(to_icu(text), status);
  if (U_FAILURE(status)) throw host::GeneralError("ICU normalisation failed");
  return from_icu(out);
}

void append_lower(std::u32string& out, char32_t c) {
  // ASCII needs no ICU call: 'A' (65) becomes 'a' (97).
  if (c < 0x80) {
    out.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return;
  }
  UChar src[2];
  int32_t len = 0;
  // Writes one unit, or a surrogate pair from U+10000 on, and advances len to match. The macro
  // does no range check, so c must be a valid code point.
  U16_APPEND_UNSAFE(src, len, static_cast<UChar32>(c));
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_strToLower(dst, 8, src, len, "", &status);
  // A result too long for dst also counts as a failure, and the character is then kept unchanged.
  if (U_FAILURE(status)) {
    out.push_back(c);
    return;
  }
  // One character may lower-case to several, so everything ICU wrote is appended.
  for (int32_t i = 0; i < n;) {
    UChar32 ch;
    U16_NEXT(dst, i, n, ch);
    out.push_back(static_cast<char32_t>(ch));
  }
}

std::vector<std::string_view> graphemes(std::string_view utf8) {
  std::vector<std::string_view> out;
  if (utf8.empty()) return out;
  // Work on the UTF-16 form and map boundaries back to byte offsets.
  const std::u32string cps = decode(utf8);
  icu::UnicodeString u16 = to_icu(cps);
  // Byte offset in the UTF-8 text for each UTF-16 unit, plus one entry for the end. For "aé😀" (1,
  // 2 and 4 bytes; 1, 1 and 2 units) it holds 0, 1, 3, 3, 7; both halves of a pair share the
  // offset of their character.
  std::vector<std::size_t> byte_at_u16(static_cast<std::size_t>(u16.length()) + 1, 0);
  {
    std::size_t byte = 0;
    int32_t k = 0;
    for (char32_t c : cps) {
      const int bl = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
      const int ul = c < 0x10000 ? 1 : 2;
      for (int t = 0; t < ul; ++t) byte_at_u16[static_cast<std::size_t>(k + t)] = byte;
      k += ul;
      byte += static_cast<std::size_t>(bl);
    }
    byte_at_u16[static_cast<std::size_t>(k)] = byte;
  }
  // Invalid bytes decoded to U+FFFD (3 bytes) may not match the source length: fall back to
  // one grapheme per code point in that case.
  if (byte_at_u16.back() != utf8.size()) {
    std::size_t i = 0;
    while (i < utf8.size()) {
      std::size_t len = static_cast<std::size_t>(sequence_length(static_cast<unsigned char>(utf8[i])));
      // A sequence cut off by the end of the text is shortened to the bytes that are left.
      if (i + len > utf8.size()) len = utf8.size() - i;
      out.push_back(utf8.substr(i, len));
      i += len;
    }
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  // Built once per thread and reused, since an iterator carries its text and position and cannot
  // serve two threads at once.
  static thread_local std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (!it) throw host::GeneralError("ICU grapheme iterator unavailable");
  // u16 must stay alive and unchanged while the loop below runs.
  it->setText(u16);
  int32_t start = it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    const std::size_t b0 = byte_at_u16[static_cast<std::size_t>(start)];
    const std::size_t b1 = byte_at_u16[static_cast<std::size_t>(end)];
    // The pieces are views into the caller's buffer, which must outlive them. Together they cover
    // the text without gaps, as each starts where the last one ended.
    out.push_back(utf8.substr(b0, b1 - b0));
  }
  return out;
}

}  // namespace models::transformer::unicode
