// BlancHelp step by step on a masked-LM double that answers from a table, and the builtin
// masked LM on its own and under BlancHelp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <string>
#include <vector>

#include "blanc_help/blanc_help.hpp"
#include "models/builtin_masked_lm.hpp"
#include "host/data_frame.hpp"
#include "host/errors.hpp"
#include "table_masked_lm.hpp"

namespace {

using blanc_help::BlancCounts;
using blanc_help::BlancHelp;
using blanc_help::BlancHelpOptions;
using blanc_test::TableMaskedLm;
using Tokens = std::vector<std::string>;

// Puts one space between tokens. The space depends on what is already in the string, so an empty
// vector gives "" and there is no trailing space. The tests below compare whole model inputs in
// this form.
std::string join(const Tokens& t) {
  std::string s;
  for (const auto& w : t) {
    if (!s.empty()) s += ' ';
    s += w;
  }
  return s;
}

// Builds distinct tokens, so a comparison shows which ones were kept as well as how many.
// numbered("a0_", 10, 5) gives a0_5 to a0_14: `from` is the first number and `n` the count.
Tokens numbered(const std::string& stem, size_t n, size_t from = 0) {
  Tokens t;
  for (size_t i = from; i < from + n; ++i) t.push_back(stem + std::to_string(i));
  return t;
}

// A token's minimum length depends on its place in a word: a whole word, the first piece of a
// split word, or a "##" continuation. The next token decides between the first two, so "un" before
// "##believ" needs two characters while "the" needs four.
TEST(BlancHelpSteps, EligibilityFollowsTheLengthRules) {
  struct Case {
    Tokens tokens;
    std::vector<bool> want;
  };
  // The two long pieces sit on either side of the limit of 100. The second has 99 letters, or 101
  // characters with its "##", and is expected to be refused, so the prefix does not count towards
  // the length.
  const std::string a100(100, 'a');
  const Case cases[] = {
      {{"the", "jack", "drove", "."}, {false, true, true, false}},  // whole words: >= 4
      {{"un", "##believ", "##able"}, {true, false, false}},        // word-initial piece: >= 2
      {{"u", "##n", "jack"}, {false, false, true}},
      {{"x", "##" + a100, "##" + a100.substr(1)}, {false, true, false}},  // "##" piece: >= 100
      {{"über", "日本語", "naïve"}, {true, false, true}},  // code points, not bytes
      {{"jack"}, {true}},                                 // the last token has no next token
      {{}, {}},
  };
  TableMaskedLm lm;
  const BlancHelp blanc(lm);
  for (const Case& c : cases) {
    SCOPED_TRACE(join(c.tokens));
    EXPECT_EQ(blanc.eligible(c.tokens), c.want);
  }
  // Lowering the whole-word minimum to 2 admits "of" but not "a", which shows that the threshold
  // is inclusive and comes from the options.
  const BlancHelp short_words(lm, {.min_token_length_normal = 2});
  EXPECT_EQ(short_words.eligible({"of", "a"}), (std::vector<bool>{true, false}));
}

// Masking k takes the eligible tokens at positions k, k + gap, k + 2 * gap and so on. With gap 3
// and seven tokens, offset 0 gives {0, 3, 6}, offset 1 meets only "the" and "of" and disappears,
// and offset 2 gives {2, 5}.
TEST(BlancHelpSteps, MaskingEvenlyByGap) {
  struct Case {
    int gap;
    Tokens tokens;
    std::vector<std::vector<size_t>> want;
  };
  const Case cases[] = {
      {2, {"alpha", "beta", "gamma", "delta", "omega"}, {{0, 2, 4}, {1, 3}}},
      {2, {"alpha", "the", "gamma", "of", "omega"}, {{0, 2, 4}}},  // empty masking dropped
      {6, {"alpha", "beta", "gamma", "delta", "omega"}, {{0}, {1}, {2}, {3}, {4}}},
      {3, {"alpha", "the", "gamma", "delta", "of", "omega", "sigma"}, {{0, 3, 6}, {2, 5}}},
      {1, {"alpha", "the", "gamma"}, {{0, 2}}},
      {2, {}, {}},
  };
  TableMaskedLm lm;
  for (const Case& c : cases) {
    SCOPED_TRACE("gap " + std::to_string(c.gap) + ": " + join(c.tokens));
    EXPECT_EQ(BlancHelp(lm, {.gap = c.gap}).maskings(c.tokens), c.want);
  }
}

// The limit is 20 tokens, two of them for [CLS] and [SEP]. The sentence gives way first, down to
// its minimum; after that the summary keeps whole leading sentences, or the tail of the first if
// even that does not fit.
TEST(BlancHelpSteps, TruncationCutsTheSentenceThenTheSummary) {
  struct Case {
    const char* what;
    std::vector<size_t> summary_sentences;  // token counts
    size_t sentence;
    size_t keep;
    std::string sep;
    size_t want_sentence;
    Tokens want_summary;
  };
  // Expected summary made of complete sentences. It must use the same "a<index>_" stems as the
  // loop that builds the input summary, or equal tokens would compare as different.
  const auto whole = [](std::vector<size_t> sizes) {
    Tokens t;
    for (size_t s = 0; s < sizes.size(); ++s) {
      Tokens one = numbered(std::string(1, 'a').append(std::to_string(s)).append("_"), sizes[s]);
      t.insert(t.end(), one.begin(), one.end());
    }
    return t;
  };
  // In the third case 2 + 15 + 10 is 7 over the limit, but the sentence may lose only 5. That
  // leaves 20 - 2 - 5 = 13 places, enough for two summary sentences of 5. In the fourth, 10 places
  // remain for a first sentence of 15, so its last 10 tokens stay.
  const Case cases[] = {
      {"fits exactly", {2, 2}, 14, 3, "", 14, whole({2, 2})},
      {"sentence cut by the excess", {2, 2}, 16, 3, "", 14, whole({2, 2})},
      {"sentence cut to its minimum, then whole summary sentences", {5, 5, 5}, 10, 5, "", 5,
       whole({5, 5})},
      {"first summary sentence too long: its tail", {15, 2}, 10, 8, "", 8,
       numbered("a0_", 10, 5)},
      {"separator counts", {3}, 20, 3, "|", 14, whole({3})},
      {"sentence shorter than the minimum is not cut", {30}, 4, 100, "", 4,
       numbered("a0_", 14, 16)},
  };
  TableMaskedLm lm;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const BlancHelp blanc(
        lm, {.help_sep = c.sep, .max_input_length = 20, .min_sentence_tokens_kept = c.keep});
    std::vector<Tokens> summary;
    for (size_t s = 0; s < c.summary_sentences.size(); ++s)
      summary.push_back(numbered(std::string(1, 'a').append(std::to_string(s)).append("_"), c.summary_sentences[s]));
    // Not const, because truncate shortens the sentence in place and returns the summary tokens it
    // kept. Both results are checked below.
    Tokens sentence = numbered("s", c.sentence);
    const Tokens kept = blanc.truncate(sentence, summary);
    EXPECT_EQ(sentence, numbered("s", c.want_sentence));
    EXPECT_EQ(kept, c.want_summary);
    // Whatever was cut, the assembled input must fit: two special tokens, the kept summary, the
    // separator if there is one, and the sentence.
    EXPECT_LE(2 + kept.size() + (c.sep.empty() ? 0 : 1) + sentence.size(), 20u);
  }
}

