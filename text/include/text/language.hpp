// The languages the text layer knows, by ISO 639-1 code or English name.
//
//   text::Language de = text::parse_language("de");        // or "german", "German"
//   text::sent_tokenize("Am 3. Okt. fiel er.", de);
//   text::language_info(de).has_tagger()                     // true: sentences + tags + scorer
//
// English is the default everywhere a language can be given, and its behaviour is the one
// of the functions that take no language.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace text {

enum class Language {
  english,
  czech,
  danish,
  dutch,
  estonian,
  finnish,
  french,
  german,
  greek,
  italian,
  norwegian,
  polish,
  portuguese,
  slovene,
  spanish,
  swedish,
  turkish,
};

struct LanguageInfo {
  Language language;
  std::string_view code;  // ISO 639-1, e.g. "de"
  std::string_view name;  // lower-case English name, e.g. "german"; also the data file stem
  // A part-of-speech pipeline (tokenizer and UPOS tagger) ships for this language; its model
  // name, e.g. "de_core_news_sm", else empty.
  std::string_view pipeline;
  // The Snowball stemmer of this language (text::Stemmer), e.g. "german", else empty.
  std::string_view stemmer;
  // Stop words and negation words ship for this language (text::scorer_words), derived from
  // its UD treebank; with the tagger and the stemmer, what the builtin scorer needs.
  bool has_scorer_words;
  bool has_tagger() const { return !pipeline.empty(); }
};

// Every known language, English first, then by name.
const std::vector<LanguageInfo>& languages();
const LanguageInfo& language_info(Language language);

// The language named by an ISO 639-1 code or an English name, in any letter case, white space
// around it ignored. Throws host::ValueError for anything else, listing the known ones:
//   unknown language 'xx'; known languages: en (english), cs (czech), ...
Language parse_language(std::string_view code_or_name);

// "en (english), cs (czech), ..." as the error above lists them.
std::string known_languages();

}  // namespace text
