// The white-space regular expression of record scoring and Unicode stripping.
#include <gtest/gtest.h>

#include <string>

#include "host/errors.hpp"
#include "text/unicode_regex.hpp"

namespace {

// Exercises the regular expression wrapper and the Unicode strip and lower functions on UTF-8
// strings, mostly through tables of input and expected output. Patterns are compiled once and then
// applied by replace_all or search. Bad patterns and malformed bytes must both surface as
// host::ValueError.
TEST(Regex, NewlineOrWhiteSpaceRunBecomesOneSpace) {
  const text::Regex ws("\\n|\\s+");
  struct Case {
    std::string in, want;
  };
  // In "a \nb" the match starts at the space, where only \s+ fits, and that run swallows the
  // newline too, leaving one space. The literal with \x0b is split in two because a following f
  // would be read as another hex digit.
  const Case cases[] = {
      {"a\u00a0b\nc", "a b c"},
      {"a \t b", "a b"},
      // The first alternative wins where it matches: each newline is its own match.
      {"a\n\nb", "a  b"},
      {"a\n b", "a  b"},
      {"a \nb", "a b"},
      // White space in the full Unicode sense, as Python's str.isspace() has it.
      {"a\u2028b\u3000c\u2009d\u0085e\x0b" "f\x1cg", "a b c d e f g"},
      // Not white space: zero-width space, byte-order mark.
      {"a\u200bb\ufeffc", "a\u200bb\ufeffc"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ws.replace_all(c.in, " "), c.want);
  }
}

TEST(Regex, ReplacementIsLiteral) {
  const text::Regex ws("\\s+");
  // Dollar and backslash sequences in the replacement must come out as typed, not as a group
  // reference or a newline.
  EXPECT_EQ(ws.replace_all("a b", "$1\\n"), "a$1\\nb");
}

TEST(Regex, WhiteSpaceInsideSetsAndNegated) {
  // The comma and the no-break space form one run of the set, so a single underscore replaces
  // both.
  EXPECT_EQ(text::Regex("[\\s,]+").replace_all("a,\u00a0b", "_"), "a_b");
  EXPECT_EQ(text::Regex("\\S+").replace_all("ab\u2003cd", "x"), "x\u2003x");
}

TEST(Regex, Search) {
  const text::Regex ws("\\n|\\s+");
  EXPECT_TRUE(ws.search("no\u00a0break"));
  EXPECT_FALSE(ws.search("none"));
}

TEST(Regex, BadPatternNamesIt) {
  try {
    text::Regex bad("(unclosed");
    ADD_FAILURE() << "no error";
  } catch (const host::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("'(unclosed'"), std::string::npos) << e.what();
  }
}

TEST(Regex, MalformedUtf8IsRefused) {
  const text::Regex ws("\\s+");
  // c3 announces a two-byte character, but the text ends there.
  EXPECT_THROW(ws.replace_all("a \xc3", " "), host::ValueError);
  EXPECT_THROW(ws.search("\xfe"), host::ValueError);
}

TEST(Strip, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, want;
  };
  // The NUL case passes its length of 3, since building from the bare literal would stop at the
  // first NUL and give an empty string.
  const Case cases[] = {
      {" \u00a0\u2003x y\u3000\n", "x y"},
      {"\u2028\u2029\x1f", ""},
      {"", ""},
      {"\u200bx\u200b", "\u200bx\u200b"},
      {"inner\u00a0kept", "inner\u00a0kept"},
      {std::string("\0x\0", 3), std::string("\0x\0", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text::strip(c.in), c.want);
  }
  EXPECT_THROW(text::strip("x\x80"), host::ValueError);
}

TEST(Lower, FullUnicodeCaseMapping) {
  EXPECT_EQ(text::lower("État DU Nord"), "état du nord");
  EXPECT_EQ(text::lower("ÜBER Straße"), "über straße");
  EXPECT_EQ(text::lower("ΣΊΣΥΦΟΣ"), "σίσυφος");  // final sigma, as str.lower()
  EXPECT_EQ(text::lower(""), "");
  EXPECT_THROW(text::lower("bad \xff"), host::ValueError);
}

}  // namespace