TEST(BlancHelpSteps, HelpAndFillerInputs) {
  TableMaskedLm lm;
  const auto in = BlancHelp(lm, {.help_sep = "|"}).inputs_for_sentence({"alpha", "the", "gamma"},
                                                                       {"sum", "mary"});
  ASSERT_EQ(in.size(), 1u);  // the masking of "the" alone masks nothing
  // The positions count from [CLS] at 0: the summary takes 1 and 2, the separator 3, and the
  // sentence starts at 4. Its masked tokens 0 and 2 therefore land on 4 and 6.
  EXPECT_EQ(join(in[0].help), "[CLS] sum mary | [MASK] the [MASK] [SEP]");
  // The filler stands in for the summary token by token, so both inputs have the same length and
  // one list of masked positions serves both.
  EXPECT_EQ(join(in[0].filler), "[CLS] . . | [MASK] the [MASK] [SEP]");
  EXPECT_EQ(in[0].masked_positions, (std::vector<size_t>{4, 6}));
  EXPECT_EQ(in[0].answers, (Tokens{"alpha", "gamma"}));
}

// alpha: both right (S11); gamma and beta: only the help input right (S01); delta: only the
// filler input right (S10).
TEST(BlancHelpCounts, TalliesEveryMaskedToken) {
  // Each row maps a full input to the answers for its masks, from left to right. The document has
  // four eligible words, so gap 2 gives two maskings, each asked once with the summary and once
  // with the filler.
  TableMaskedLm lm({
      {"[CLS] beta gamma [MASK] beta [MASK] delta [SEP]", {"alpha", "gamma"}},
      {"[CLS] . . [MASK] beta [MASK] delta [SEP]", {"alpha", "wrong"}},
      {"[CLS] beta gamma alpha [MASK] gamma [MASK] [SEP]", {"beta", "wrong"}},
      {"[CLS] . . alpha [MASK] gamma [MASK] [SEP]", {"wrong", "delta"}},
  });
  const BlancHelp blanc(lm);
  // The first index tells whether the filler input was right, the second whether the help input
  // was. s[0][1] therefore counts the words that the summary alone made possible, here beta and
  // gamma.
  BlancCounts want;
  want.s[1][1] = 1;
  want.s[0][1] = 2;
  want.s[1][0] = 1;
  EXPECT_EQ(blanc.counts("alpha beta gamma delta", "beta gamma"), want);
  // The default measure is (S01 - S10) / total, so a word lost through the summary cancels one
  // gained.
  EXPECT_DOUBLE_EQ(blanc.eval_once("alpha beta gamma delta", "beta gamma"), (2.0 - 1.0) / 4.0);
  // Here S01 = 2, S10 = 1 and S11 = 1. The expected value fits S01 / (S00 + S01 + S11) = 2 / 3,
  // which leaves S10 out altogether.
  EXPECT_DOUBLE_EQ(BlancHelp(lm, {.measure = "improve"}).eval_once("alpha beta gamma delta", "beta gamma"),
                   2.0 / 3.0);
  // Without a separator the sentence begins right after [CLS] and the two summary tokens, at 3, so
  // the first masking of alpha and gamma falls on 3 and 5.
  EXPECT_EQ(lm.positions().front(), (std::vector<size_t>{3, 5}));
}

