// The German, French, Spanish, Portuguese and Dutch pipelines: their rule tokenizers, the
// single-fact rule on their tags, and each tagger's accuracy on the held-out split of its
// treebank (tests/data/ud/<code>/heldout.conllu, written by tools/train_tagger).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "text/language.hpp"
#include "text/pos.hpp"

namespace {

using text::Language;

// Runs the full pipeline, tagger included, and keeps the token texts alone, so the tests below
// compare tokenization without depending on tags.
std::vector<std::string> words_of(Language language, const std::string& text) {
  std::vector<std::string> out;
  for (const text::Token& t : text::load_pipeline(language)->tag(text)) out.push_back(t.text);
  return out;
}

// A contraction becomes the syntactic words it stands for, as treebanks count them: "zum" gives
// "zu" and "dem". The pieces therefore need not be substrings of the input, and a token's text
// cannot be used to find its place there.
TEST(RuleTokenizer, CutsEachLanguagesCliticsAndExpandsContractions) {
  struct Case {
    Language language;
    std::string text;
    std::vector<std::string> words;
  };
  // Similar marks are treated differently by context and language. German "3." keeps its full stop
  // as an ordinal before a month, while "1990." at the end of a sentence loses it. German "Im"
  // passes its capital on to "In", but French "Au" gives a small "à". "Jusqu'à" is cut at the
  // apostrophe and "aujourd'hui" is not. French "1994/95" becomes three tokens, Dutch
  // "Amersfoort/Barneveld" stays one. Spanish "encontrándose" loses its accent once "se" is cut
  // off.
  const Case cases[] = {
      {Language::german, "Er ging zum Bahnhof.", {"Er", "ging", "zu", "dem", "Bahnhof", "."}},
      {Language::german, "Im Jahr 1990 am 3. Oktober.", {"In", "dem", "Jahr", "1990", "an", "dem", "3.", "Oktober", "."}},
      {Language::german, "Dr. Müller kam z.B. heute, sagte er: „Ja.“",
       {"Dr.", "Müller", "kam", "z.B.", "heute", ",", "sagte", "er", ":", "„", "Ja", ".", "“"}},
      {Language::german, "Es war 1990.", {"Es", "war", "1990", "."}},
      {Language::german, "Der US-Präsident sagte ``nein''.",
       {"Der", "US", "-", "Präsident", "sagte", "``", "nein", "''", "."}},
      {Language::french, "L'homme d'État parle du Nord aux enfants.",
       {"L'", "homme", "d'", "État", "parle", "de", "le", "Nord", "à", "les", "enfants", "."}},
      {Language::french, "« Jusqu'à quand ? » a-t-il demandé aujourd'hui.",
       {"«", "Jusqu'", "à", "quand", "?", "»", "a", "-t-il", "demandé", "aujourd'hui", "."}},
      {Language::french, "M. Dupont est au 3e rang.", {"M.", "Dupont", "est", "à", "le", "3e", "rang", "."}},
      {Language::french, "Au total, 80 000 euros -- ou 17% -- en 1994/95.",
       {"à", "le", "total", ",", "80 000", "euros", "--", "ou", "17", "%", "--", "en", "1994", "/", "95", "."}},
      {Language::spanish, "¿Vas al centro del pueblo?", {"¿", "Vas", "a", "el", "centro", "de", "el", "pueblo", "?"}},
      {Language::spanish, "Quiero darle el libro a Carlos, encontrándose la charla.",
       {"Quiero", "dar", "le", "el", "libro", "a", "Carlos", ",", "encontrando", "se", "la", "charla", "."}},
      {Language::spanish, "El Sr. García llegó.", {"El", "Sr.", "García", "llegó", "."}},
      {Language::portuguese, "Trata-se do caso da Sra. Silva no Porto.",
       {"Trata", "se", "de", "o", "caso", "de", "a", "Sra.", "Silva", "em", "o", "Porto", "."}},
      {Language::portuguese, "Vou à praia pelo caminho.", {"Vou", "a", "a", "praia", "por", "o", "caminho", "."}},
      {Language::dutch, "Hij werd 3e in de race van dhr. Jansen.",
       {"Hij", "werd", "3e", "in", "de", "race", "van", "dhr.", "Jansen", "."}},
      {Language::dutch, "‘Waar ben je?’ vroeg ze.", {"‘", "Waar", "ben", "je", "?", "’", "vroeg", "ze", "."}},
      {Language::dutch, ",,Ik kom,'' zei hij in Amersfoort/Barneveld.",
       {",,", "Ik", "kom", ",", "''", "zei", "hij", "in", "Amersfoort/Barneveld", "."}},
      {Language::dutch, "'s Morgens is 't koud, 'zei' hij.",
       {"'s", "Morgens", "is", "'t", "koud", ",", "'", "zei", "'", "hij", "."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(words_of(c.language, c.text), c.words);
  }
}

// The byte 0xff cannot occur in UTF-8. The text is refused as a whole, not tagged with the bad
// byte skipped or replaced.
TEST(RuleTokenizer, MalformedUtf8IsAValueError) {
  EXPECT_THROW(text::load_pipeline(Language::german)->tag("ok \xff bad"), host::ValueError);
}

// The rule allows proper nouns and prepositions, so a bare "in Berlin" passes and a sentence
// around it fails. "zum Bahnhof" fails as well: it is cut into "zu", "dem" and "Bahnhof", which
// brings in an article and a common noun.
TEST(SingleFact, HoldsForAPlaceAfterAPrepositionInEveryTaggedLanguage) {
  struct Case {
    Language language;
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {Language::german, "in Berlin", true},      {Language::german, "zum Bahnhof", false},
      {Language::german, "Er wohnt in Berlin.", false},
      {Language::french, "à Paris", true},        {Language::french, "Il habite à Paris.", false},
      {Language::spanish, "en Madrid", true},     {Language::spanish, "Vive en Madrid.", false},
      {Language::portuguese, "em Lisboa", true},  {Language::portuguese, "Mora em Lisboa.", false},
      {Language::dutch, "in Amsterdam", true},    {Language::dutch, "Hij woont in Amsterdam.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text::is_single_fact(text::load_pipeline(c.language)->tag(c.text)), c.want);
  }
}

// A language without a tagger is a ValueError whose text names the languages that have one. The
// full message is compared, so the list here must change whenever a tagger is added.
TEST(Pipelines, LanguagesWithoutATaggerSaySoAndNameTheOnesWithOne) {
  try {
    text::load_pipeline(Language::italian);
    ADD_FAILURE() << "no error";
  } catch (const host::ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "no part-of-speech tagger for italian (it), which has sentence splitting only; "
                 "languages with a tagger: de, en, es, fr, nl, pt");
  }
  // Asking by language and asking by model name must give equal handles, so both routes share one
  // loaded pipeline.
  EXPECT_EQ(text::load_pipeline(Language::english), text::load_pipeline("en_core_web_sm"));
  EXPECT_EQ(text::load_pipeline(Language::german), text::load_pipeline("de_core_news_sm"));
  // Asking by an unknown model name raises ImportError, whereas asking by a language without a
  // tagger raises ValueError.
  EXPECT_THROW(text::load_pipeline("it_core_news_sm"), host::ImportError);
}

// The two vectors run in parallel: upos[i] is the treebank's tag for words[i].
struct Sentence {
  std::string text;  // the `# text =` line
  std::vector<std::string> words, upos;
};

// Reads CoNLL-U, where a blank line ends a sentence and each word line has ten tab-separated
// columns. The sentence being filled is always out.back().
std::vector<Sentence> read_conllu(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // ASSERT macros need a void function, so a missing file is recorded here and reading goes on to
  // return an empty list. The callers fail on that list as well.
  EXPECT_TRUE(in) << path;
  // Starts with one empty sentence, so out.back() is valid from the first line on.
  std::vector<Sentence> out(1);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) {
      // Opens a new sentence only once the current one has words, so several blank lines in a row
      // do not add empty sentences.
      if (!out.back().words.empty()) out.emplace_back();
      continue;
    }
    // 9 is the length of "# text = ". The line then falls through to the next test, which skips it
    // as a comment.
    if (line.rfind("# text = ", 0) == 0) out.back().text = line.substr(9);
    if (line[0] == '#') continue;
    std::vector<std::string> cols;
    size_t p = 0;
    // Cuts at each tab and keeps empty columns. The piece after the last tab is left for the push
    // below: "a\tb" gives "a" in the loop and "b" after it.
    for (size_t t; (t = line.find('\t', p)) != std::string::npos; p = t + 1) cols.push_back(line.substr(p, t - p));
    cols.push_back(line.substr(p));
    // Ids with anything but digits are skipped: a range such as "3-4" is the written form of words
    // that follow on their own lines, and "4.1" is an empty node. What remains is the list of
    // syntactic words.
    if (cols.size() != 10 || cols[0].find_first_not_of("0123456789") != std::string::npos) continue;
    // Columns 2 and 4 of the format are the word form and its UPOS tag.
    out.back().words.push_back(cols[1]);
    out.back().upos.push_back(cols[3]);
  }
  // A file that ends with a blank line leaves an unused sentence at the end. Without that blank
  // line the last sentence has words and stays.
  if (out.back().words.empty()) out.pop_back();
  return out;
}

// Gold tokenization, the held-out sentences never seen in training. The floors sit a little
// under the measured figures (README of data/tagger), so that a retrained model that loses
// accuracy fails here.
TEST(Tagger, UposAccuracyOnEachHeldOutSplit) {
  const std::map<Language, double> floor = {
      {Language::german, 0.91}, {Language::french, 0.94}, {Language::spanish, 0.93},
      {Language::portuguese, 0.94}, {Language::dutch, 0.92}};
  for (const auto& [language, min_accuracy] : floor) {
    const text::LanguageInfo& info = text::language_info(language);
    SCOPED_TRACE(std::string(info.name));
    const auto sentences = read_conllu(std::string(LLM_METRICS_TEST_DATA_DIR) + "/ud/" +
                                       std::string(info.code) + "/heldout.conllu");
    // Catches a missing or cut-down file before the tagger runs, and also keeps the division at
    // the end from being 0/0.
    ASSERT_GT(sentences.size(), 100u);
    const auto nlp = text::load_pipeline(language);
    size_t n = 0, ok = 0;
    for (const Sentence& s : sentences) {
      // The views point into s.words, which must stay unchanged while they are in use.
      const std::vector<std::string_view> words(s.words.begin(), s.words.end());
      // Takes the words as given and bypasses the rule tokenizer, so tokenization differences
      // cannot lower the tagging score.
      const std::vector<text::Token> tokens = nlp->tag_words(words);
      // Must hold before the loop indexes both lists with the same i.
      ASSERT_EQ(tokens.size(), words.size());
      for (size_t i = 0; i < words.size(); ++i) {
        EXPECT_EQ(tokens[i].text, s.words[i]);
        // A match adds 1 and a miss 0. Accuracy is taken over all words of the split, so long
        // sentences weigh more than short ones.
        ok += tokens[i].pos_ == s.upos[i];
        ++n;
      }
    }
    EXPECT_GE(static_cast<double>(ok) / static_cast<double>(n), min_accuracy) << ok << "/" << n;
  }
}

// The rule tokenizers against the treebanks' own tokenization: the share of held-out
// sentences whose text gives exactly the treebank's syntactic words (measured: de 98.1%,
// fr 93.2%, es 97.1%, pt 96.6%, nl 99.3%; French loses most on "des", which the treebank
// writes as "de les" twice as often as as the article "des").
TEST(RuleTokenizer, GivesTheTreebanksWordsForMostHeldOutSentences) {
  const std::map<Language, double> floor = {
      {Language::german, 0.96}, {Language::french, 0.91}, {Language::spanish, 0.95},
      {Language::portuguese, 0.94}, {Language::dutch, 0.97}};
  for (const auto& [language, min_share] : floor) {
    const text::LanguageInfo& info = text::language_info(language);
    SCOPED_TRACE(std::string(info.name));
    const auto sentences = read_conllu(std::string(LLM_METRICS_TEST_DATA_DIR) + "/ud/" +
                                       std::string(info.code) + "/heldout.conllu");
    size_t exact = 0;
    // One wrong word loses the whole sentence. With 1,000 sentences, the German floor of 0.96
    // allows 40 that differ anywhere.
    for (const Sentence& s : sentences) exact += words_of(language, s.text) == s.words;
    // An empty list would make the share 0/0, which is NaN; that compares false with any floor and
    // so fails.
    EXPECT_GE(static_cast<double>(exact) / static_cast<double>(sentences.size()), min_share)
        << exact << "/" << sentences.size();
  }
}

}  // namespace
