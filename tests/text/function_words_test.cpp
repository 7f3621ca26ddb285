// Function words: whether a sentence says anything, and which language a text is written in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/function_words.hpp"
#include "text/language.hpp"

namespace {

using text::Language;

// One word outside the language's list of function words is enough for true. False comes about in
// two ways: the sentence has no word at all, as with "" or "...", or each word it has is on the
// list, as with "It was.".
TEST(FunctionWords, ASentenceWithoutAContentWordMakesNoClaim) {
  struct Case {
    Language language;
    const char* sentence;
    bool content;
  };
  // The language decides the result along with the sentence: "Er hat es." is false because German
  // has a list that holds all three words, while "Se on." is true because Finnish has none.
  const Case cases[] = {
      {Language::english, "...", false},
      {Language::english, "?", false},
      {Language::english, "The.", false},
      {Language::english, "It was.", false},
      {Language::english, "", false},
      {Language::english, "\u2014 !", false},
      {Language::english, "Paris.", true},
      {Language::english, "No.", true},        // a denial
      {Language::english, "Never.", true},
      {Language::english, "1889.", true},      // a number
      {Language::english, "He said so.", true},  // "said" reports a claim
      {Language::english, "Yes.", true},       // an answer, with its question
      {Language::french, "Il l'a.", false},
      {Language::french, "Il l\u2019a.", false},  // the typographic apostrophe too
      {Language::french, "Le chat.", true},
      {Language::german, "Er hat es.", false},
      {Language::german, "Das Haus.", true},
      // No list for Finnish: every word is a content word, punctuation is not.
      {Language::finnish, "Se on.", true},
      {Language::finnish, "...", false},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ lets the loop go on after a failure and would print only two bools, so the trace
    // tells which sentence failed.
    SCOPED_TRACE(c.sentence);
    EXPECT_EQ(text::has_content_word(c.sentence, c.language), c.content);
  }
}

TEST(FunctionWords, WordsAreLetterAndDigitRunsWithElisionsKept) {
  // An apostrophe ends a word and stays on it, so "L'État" gives "l'" and "état". A hyphen
  // separates and is dropped: "Über-Ich" gives "über" and "ich". Lowercasing reaches accented
  // letters too, and the words keep the order of the text.
  EXPECT_EQ(text::words_of("L'État, c'est 3 fois: Über-Ich!"),
            (std::vector<std::string>{"l'", "état", "c'", "est", "3", "fois", "über", "ich"}));
}

TEST(FunctionWords, TheLanguageOfATextFromItsFunctionWords) {
  struct Case {
    const char* text;
    Language language;
  };
  // Close languages share words, so a single match can't settle the guess: the French and Spanish
  // rows both have "la", "en" and "de", the English and Dutch ones "in" and "is".
  const Case cases[] = {
      {"The tower was built in 1889 for the world fair, and it is the most visited monument of "
       "the city.", Language::english},
      {"La tour a été construite en 1889 pour l'exposition universelle, et c'est le monument le "
       "plus visité de la ville.", Language::french},
      {"Der Turm wurde 1889 für die Weltausstellung gebaut, und er ist das meistbesuchte Denkmal "
       "der Stadt.", Language::german},
      {"La torre fue construida en 1889 para la exposición universal, y es el monumento más "
       "visitado de la ciudad.", Language::spanish},
      {"A torre foi construída em 1889 para a exposição universal, e é o monumento mais visitado "
       "da cidade.", Language::portuguese},
      {"De toren werd in 1889 gebouwd voor de wereldtentoonstelling, en het is het meest "
       "bezochte monument van de stad.", Language::dutch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto guess = text::guess_language({c.text});
    // An assertion that ends the test, since the next check dereferences the guess and must not do
    // so when it is empty.
    ASSERT_TRUE(guess.has_value());
    EXPECT_EQ(guess->language, c.language);
  }
  // Too few words, or words of no known language: no guess.
  EXPECT_FALSE(text::guess_language({"Paris, France."}).has_value());
  // Split as words_of does, this is 14 words ("id", "4411", "zx", "9" and so on) against two in
  // the text before, so it covers a longer text in which no language is recognised.
  EXPECT_FALSE(text::guess_language({"ID-4411 ZX-9 QR-77 KLM-3 ABC DEF GHI JKL MNO PQR"}).has_value());
}

}  // namespace