TEST(BlancHelpCounts, MeasuresOfTallies) {
  struct Case {
    long long s00, s01, s10, s11;
    double relative, improve;
  };
  // The third row separates the two measures: relative is (2 - 1) / 4 = 0.25, while improve is 2 /
  // (1 + 2 + 0). The rows with a zero denominator must give 0.0 and not NaN.
  const Case cases[] = {
      {0, 0, 0, 0, 0.0, 0.0},          // nothing masked
      {3, 0, 0, 1, 0.0, 0.0},
      {1, 2, 1, 0, 0.25, 2.0 / 3.0},
      {0, 0, 2, 0, -1.0, 0.0},          // only S10: improve's denominator is 0
      {5, 5, 0, 0, 0.5, 0.5},
  };
  for (const Case& c : cases) {
    BlancCounts k;
    k.s[0][0] = c.s00, k.s[0][1] = c.s01, k.s[1][0] = c.s10, k.s[1][1] = c.s11;
    EXPECT_DOUBLE_EQ(k.relative(), c.relative);
    EXPECT_DOUBLE_EQ(k.improve(), c.improve);
  }
}

TEST(BlancHelpPipeline, SentencesAreScoredOnTheirOwnAfterNfkd) {
  TableMaskedLm lm;
  const BlancHelp blanc(lm);
  // U+FB01 (the "fi" ligature) becomes "fi" under NFKD.
  blanc.counts("The \xEF\xAC\x81rst sentence. Another sentence here.", "Short sum.");
  // The double records the texts it was asked to tokenize, so finding a complete sentence here
  // proves that splitting and normalisation both came before tokenization.
  const auto tokenized = lm.tokenized();
  EXPECT_NE(std::find(tokenized.begin(), tokenized.end(), "The first sentence."), tokenized.end());
  EXPECT_NE(std::find(tokenized.begin(), tokenized.end(), "Another sentence here."), tokenized.end());
  // If two document sentences shared an input, words of one could help to fill the masks of the
  // other. No input may hold words from both.
  for (const std::string& in : lm.seen()) {
    SCOPED_TRACE(in);
    EXPECT_TRUE(in.find("first") == std::string::npos || in.find("Another") == std::string::npos);
  }
}

