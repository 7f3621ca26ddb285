// The builtin scorer's per-language pieces: Snowball stemmers and the treebank-derived stop
// and negation words.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "host/errors.hpp"
#include "text/language.hpp"
#include "text/scorer_words.hpp"
#include "text/stemmer.hpp"

namespace {

using text::Language;

TEST(Stemmer, SnowballStemsOfEachLanguage) {
  // Expected stems from the Snowball algorithms' published vocabularies.
  struct Case {
    Language language;
    const char* word;
    const char* stem;
  };
  const Case cases[] = {
      {Language::english, "running", "run"},       {Language::german, "häuser", "haus"},
      {Language::german, "aufeinanderfolgenden", "aufeinanderfolg"},
      {Language::french, "continuellement", "continuel"},
      {Language::spanish, "continuaron", "continu"},
      {Language::portuguese, "continuaram", "continu"},
      {Language::dutch, "lichamelijke", "licham"},
      {Language::italian, "abbandonata", "abbandon"},
      {Language::swedish, "klokheten", "klok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    text::Stemmer s(c.language);
    // The reusable object and the free function must give the same stem.
    EXPECT_EQ(s.stem(c.word), c.stem);
    EXPECT_EQ(text::stem(c.word, c.language), c.stem);
  }
}

// Text that is not valid UTF-8 comes back byte for byte, with no error. This differs from the
// pipelines and the sentence splitter, which throw a ValueError for such input.
TEST(Stemmer, EdgeInputsComeBackWhole) {
  text::Stemmer de(Language::german);
  EXPECT_EQ(de.stem(""), "");
  EXPECT_EQ(de.stem("bad \xff utf8"), "bad \xff utf8");
}

// The constructor itself throws, so no Stemmer exists for an unsupported language. The message
// lists 13 of the 17 languages, English first and the rest ordered by English name, not by code.
TEST(Stemmer, LanguagesWithoutOneAreNamed) {
  try {
    text::Stemmer s(Language::czech);
    ADD_FAILURE() << "no error";
  } catch (const host::ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "no Snowball stemmer for czech (cs); languages with one: en, da, nl, fi, fr, de, "
                 "el, it, no, pt, es, sv, tr");
  }
}

TEST(Stemmer, OnePerThread) {
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  for (size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      // Neighbouring threads work in different languages, so stemmer state shared between them
      // would show up as a wrong stem. Every thread overwrites its own slot, and the last of its
      // 1,000 results is what gets compared.
      for (int i = 0; i < 1000; ++i) got[t] = text::stem(t % 2 ? "häuser" : "continuaron", t % 2 ? Language::german : Language::spanish);
    });
  }
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < got.size(); ++t) EXPECT_EQ(got[t], t % 2 ? "haus" : "continu");
}

TEST(ScorerWords, FunctionWordsAndNegationsOfEachLanguage) {
  struct Case {
    Language language;
    std::vector<std::string> stop, negation, neither;
  };
  // Contractions such as "zum", "du" and "del" are stop words in their written form, although the
  // rule tokenizers cut them in two. French "qu'" is listed with its apostrophe, the form in which
  // a clitic is cut off.
  const Case cases[] = {
      {Language::german, {"der", "die", "und", "zum", "ist", "sich"}, {"nicht", "kein"}, {"haus", "berlin", "gut"}},
      {Language::french, {"le", "les", "du", "et", "est", "qu'"}, {"pas", "ne"}, {"maison", "paris"}},
      {Language::spanish, {"el", "del", "y", "que", "es"}, {"no", "nunca"}, {"casa", "madrid"}},
      {Language::portuguese, {"o", "do", "e", "que", "é"}, {"não"}, {"casa", "lisboa"}},
      {Language::dutch, {"de", "het", "en", "van", "is"}, {"niet", "geen"}, {"huis", "amsterdam"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(text::language_info(c.language).name));
    const text::ScorerWords& w = text::scorer_words(c.language);
    for (const std::string& s : c.stop) EXPECT_EQ(w.stop_words.count(s), 1u) << s;
    for (const std::string& n : c.negation) {
      EXPECT_EQ(w.negations.count(n), 1u) << n;
      // The two sets must stay apart for these words: a negation that was also a stop word could
      // be dropped along with the function words.
      EXPECT_EQ(w.stop_words.count(n), 0u) << n;
    }
    // Each count is 0 or 1, so the sum is 0 only when the word is in neither set.
    for (const std::string& x : c.neither) EXPECT_EQ(w.stop_words.count(x) + w.negations.count(x), 0u) << x;
  }
  // English is refused here although it has a tagger and a stemmer, and Italian although it has a
  // stemmer. A caller must not assume that support for one piece brings the others.
  EXPECT_THROW(text::scorer_words(Language::english), host::ValueError);
  EXPECT_THROW(text::scorer_words(Language::italian), host::ValueError);
}

}  // namespace
