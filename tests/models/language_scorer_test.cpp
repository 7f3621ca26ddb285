// The builtin scorer in other languages than English: that language's Snowball stems, stop
// words and negation words (text layer), chosen per run through ModelSettings::language.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "error_of.hpp"
#include "host/errors.hpp"
#include "host/value.hpp"
#include "models/builtin_scorer.hpp"
#include "models/model_cache.hpp"
#include "models/scoring.hpp"
#include "text/language.hpp"

namespace {

using test_support::error_of;
using text::Language;

// Inflected forms of the premise's words: the language's stemmer finds them, the English
// rules do not ("Häuser"/"Haus", "kauften"/"kaufte", "maisons"/"maison").
struct InflectedCase {
  Language language;
  const char* premise;
  const char* hypothesis;
};

const InflectedCase kInflected[] = {
    {Language::german, "Die Kinder kauften große Häuser in der Stadt.",
     "Das Kind kaufte ein großes Haus."},
    {Language::german, "Die Regierung erhöhte die Steuern deutlich.",
     "Die Regierungen erhöhten die Steuer."},
    {Language::french, "Les enfants achetaient des maisons anciennes.",
     "L'enfant achète une maison ancienne."},
    {Language::spanish, "Los niños compraron casas grandes.", "El niño compró una casa grande."},
    {Language::portuguese, "As crianças compraram casas grandes.",
     "A criança comprou uma casa grande."},
    {Language::dutch, "De studenten kochten nieuwe boeken.", "Een student kocht een nieuw boek."},
};

TEST(BuiltinScorerLanguage, InflectedFormsMatchWithTheLanguagesStems) {
  const models::LexicalAlignmentScorer english;
  for (const InflectedCase& c : kInflected) {
    SCOPED_TRACE(c.hypothesis);
    const models::LexicalAlignmentScorer scorer(c.language);
    const double own = scorer.score_texts(c.premise, c.hypothesis);
    const double by_english_rules = english.score_texts(c.premise, c.hypothesis);
    EXPECT_GT(own, 0.6);
    EXPECT_GT(own, by_english_rules + 0.3);
    // An unrelated claim stays low.
    EXPECT_LT(scorer.score_texts(c.premise, "Der Vulkan Ätna brach 2021 aus."), 0.1);
  }
}

// Negation words of the language's list: a negated hypothesis scores lower than the same
// claim without it; French elision ("n'") is read with its apostrophe.
struct NegationCase {
  Language language;
  const char* premise;
  const char* affirmed;
  const char* negated;
};

const NegationCase kNegations[] = {
    {Language::german, "Der Minister unterschrieb den Vertrag.", "Der Minister unterschrieb den Vertrag.",
     "Der Minister unterschrieb den Vertrag nicht."},
    {Language::french, "Le ministre a signé le traité.", "Le ministre a signé le traité.",
     "Le ministre n'a pas signé le traité."},
    {Language::french, "Le ministre a signé le traité.", "Le ministre a signé le traité.",
     "Le ministre n’a jamais signé le traité."},
    {Language::spanish, "El ministro firmó el tratado.", "El ministro firmó el tratado.",
     "El ministro no firmó el tratado."},
};

TEST(BuiltinScorerLanguage, NegationWordsOfTheLanguage) {
  for (const NegationCase& c : kNegations) {
    SCOPED_TRACE(c.negated);
    const models::LexicalAlignmentScorer scorer(c.language);
    const double affirmed = scorer.score_texts(c.premise, c.affirmed);
    const double negated = scorer.score_texts(c.premise, c.negated);
    EXPECT_GT(affirmed, 0.9);
    EXPECT_LT(negated, 0.75 * affirmed);
  }
}

// Every German noun is capitalised: a noun the premise lacks costs what a missing word costs,
// not what a missing name does.
TEST(BuiltinScorerLanguage, GermanCapitalsAreNotNames) {
  const models::LexicalAlignmentScorer german(Language::german);
  const models::LexicalAlignmentScorer dutch(Language::dutch);
  const double noun = german.score_texts("Der Mann kaufte gestern ein Auto.", "Der Mann kaufte gestern ein Fahrrad.");
  const double lower = german.score_texts("Der Mann kaufte gestern ein Auto.", "Der Mann kaufte gestern ein fahrrad.");
  EXPECT_DOUBLE_EQ(noun, lower);
}

TEST(BuiltinScorerLanguage, TheRunsLanguageReachesTheScorerAndItsName) {
  // builtin is builtin-v1, in the run's language.
  EXPECT_EQ(models::shared_backend({.language = Language::german})->name(),
            "builtin lexical alignment, german");
  EXPECT_EQ(models::make_backend({.nli_model = "builtin-v1", .language = Language::french})->name(),
            "builtin lexical alignment, french");
  EXPECT_EQ(models::shared_backend({})->name(), "builtin lexical alignment");
  EXPECT_EQ(models::shared_backend({.nli_model = "builtin-v1"})->name(),
            "builtin lexical alignment");
  EXPECT_EQ(models::shared_backend({.nli_model = "builtin-v2"})->name(),
            models::AlignmentScorer::shipped()->name());
  EXPECT_EQ(models::LexicalAlignmentScorer(Language::english).name(), "builtin lexical alignment");
}

TEST(BuiltinScorerLanguage, BuiltinIsV1InEveryLanguage) {
  const struct {
    std::string choice;
    Language language;
    std::string resolved;
  } cases[] = {
      {"builtin", Language::english, "builtin-v1"},
      {"", Language::english, "builtin-v1"},
      {"builtin", Language::german, "builtin-v1"},
      {"", Language::french, "builtin-v1"},
      {"builtin-v1", Language::english, "builtin-v1"},
      {"builtin-v2", Language::english, "builtin-v2"},
      {"builtin-v2", Language::german, "builtin-v2"},  // refused when loaded
      {"table:s.jsonl", Language::german, "table:s.jsonl"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(models::resolved_nli_model({.nli_model = c.choice, .language = c.language}),
              c.resolved)
        << c.choice;
}

// The default builtin is whichever builtin scorer is ahead on the mean of the held-out figures
// make eval pins (FRANK's and WiCE's ROC-AUC and WiCE's evidence-sentence share, from
// train_alignment cross-validate): a change that moves the lead must move the default too.
TEST(BuiltinScorerLanguage, TheDefaultIsTheScorerAheadOnThePinnedHeldOutMean) {
  std::ifstream in(std::string(LLM_METRICS_SOURCE_DIR) + "/bench/expected/alignment_cross_validation.json");
  ASSERT_TRUE(in);
  std::stringstream text;
  text << in.rdbuf();
  const host::Value figures = host::Value::parse(text.str()).at("figures");
  const double v1 = figures.at("mean_held_out.v1").as_double();
  const double v2 = figures.at("mean_held_out.v2").as_double();
  EXPECT_NE(v1, v2);
  EXPECT_EQ(models::resolved_nli_model({}), v2 > v1 ? "builtin-v2" : "builtin-v1")
      << "held-out mean: builtin-v1 " << v1 << ", builtin-v2 " << v2;
}

TEST(BuiltinScorerLanguage, LanguagesWithoutTheWordListsAreRefused) {
  EXPECT_EQ(error_of<host::ValueError>([] { models::LexicalAlignmentScorer(Language::italian); }),
            "the builtin scorer has stop words, negation words and a stemmer for de, en, es, fr, "
            "nl, pt; none for italian (it): score it with a multilingual NLI model (--nli-model, "
            "nli_model= in Python)");
  EXPECT_THROW(models::make_backend({.language = Language::czech}), host::ValueError);
  // builtin-v2 is English only.
  EXPECT_EQ(error_of<host::ValueError>(
                [] { models::make_backend({.nli_model = "builtin-v2", .language = Language::german}); }),
            "builtin-v2 scores English only (its lexicon is the English WordNet), not german (de): "
            "use builtin (builtin-v1) or a multilingual NLI model");
}

}  // namespace