TEST(BlancHelpPipeline, TheSplitterOfALanguageIsItsPunkt) {
  // "Nr." is a German abbreviation, not an English one.
  const std::string german_sentence = "Siehe Nr. 5 im Fahrplan der Bahn.";
  const std::string document = german_sentence + " Die Reisenden kamen an.";
  // Each call makes its own double, so the texts recorded under one splitter cannot be found when
  // the other is checked.
  auto sentences_of = [&](const BlancHelpOptions& options) {
    TableMaskedLm lm;
    BlancHelp(lm, options).counts(document, "Der Zug fuhr.");
    return lm.tokenized();
  };
  const auto german = sentences_of({.sentence_splitter = blanc_help::sentence_splitter("de")});
  EXPECT_NE(std::find(german.begin(), german.end(), german_sentence), german.end());
  const auto english = sentences_of({});
  // The default splitter ends a sentence after "Nr.", so the German sentence reaches the tokenizer
  // in pieces and not as a whole.
  EXPECT_EQ(std::find(english.begin(), english.end(), german_sentence), english.end());

  EXPECT_FALSE(blanc_help::sentence_splitter("en"));  // the default splitter
  EXPECT_FALSE(blanc_help::sentence_splitter("English"));
  EXPECT_TRUE(blanc_help::sentence_splitter("German"));
  EXPECT_EQ(blanc_help::language_code("German"), "de");
  EXPECT_THROW(blanc_help::sentence_splitter("xx"), host::ValueError);
}

TEST(BlancHelpPipeline, LongSentenceIsCutToTheInputLimit) {
  TableMaskedLm lm;
  std::string document;
  // There is no full stop, so the text is one sentence of 600 tokens. "word" has four letters and
  // just meets the whole-word minimum, which makes each token left after the cut eligible.
  for (int i = 0; i < 600; ++i) document += "word ";
  const BlancHelp blanc(lm);
  const BlancCounts c = blanc.counts(document, "tiny summary here now is ten tokens long enough ok");
  EXPECT_EQ(c.total(), 500);  // 600 - (2 + 10 + 600 - 512) tokens left, each masked once
  // The recorded inputs separate tokens by one space, so spaces plus one is the token count: 1 +
  // 10 + 500 + 1 = 512, for help and filler inputs alike.
  for (const std::string& in : lm.seen())
    EXPECT_EQ(std::count(in.begin(), in.end(), ' ') + 1, 512);
}

TEST(BlancHelpPipeline, EmptySummaryOrNothingEligibleScoresZero) {
  TableMaskedLm lm;
  const BlancHelp blanc(lm);
  // An empty summary leaves nothing for the filler to replace, so the help and filler inputs have
  // no difference to measure.
  EXPECT_EQ(blanc.eval_once("alpha beta gamma", ""), 0.0);
  EXPECT_EQ(blanc.counts("a an the of", "alpha beta").total(), 0);
  EXPECT_EQ(blanc.eval_once("", "alpha"), 0.0);
}

TEST(BlancHelpOptionsTest, RejectsBadSettings) {
  TableMaskedLm lm;
  EXPECT_THROW(BlancHelp(lm, {.gap = 0}), host::ValueError);
  EXPECT_THROW(BlancHelp(lm, {.measure = "absolute"}), host::ValueError);
  EXPECT_THROW(BlancHelp(lm, {.inference_batch_size = 0}), host::ValueError);
  // A filler that makes two tokens would shift the sentence in the filler input, and the shared
  // masked positions would no longer fit.
  EXPECT_THROW(BlancHelp(lm, {.filler_token = ". ."}), host::ValueError);
  // The options are valid here; it is the call that fails, because two documents cannot be paired
  // with one summary.
  EXPECT_THROW(BlancHelp(lm).eval_pairs({"a", "b"}, {"a"}), host::ValueError);
}

