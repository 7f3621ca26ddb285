// The builtin lexical-alignment scorer v2 on the shipped lexicon and weights: pairs a lexical
// scorer must get right, the table's and the weights' load-time checks.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "error_of.hpp"
#include "host/errors.hpp"
#include "host/paths.hpp"
#include "models/builtin_scorer.hpp"
#include "models/lexical_alignment.hpp"
#include "models/scoring.hpp"

namespace {

using test_support::error_of;

// One premise and hypothesis pair, with the side of 0.5 its score must fall on.
struct Case {
  const char* what;
  const char* premise;
  const char* hypothesis;
  bool supported;
};

// Support runs one way: a poodle is a dog, so the hypernym pair holds, while its reverse claims
// more than the premise says. The role swap uses the same words on both sides, so counting shared
// words cannot tell it from a copy. The later groups guard the other side, where a stricter scorer
// would reject sentences that are in fact supported. The label of each row also becomes its test
// name.
const Case kCases[] = {
    {"copy", "The committee approved the new budget on Tuesday.",
     "The committee approved the new budget on Tuesday.", true},
    {"synonyms and base forms", "The children were purchasing large cars.",
     "The kids bought big cars.", true},
    {"hypernym", "A poodle barked at the mailman.", "A dog barked at the mailman.", true},
    {"hyponym", "A dog barked at the mailman.", "A poodle barked at the mailman.", false},
    {"number words", "Two men were arrested after the fight.",
     "2 men were arrested after the fight.", true},
    {"times", "The meeting starts at 5 p.m. in the hall.", "The meeting starts at 17:00 in the hall.", true},
    {"partial name", "John Smith won the race in Boston.", "Smith won the race in Boston.", true},
    {"plural name", "She swam for Team GB at the 2016 Olympic Games.",
     "She swam for Team GB at the 2016 Olympics.", true},
    {"entity swap", "John Smith won the race in Boston.", "John Smith won the race in Chicago.", false},
    {"negation", "The company reported a profit this year.",
     "The company did not report a profit this year.", false},
    {"antonym", "The water in the lake was cold.", "The water in the lake was hot.", false},
    {"role swap", "The dog bit the man.", "The man bit the dog.", false},
    {"wrong number", "Two men were arrested after the fight.",
     "Five men were arrested after the fight.", false},
    {"wrong date", "The treaty was signed on 3 March 1998.", "The treaty was signed on 3 June 1998.", false},
    {"added content", "The mayor opened the new bridge.",
     "The mayor opened the new bridge and announced a tax on all residents.", false},
    {"denial", "The government announced new taxes on fuel.",
     "The government denied new taxes on fuel.", false},
    // Supported sentences that a scorer too strict about every word would fail: one verb
    // said otherwise, the words reordered or in the passive, a loose paraphrase.
    {"one word paraphrased", "Bees produce honey and beeswax.", "Bees make honey and beeswax.", true},
    {"reordered", "Paris is the capital and largest city of France.",
     "The capital of France is Paris.", true},
    {"passive", "The police arrested the suspect on Monday.",
     "The suspect was arrested by police on Monday.", true},
    {"loose paraphrase",
     "A newborn baby has about 300 bones, but many of them fuse together as the child grows, "
     "leaving an adult with 206.",
     "Newborns have more bones, which later fuse.", true},
    {"comparison paraphrased",
     "Water boils at a lower temperature at high altitude because the air pressure is lower.",
     "At higher altitude it boils at a lower temperature.", true},
    // Negation and text forms that must not read as a change.
    {"negation elsewhere in the window",
     "The council did not meet in May. It approved the plan in June.",
     "The council approved the plan in June.", true},
    {"negated on both sides", "The storm killed at least 12 people and left thousands without power.",
     "The storm left thousands of people without electricity.", true},
    {"typographic apostrophe and currency", "O\u2019Neill paid \u00a32,100 for the car.",
     "O'Neill paid 2100 for the car.", true},
    {"letters beyond ASCII", "Makrus \u00c5sberg told the Post.", "makrus \u00e5sberg told the post.", true},
    {"unknown-word marker", "Alexander Soumbadze has been charged with eight counts.",
     "Alexander UNK has been charged with eight counts.", true},
};

class Alignment : public ::testing::TestWithParam<Case> {};

TEST_P(Alignment, ScoresOnTheRightSideOfOneHalf) {
  const Case& c = GetParam();
  const double s = models::AlignmentScorer::shipped()->score_texts(c.premise, c.hypothesis);
  // Both comparisons are strict, so a score of exactly 0.5 fails for either kind of pair.
  if (c.supported) EXPECT_GT(s, 0.5) << c.what << ": " << c.premise << " | " << c.hypothesis;
  else EXPECT_LT(s, 0.5) << c.what << ": " << c.premise << " | " << c.hypothesis;
}

// Turns the label into a valid test name: "one word paraphrased" becomes one_word_paraphrased.
// Names must be unique within the suite, so two labels may not differ in punctuation alone.
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string name;
  for (const char* p = info.param.what; *p; ++p)
    name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Pairs, Alignment, ::testing::ValuesIn(kCases), case_name);

