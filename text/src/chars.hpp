// Character classes with the meaning Python's `re` module and `str` methods give them, so
// that the Punkt port classifies every code point exactly as NLTK's punkt.py does. ASCII is
// answered inline; everything else asks ICU.
#pragma once

#include <unicode/uchar.h>

namespace text::detail {

// str.isspace(): Unicode white space in Python's sense (bidi classes WS, B, S and Zs), which
// includes the information separators U+001C..U+001F and excludes U+200B and U+FEFF.
inline bool py_isspace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f);
  switch (c) {
    case 0x85: case 0xa0: case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

// `\d` of a str pattern: decimal digits (Numeric_Type=Decimal).
inline bool py_isdecimal(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) == U_NT_DECIMAL;
}

// `\w` of a str pattern: str.isalnum() or '_'.
inline bool py_isword(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  const auto cp = static_cast<UChar32>(c);
  switch (u_charType(cp)) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER: case U_OTHER_LETTER:
      return true;
    default:
      return u_getIntPropertyValue(cp, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
  }
}

// str.isupper() / str.islower() of one character: the Uppercase / Lowercase properties.
inline bool py_isupper(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return u_isUUppercase(static_cast<UChar32>(c));
}
inline bool py_islower(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return u_isULowercase(static_cast<UChar32>(c));
}

}  // namespace text::detail
