// The rule tokenizer of the "en_core_web_sm" pipeline.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/errors.hpp"
#include "tokenizer.hpp"

namespace {

// Cuts English text into tokens and compares them with lists written out by hand. The tokenizer
// returns begin and end byte offsets, so this helper slices the original text to get strings that
// can be compared. The white-space test slices for itself because it also checks the flag on each
// token, and the last test feeds broken UTF-8 and expects an error.
std::vector<std::string> tokens(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& t : text::detail::tokenize_english(text)) {
    out.emplace_back(text.substr(t.begin, t.end - t.begin));
  }
  return out;
}

TEST(Tokenizer, SplitsLikeSpacyEnglish) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"Paris.", {"Paris", "."}},
      {"Obama's", {"Obama", "'s"}},
      {"Obama\u2019s", {"Obama", "\u2019s"}},
      {"Jean-Paul", {"Jean", "-", "Paul"}},
      {"Dr. Who", {"Dr.", "Who"}},
      {"The U.S. economy", {"The", "U.S.", "economy"}},
      {"e.g. this", {"e.g.", "this"}},
      {"at 5 p.m.", {"at", "5", "p.m."}},
      {"J. Smith", {"J.", "Smith"}},
      {"NATO.", {"NATO", "."}},
      {"don't", {"do", "n't"}},
      {"can't", {"ca", "n't"}},
      {"I'm", {"I", "'m"}},
      {"cannot", {"can", "not"}},
      {"dont", {"do", "nt"}},
      {"Really?!!! Yes!!!", {"Really", "?", "!!!", "Yes", "!!!"}},
      {"(Hello)", {"(", "Hello", ")"}},
      {"\"Hi,\" he said.", {"\"", "Hi", ",", "\"", "he", "said", "."}},
      {"$5.50", {"$", "5.50"}},
      {"50%", {"50", "%"}},
      {"1-2", {"1", "-", "2"}},
      {"and/or", {"and", "/", "or"}},
      {"wait...", {"wait", "..."}},
      {"5km", {"5", "km"}},
      {"visit www.example.com.", {"visit", "www.example.com", "."}},
      {"mail a@b.org", {"mail", "a@b.org"}},
      {"Caf\u00e9 cr\u00e8me.", {"Caf\u00e9", "cr\u00e8me", "."}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tokens(c.text), c.want);
  }
}

TEST(Tokenizer, ExtraWhiteSpaceIsATokenOfItsOwn) {
  const std::string text = " a  b\nc ";
  std::vector<std::pair<std::string, bool>> got;
  // The flag is true for tokens made of white space. Of the two spaces after "a" one only
  // separates and the other becomes a token, while the single space at the end yields none.
  for (const auto& t : text::detail::tokenize_english(text)) {
    got.emplace_back(text.substr(t.begin, t.end - t.begin), t.space);
  }
  const std::vector<std::pair<std::string, bool>> want = {
      {" ", true}, {"a", false}, {" ", true}, {"b", false}, {"\n", true}, {"c", false}};
  EXPECT_EQ(got, want);
}

TEST(Tokenizer, MalformedUtf8NamesTheOffset) {
  try {
    // The byte e2 opens a three-byte sequence, but 28 cannot continue it. "abc " fills bytes 0 to
    // 3, so the error has to name offset 4, where the sequence starts.
    text::detail::tokenize_english("abc \xe2\x28\xa1");
    ADD_FAILURE() << "no error";
  } catch (const host::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("byte offset 4"), std::string::npos) << e.what();
  }
}

}  // namespace