TEST(Alignment, ParaphrasesWithSynonymsAndBaseFormsScoreHigh) {
  const auto scorer = models::AlignmentScorer::shipped();
  // This pair is in the table too, but here it must reach 0.7, not just pass one half.
  EXPECT_GE(scorer->score_texts("The children were purchasing large cars.", "The kids bought big cars."), 0.7);
  EXPECT_GE(scorer->score_texts("Geese were flying over the houses.", "A goose flew over a house."), 0.7);
}

TEST(Alignment, LexiconRelations) {
  const auto lex = models::lexical::Lexicon::shared();
  EXPECT_NE(lex->source().find("wordnet-base"), std::string::npos);
  // base_forms() writes lemma ids here and returns how many, so the count is asserted before
  // out[0] is read.
  uint32_t out[3];
  ASSERT_GE(lex->base_forms("geese", out), 1u);
  EXPECT_EQ(lex->lemma(out[0]), "goose");
  ASSERT_GE(lex->base_forms("running", out), 1u);
  EXPECT_EQ(lex->lemma(out[0]), "running");  // a noun of its own, and ...
  // The word has more than one base form, so the first hit is not enough: the ids up to the
  // returned count are searched for "run".
  const size_t n = lex->base_forms("running", out);
  bool run = false;
  for (size_t i = 0; i < n; ++i) run |= lex->lemma(out[i]) == "run";
  EXPECT_TRUE(run);  // ... the verb's form
  EXPECT_EQ(lex->find("notaword"), models::lexical::Lexicon::kNone);
}

TEST(Alignment, NameSaysWhichWeights) {
  const auto scorer = models::AlignmentScorer::shipped();
  // The expected name is built from the scorer's own hash, so new weights need no change here.
  EXPECT_EQ(scorer->name(), "builtin lexical alignment v2, weights " + scorer->weights().hash());
  EXPECT_EQ(scorer->weights().hash().size(), 12u);
  // The v2 name given to make_backend() must lead to the same scorer name as shipped(). The v1
  // name carries no weights hash.
  EXPECT_EQ(models::make_backend({.nli_model = "builtin-v2"})->name(), scorer->name());
  EXPECT_EQ(models::make_backend({.nli_model = "builtin-v1"})->name(), "builtin lexical alignment");
}

