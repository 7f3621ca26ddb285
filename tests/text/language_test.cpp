// Languages by code and name, and the splitter against NLTK's Punkt for every language other
// than English (answers recorded by tests/data/punkt/make_language_golden.py).
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "text/language.hpp"
#include "text/sentences.hpp"

namespace {

// Both forms of a language's identifier go through one parser, which ignores letter case and
// surrounding spaces: " FR " gives french just as "fr" would.
TEST(Language, CodesAndNamesInAnyCase) {
  struct Case {
    const char* given;
    text::Language want;
  };
  const Case cases[] = {
      {"en", text::Language::english},   {"english", text::Language::english},
      {"de", text::Language::german},    {"German", text::Language::german},
      {" FR ", text::Language::french},  {"es", text::Language::spanish},
      {"pt", text::Language::portuguese}, {"dutch", text::Language::dutch},
      {"el", text::Language::greek},     {"no", text::Language::norwegian},
      {"sl", text::Language::slovene},   {"turkish", text::Language::turkish},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(text::parse_language(c.given), c.want);
  }
}

// A name has to match in full. "deu" is not taken as a longer form of "de", nor "en-US" as "en",
// and the empty string is refused like any other unknown name.
TEST(Language, UnknownNamesListTheKnownOnes) {
  for (const char* bad : {"", "xx", "deu", "klingon", "en-US"}) {
    SCOPED_TRACE(bad);
    try {
      text::parse_language(bad);
      // Reached only when the call returns normally. Without it, a parser that accepted the bad
      // name would pass the test unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const host::ValueError& e) {
      const std::string msg = e.what();
      // A result of 0 from rfind with start position 0 means the message begins with this text, so
      // the rejected name must be quoted as given and English must head the list.
      EXPECT_EQ(msg.rfind("unknown language '" + std::string(bad) + "'; known languages: en (english), ", 0), 0u) << msg;
      EXPECT_NE(msg.find("de (german)"), std::string::npos) << msg;
      EXPECT_NE(msg.find("tr (turkish)"), std::string::npos) << msg;
    }
  }
}

// The expected tagger set has six codes: English and the five other languages whose taggers are
// tested in pos_language_test.cpp.
TEST(Language, EveryLanguageHasItsOwnCodeAndNameAndTheTaggingFiveHaveTaggers) {
  // The sets hold views rather than copies, so the strings behind the table's codes and names must
  // outlive them.
  std::set<std::string_view> codes, names, tagged;
  for (const text::LanguageInfo& l : text::languages()) {
    // Compares addresses, so the lookup must return the table's own entry and not a copy. Two rows
    // with the same enum value would fail too, since one lookup cannot yield both.
    EXPECT_EQ(&text::language_info(l.language), &l);
    codes.insert(l.code);
    names.insert(l.name);
    if (l.has_tagger()) tagged.insert(l.code);
  }
  // A set drops duplicates: if two of 17 rows shared a code, 16 would be left.
  EXPECT_EQ(codes.size(), 17u);
  EXPECT_EQ(names.size(), 17u);
  EXPECT_EQ(tagged, (std::set<std::string_view>{"de", "en", "es", "fr", "nl", "pt"}));
}

TEST(SentTokenizeLanguages, AgreesWithNltkWithEachLanguagesParameters) {
  for (const text::LanguageInfo& l : text::languages()) {
    if (l.language == text::Language::english) continue;  // sentences_test.cpp
    const std::string path = std::string(LLM_METRICS_SOURCE_DIR) + "/tests/data/punkt/languages/" +
                             std::string(l.name) + ".json";
    std::ifstream in(path, std::ios::binary);
    // Stops the whole test at the first unreadable file, before the parser is given a failed
    // stream.
    ASSERT_TRUE(in) << path;
    const auto doc = nlohmann::json::parse(in);
    ASSERT_EQ(doc["language"], l.name);
    // The minimum keeps a nearly empty answer file from passing just because the loop below has
    // little to compare.
    ASSERT_GE(doc["cases"].size(), l.has_tagger() ? 100u : 20u) << path;
    for (const auto& c : doc["cases"]) {
      const std::string text = c["text"];
      SCOPED_TRACE(std::string(l.name) + ": " + text);
      EXPECT_EQ(text::sent_tokenize(text, l.language), c["sentences"].get<std::vector<std::string>>());
    }
  }
}

// The parameters differ: a German abbreviation is not an English one, and the other way round.
TEST(SentTokenizeLanguages, EachLanguageSplitsWithItsOwnAbbreviations) {
  // "Nr." is an abbreviation under the German parameters, so its full stop does not end a
  // sentence.
  const std::string german = "Siehe Nr. 5 im Text. Er ging.";
  EXPECT_EQ(text::sent_tokenize(german, text::Language::german),
            (std::vector<std::string>{"Siehe Nr. 5 im Text.", "Er ging."}));
  // With no language given the English parameters apply, and the same text breaks after "Nr." into
  // three sentences instead of two.
  EXPECT_EQ(text::sent_tokenize(german),
            (std::vector<std::string>{"Siehe Nr.", "5 im Text.", "Er ging."}));
  // Checks that the default argument equals English. It does not fix where this text is split.
  const std::string english = "Dr. Smith came at 5 p.m. He left.";
  EXPECT_EQ(text::sent_tokenize(english), text::sent_tokenize(english, text::Language::english));
}

}  // namespace
