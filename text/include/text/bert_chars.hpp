// The character classes of BERT's basic tokenization (clean-up, white-space split, a token of
// its own for every punctuation and CJK character), as one table for every BERT-style
// tokenizer of the project.
//
// They follow the Hugging Face `tokenizers` library (normalizers/bert.rs and
// pre_tokenizers/bert.rs), the implementation a model's tokenizer.json is written for:
// white space is '\t', '\n', '\r' and the White_Space property; control is general category
// C* except those three; punctuation is every ASCII non-alphanumeric graphic character and
// category P*; the CJK blocks are those of its `is_chinese_char`, including its start of
// extension E at U+2B920 (Python `transformers`' BasicTokenizer starts it at U+2B820 and
// takes Zs as white space and Cc/Cf as control; U+2B820..U+2B91F are unassigned in the
// Unicode versions those tables were written for).
//
// Header-only over ICU's character properties, so that any layer with ICU can use it.
#pragma once

#include <unicode/uchar.h>

namespace text::bert {

inline bool is_whitespace(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
         u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

inline bool is_control(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\r') return false;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_C_MASK) != 0;
}

inline bool is_punctuation(char32_t c) {
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
      (c >= 123 && c <= 126))
    return true;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0;
}

inline bool is_cjk(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

}  // namespace text::bert