// Writes the bytes to a fixed path in the temporary directory, replacing an earlier file of that
// name. The stream is a temporary, so it is closed before the path is returned and the file can be
// read at once. Removing it is left to the caller.
std::filesystem::path scratch(const std::string& name, const std::string& bytes) {
  const auto p = std::filesystem::temp_directory_path() / ("llm-metrics-alignment-" + name);
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

// Binary mode keeps the bytes unchanged. A file that cannot be opened gives an empty string, which
// callers have to notice themselves.
std::string shipped_bytes(const std::string& name) {
  std::ifstream in(std::filesystem::path(host::data_dir()) / "lexicon" / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The table's trailing checksum, recomputed after a deliberate change, so that the checks
// behind it are reached.
std::string with_checksum(std::string bytes) {
  // 64-bit FNV-1a: this is its starting value, and each byte is mixed in by XOR before the
  // multiplication by its prime.
  uint64_t h = 0xcbf29ce484222325ULL;
  // The last 8 bytes are the checksum and stay out of the sum. Writing i + 8 on the left avoids
  // subtracting from an unsigned size.
  for (size_t i = 0; i + 8 < bytes.size(); ++i) {
    h ^= static_cast<unsigned char>(bytes[i]);
    h *= 0x100000001b3ULL;
  }
  // Overwrites the old checksum in place, in the machine's byte order. The input must have at
  // least 8 bytes.
  std::memcpy(bytes.data() + bytes.size() - 8, &h, 8);
  return bytes;
}

TEST(Alignment, DamagedLexiconIsAClearError) {
  std::string bytes = shipped_bytes("wordnet.bin");
  // Stops here if the shipped table could not be read, since the changes below index into it.
  ASSERT_GT(bytes.size(), 1000u);
  struct Damage {
    const char* what;
    std::string bytes;
    const char* message;
  };
  std::string flipped = bytes;
  // Flips a single bit in the middle and leaves the checksum as it was.
  flipped[flipped.size() / 2] ^= 0x20;
  std::string magic = bytes;
  // The last byte of the 8-byte magic.
  magic[7] = 'X';
  std::string version = bytes;
  version[8] = 9;  // the u32 after the magic
  // Inserts one zero byte between the table and its checksum. The explicit length of 1 is needed,
  // because a plain "\0" would make an empty string.
  std::string trailing = bytes.substr(0, bytes.size() - 8) + std::string("\0", 1) +
                         bytes.substr(bytes.size() - 8);
  // The rows show the order of the checks. The magic row keeps its old checksum and is still
  // reported as bad magic, so the magic is tested first. The version and trailing rows need a
  // fresh checksum, or they would stop at the mismatch. In the truncated row, the last 8 bytes are
  // table data taken for a checksum.
  const Damage damages[] = {
      {"magic", magic, "not a lexicon table (bad magic)"},
      {"checksum", flipped, "checksum mismatch"},
      {"truncated", bytes.substr(0, bytes.size() / 2), "checksum mismatch"},
      {"version", with_checksum(version), "format version 9, this build reads 1"},
      {"trailing", with_checksum(trailing), "trailing bytes before the checksum"},
  };
  for (const Damage& d : damages) {
    const auto p = scratch(std::string("lexicon-") + d.what, d.bytes);
    const std::string msg = error_of<host::ImportError>([&] { models::lexical::Lexicon::load(p); });
    // The message must name the file as well as the reason.
    EXPECT_NE(msg.find(p.string()), std::string::npos) << d.what << ": " << msg;
    EXPECT_NE(msg.find(d.message), std::string::npos) << d.what << ": " << msg;
    std::filesystem::remove(p);
  }
  // A file that does not exist gives the same error class as a damaged one, again with the path.
  const std::string missing = error_of<host::ImportError>(
      [] { models::lexical::Lexicon::load("/nonexistent/wordnet.bin"); });
  EXPECT_NE(missing.find("/nonexistent/wordnet.bin"), std::string::npos);
}

TEST(Alignment, WeightsFileIsChecked) {
  const std::string text = shipped_bytes("alignment_weights.txt");
  const models::lexical::Weights w = models::lexical::Weights::parse(text, "shipped");
  // Comments do not change the hash; serialising reads back to the same weights.
  const auto again = models::lexical::Weights::parse(w.serialize("another comment"), "again");
  // Weights must survive writing and reading with equal values, and the hash must stay the same
  // although the comment differs.
  EXPECT_EQ(again.values(), w.values());
  EXPECT_EQ(again.hash(), w.hash());

  auto error = [](const std::string& t) {
    return error_of<host::ImportError>([&] { models::lexical::Weights::parse(t, "w.txt"); });
  };
  // Each text has one more fault than the last check passed. Lines are judged as they are read and
  // completeness comes at the end: "bias 1" alone gets as far as the missing feature 'exact',
  // while a bad number, an unknown name or a repeated one is reported first, although features are
  // missing there too.
  EXPECT_NE(error("").find("no \"format 1\" line"), std::string::npos);
  EXPECT_NE(error("format 2\n").find("should be \"format 1\""), std::string::npos);
  EXPECT_NE(error("format 1\nbias 1\n").find("feature 'exact' is missing"), std::string::npos);
  EXPECT_NE(error("format 1\nbias x\n").find("'x' is not a finite number"), std::string::npos);
  EXPECT_NE(error("format 1\nweird 1\n").find("names no feature of this build ('weird')"),
            std::string::npos);
  EXPECT_NE(error("format 1\nbias 1\nbias 2\n").find("'bias' is given twice"), std::string::npos);
}

}  // namespace