TEST(BuiltinMaskedLmTest, TokenizesLikeBertBasicTokenization) {
  struct Case {
    const char* text;
    Tokens want;
  };
  // In the fourth text the literal is split after \x01 because a hex escape takes as many hex
  // digits as follow, and "b" is one. The space and the zero-width character at its end leave no
  // empty token.
  const Case cases[] = {
      {"Héllo, World!", {"hello", ",", "world", "!"}},
      {"Jack's   2-1 win\tin\nMoscow.", {"jack", "'", "s", "2", "-", "1", "win", "in", "moscow", "."}},
      {"\xE6\x97\xA5\xE6\x9C\xAC x", {"\xE6\x97\xA5", "\xE6\x9C\xAC", "x"}},  // CJK split apart
      {"a\x01" "b \xE2\x80\x8B", {"ab"}},  // control and format characters dropped
      {"  ", {}},
  };
  models::BuiltinMaskedLm lm;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lm.tokenize(c.text), c.want);
  }
  // A repeated word must get the same id again, and the id must lead back to its text, since
  // predictions are compared as ids and reported as text.
  const auto ids = lm.token_ids({"hello", "world", "hello"});
  EXPECT_EQ(ids[0], ids[2]);
  EXPECT_EQ(lm.id_to_token(ids[1]), "world");
  EXPECT_EQ(lm.id_to_token(lm.mask_id()), "[MASK]");
  EXPECT_THROW(lm.id_to_token(-1), host::IndexError);
}

TEST(BuiltinMaskedLmTest, PredictsFromMatchingNeighbours) {
  models::BuiltinMaskedLm lm;
  // Builds a model input from readable text in which "_" marks a mask. The double's tokenizer does
  // the splitting, and each word then gets its id from the model under test.
  const auto input = [&](const std::string& text) {
    models::MaskedInput in;
    in.ids.push_back(lm.cls_id());
    for (const std::string& w : TableMaskedLm().tokenize(text)) {
      if (w == "_") {
        // Taken before the mask is appended, so the current size is the index the mask will have,
        // with [CLS] already counted at 0.
        in.masked_positions.push_back(in.ids.size());
        in.ids.push_back(lm.mask_id());
      } else {
        in.ids.push_back(lm.token_ids({w}).front());
      }
    }
    in.ids.push_back(lm.sep_id());
    return in;
  };
  struct Case {
    const char* input;
    Tokens want;
  };
  // In the third text "a" is followed by both "cat" and "dog", but only "dog" also stands before
  // "ran", so it wins. With "jumped" on the right neither gains from that side, and the earlier
  // "cat" is taken.
  const Case cases[] = {
      {"milk and honey . bread and _ .", {"honey"}},                 // after the left neighbour
      {"red fox runs . a _ runs", {"fox"}},                          // before the right neighbour
      {"a cat sat . a dog ran . a _ ran", {"dog"}},                  // both sides beat one side
      {"a cat sat . a dog ran . a _ jumped", {"cat"}},               // a tie: the first seen
      {"nothing here matches _ anywhere", {"[UNK]"}},
      {"_ and _ honey", {"[UNK]", "[UNK]"}},                         // masks are not context
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Tokens got;
    for (int id : lm.predict_one(input(c.input))) got.push_back(lm.id_to_token(id));
    EXPECT_EQ(got, c.want);
  }
}

// Worked by hand: at gap 2 the nine masked words of the document are filled only when the
// summary shows them next to the same neighbours: "milk" (before "and") and "honey" (after
// "and") in the help input, nothing in the filler input. So S01 = 2 of 9.
TEST(BuiltinMaskedLmTest, ThePackageExample) {
  models::BuiltinMaskedLm lm;
  const BlancHelp blanc(lm);
  const char* doc =
      "Jack drove his minivan to the bazaar to purchase milk and honey for his large family.";
  const BlancCounts c = blanc.counts(doc, "Jack bought milk and honey.");
  // The words of four or more letters are jack, drove, minivan, bazaar, purchase, milk, honey,
  // large and family. Each is masked once over the two maskings.
  EXPECT_EQ(c.total(), 9);
  EXPECT_EQ(c.s[0][1], 2);
  // A score of 2 / 9 also implies S10 = 0, because the default measure would subtract any word
  // that only the filler input got right.
  EXPECT_DOUBLE_EQ(blanc.eval_once(doc, "Jack bought milk and honey."), 2.0 / 9.0);
}

