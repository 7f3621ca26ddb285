// Unicode helpers for the tokenizers (backed by ICU). Text is UTF-8 at the interfaces; an
// invalid byte decodes as U+FFFD, as a lossy conversion would.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace models::transformer::unicode {

std::u32string decode(std::string_view utf8);
std::string encode(std::u32string_view text);
void append(std::string& out, char32_t c);
// Length in bytes of the UTF-8 sequence starting with `lead` (1 for an invalid byte).
int sequence_length(unsigned char lead);

bool is_whitespace(char32_t c);   // the White_Space property
bool is_letter(char32_t c);       // L*
bool is_number(char32_t c);       // N*
bool is_mark(char32_t c);         // M*
bool is_word(char32_t c);         // \w: letters, marks, decimal digits, connector punctuation
bool is_other(char32_t c);        // C*: control, format, surrogate, private use, unassigned

// BERT's definitions: \t \n \r and White_Space are white space; control is C* but not those
// three; punctuation is every ASCII non-alphanumeric graphic character or category P*.
bool is_bert_whitespace(char32_t c);
bool is_bert_control(char32_t c);
bool is_bert_punctuation(char32_t c);
bool is_cjk(char32_t c);

enum class Form { kNfc, kNfd, kNfkc, kNfkd };
std::u32string normalize(std::u32string_view text, Form form);

// Full lower-case mapping of one character, independent of its neighbours.
void append_lower(std::u32string& out, char32_t c);

// Extended grapheme clusters of a UTF-8 text, as byte ranges of it.
std::vector<std::string_view> graphemes(std::string_view utf8);

}  // namespace models::transformer::unicode