TEST(BuiltinMaskedLmTest, ScoresDoNotDependOnBatching) {
  const host::DataFrame news =
      host::read_csv(std::string(LLM_METRICS_EVAL_DATA_DIR) + "/dailynews_300.csv");
  std::vector<std::string> docs, sums;
  for (size_t r = 0; r < 4; ++r) {
    docs.push_back(news.column("document")[r].as_text());
    sums.push_back(news.column("summary")[r].as_text());
  }
  models::BuiltinMaskedLm lm;
  const auto batched = BlancHelp(lm).eval_pairs(docs, sums);
  // One input per batch is the extreme case. The comparison with the default batch size is exact,
  // so even a rounding difference between the two would fail.
  const auto single = BlancHelp(lm, {.inference_batch_size = 1}).eval_pairs(docs, sums);
  EXPECT_EQ(batched, single);
  for (size_t i = 0; i < docs.size(); ++i) EXPECT_EQ(batched[i], BlancHelp(lm).eval_once(docs[i], sums[i]));
}

}  // namespace

namespace {

// Ranks count from 0, and equal values share the mean of the places they fill. For {3, 1, 3} the
// sorted places are 0 for the 1 and 1 and 2 for the 3s, giving {1.5, 0, 1.5}. The order std::sort
// leaves among equals therefore has no effect.
std::vector<double> average_ranks(const std::vector<double>& v) {
  std::vector<size_t> order(v.size());
  for (size_t i = 0; i < v.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return v[a] < v[b]; });
  std::vector<double> rank(v.size());
  // Each round handles one run of equal values, from i to j in sorted order, and then jumps past
  // it.
  for (size_t i = 0; i < order.size();) {
    size_t j = i;
    while (j + 1 < order.size() && v[order[j + 1]] == v[order[i]]) ++j;
    for (size_t k = i; k <= j; ++k) rank[order[k]] = (static_cast<double>(i) + static_cast<double>(j)) / 2.0;
    i = j + 1;
  }
  return rank;
}

// Pearson correlation of the ranks, which handles ties correctly where the shortcut formula with
// squared rank differences does not. Both vectors must have the same length. If either is constant
// its ranks have no spread, and the result is NaN.
double spearman(const std::vector<double>& a, const std::vector<double>& b) {
  const std::vector<double> ra = average_ranks(a), rb = average_ranks(b);
  const double n = static_cast<double>(a.size());
  double ma = 0, mb = 0;
  for (size_t i = 0; i < a.size(); ++i) ma += ra[i] / n, mb += rb[i] / n;
  double sab = 0, saa = 0, sbb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    sab += (ra[i] - ma) * (rb[i] - mb);
    saa += (ra[i] - ma) * (ra[i] - ma);
    sbb += (rb[i] - mb) * (rb[i] - mb);
  }
  return sab / std::sqrt(saa * sbb);
}

// The builtin model is a baseline, but its scores must still order summaries the way people
// do more often than not.
TEST(BuiltinMaskedLmTest, AgreesWithHumanJudgementsOnDailyNews) {
  const host::DataFrame news =
      host::read_csv(std::string(LLM_METRICS_EVAL_DATA_DIR) + "/dailynews_300.csv");
  std::vector<std::string> docs, sums;
  std::vector<double> human;
  for (size_t r = 0; r < news.num_rows(); ++r) {
    docs.push_back(news.column("document")[r].as_text());
    sums.push_back(news.column("summary")[r].as_text());
    // The scores are read as text, and std::stod throws on a cell that does not start with a
    // number, which fails the test instead of skewing the correlation.
    human.push_back(std::stod(news.column("human_score")[r].as_text()));
  }
  models::BuiltinMaskedLm lm;
  const double rho = spearman(BlancHelp(lm).eval_pairs(docs, sums), human);
  RecordProperty("spearman", std::to_string(rho));
  std::cout << "Spearman with human_score over " << docs.size() << " pairs: " << rho << '\n';
  // Only the sign is required; the value itself goes to the test report and to the output. NaN
  // fails this check too.
  EXPECT_GT(rho, 0.0);
}

}  // namespace
