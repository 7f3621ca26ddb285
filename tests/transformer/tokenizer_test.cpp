// The tokenizers against the public test vectors in the shared data: every case of every set
// that applies, ids equal (tokens too where the vectors give them).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "host/errors.hpp"
#include "models/transformer/tokenizer.hpp"
#include "tokenizer/sentencepiece_model.hpp"

namespace mt = models::transformer;
using nlohmann::json;

namespace {

const std::string kData = LLM_METRICS_TEST_DATA_DIR;

// ASSERT cannot be used in a function that returns a value, so a file that does not open is
// reported by its path here, and the parse that follows then throws.
json read_json(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  return json::parse(in);
}

struct VectorRun {
  int cases = 0;
  int checked = 0;
};

// Runs every case of every set; `with_special` tells whether `ids` include special tokens.
void check_vectors(const mt::Tokenizer& tok, const json& vectors, const std::vector<std::string>& skip_sets = {}) {
  // A set can be left out by its id; its cases are then not run at all.
  for (const auto& set : vectors.at("vector_sets")) {
    const std::string id = set.at("id");
    if (std::find(skip_sets.begin(), skip_sets.end(), id) != skip_sets.end()) continue;
    bool ids_with_special = true;
    if (set.contains("add_special_tokens")) {
      const auto& a = set.at("add_special_tokens");
      // A set may give the flag as a plain boolean or as an object with one flag for each output.
      // In the object the entry for ids counts, and a missing entry means true.
      ids_with_special = a.is_boolean() ? a.get<bool>() : a.value("ids", true);
    }
    for (const auto& c : set.at("cases")) {
      if (c.contains("options")) continue;  // tokenizer variants built from vocab files
      const std::string text = c.at("text");
      // The set, the case name and the text are added to the message of any failure below, which
      // is needed because all the cases share the same few checks.
      SCOPED_TRACE(id + " / " + c.value("name", std::string()) + ": " + text);
      // A boolean in the case itself wins over the flag of its set, and without either the special
      // tokens are included. A set with false and a case with true is therefore encoded with them.
      bool with_special = c.contains("add_special_tokens") && c.at("add_special_tokens").is_boolean()
                              ? c.at("add_special_tokens").get<bool>()
                              : ids_with_special;
      mt::EncodeOptions opt{.add_special_tokens = with_special};
      mt::Encoding enc = c.contains("text_pair") ? tok.encode_pair(text, c.at("text_pair").get<std::string>(), opt)
                                                 : tok.encode(text, opt);
      // EXPECT lets the remaining cases run after a mismatch, so one run shows every vector that
      // differs.
      EXPECT_EQ(enc.ids, c.at("ids").get<std::vector<int>>());
      if (c.contains("type_ids")) {
        EXPECT_EQ(enc.type_ids, c.at("type_ids").get<std::vector<int>>());
      }
      // Token texts are compared for single texts only, and the text is encoded again because the
      // encoding above may contain special tokens.
      if (c.contains("tokens") && !c.contains("text_pair")) {
        // `tokens` are without special tokens.
        // transformers.js reports an unknown piece by its text rather than as the unknown token.
        mt::Encoding plain = tok.encode(text, {.add_special_tokens = false});
        auto want = c.at("tokens").get<std::vector<std::string>>();
        // The loop indexes both lists by the length of want. A failed ASSERT returns from this
        // function, not from the test that called it, so the rest of the vectors are then skipped.
        ASSERT_EQ(plain.tokens.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
          // At an unknown piece the expected text is replaced by the tokenizer's own, so that
          // position always matches here; its id is still compared through the ids.
          if (plain.ids[i] == tok.unk_id()) want[i] = plain.tokens[i];
        }
        EXPECT_EQ(plain.tokens, want);
      }
      if (c.contains("ids_no_special")) {
        // tokenize_ids takes no options and adds no special tokens, so it gives the bare ids of
        // the text.
        EXPECT_EQ(tok.tokenize_ids(text), c.at("ids_no_special").get<std::vector<int>>());
      }
    }
  }
}

// Besides the vectors, the test pins the ids that callers look up by role. The models build their
// inputs around these, so a wrong one would not necessarily show in plain text.
TEST(TokenizerVectors, BertWordPieceFromTokenizerJson) {
  auto tok = mt::Tokenizer::from_file(kData + "/tokenizers/bert-base-uncased/tokenizer.json");
  EXPECT_EQ(tok->model(), mt::TokenizerModel::kWordPiece);
  check_vectors(*tok, read_json(kData + "/tokenizers/bert-base-uncased/test_vectors.json"));
  EXPECT_EQ(tok->cls_id(), 101);
  EXPECT_EQ(tok->sep_id(), 102);
  EXPECT_EQ(tok->mask_id(), 103);
  EXPECT_EQ(tok->pad_id(), 0);
  EXPECT_EQ(tok->unk_id(), 100);
  EXPECT_EQ(tok->continuing_subword_prefix(), "##");
}

TEST(TokenizerVectors, BertWordPieceFromVocabTxtOnly) {
  // A directory with vocab.txt and no tokenizer.json gets the same pipeline.
  const std::string dir = std::string(LLM_METRICS_BINARY_DIR) + "/tests/bert-vocab-only";
  std::filesystem::create_directories(dir);
  // Nothing but vocab.txt is put in the directory, so from_directory has to supply the normalizer,
  // the splitting and the pair template itself. Overwriting lets the test run again in the same
  // build directory.
  std::filesystem::copy_file(kData + "/tokenizers/bert-base-uncased/vocab.txt", dir + "/vocab.txt",
                             std::filesystem::copy_options::overwrite_existing);
  auto tok = mt::Tokenizer::from_directory(dir);
  // The vectors are those of the tokenizer.json test, so both ways of loading are held to the same
  // ids.
  check_vectors(*tok, read_json(kData + "/tokenizers/bert-base-uncased/test_vectors.json"));
}

// Here the classification and separator ids are 0 and 2, unlike the 101 and 102 of BERT, so they
// must be read from the loaded file and cannot be constants.
TEST(TokenizerVectors, RobertaByteLevelBpe) {
  auto tok = mt::Tokenizer::from_file(kData + "/tokenizers/roberta-base/tokenizer.json");
  EXPECT_EQ(tok->model(), mt::TokenizerModel::kBpe);
  check_vectors(*tok, read_json(kData + "/tokenizers/roberta-base/test_vectors.json"));
  EXPECT_EQ(tok->cls_id(), 0);
  EXPECT_EQ(tok->sep_id(), 2);
  EXPECT_EQ(tok->mask_id(), 50264);
}

TEST(TokenizerVectors, DebertaV3UnigramFromSentencePieceModel) {
  // The directory is given rather than a file, so this also covers the choice of the SentencePiece
  // model by from_directory.
  auto tok = mt::Tokenizer::from_directory(kData + "/tokenizers/deberta-v3");
  EXPECT_EQ(tok->model(), mt::TokenizerModel::kUnigram);
  check_vectors(*tok, read_json(kData + "/tokenizers/deberta-v3/test_vectors.json"));
  EXPECT_EQ(tok->cls_id(), 1);
  EXPECT_EQ(tok->sep_id(), 2);
  EXPECT_EQ(tok->mask_id(), 128000);
  EXPECT_EQ(tok->unk_id(), 3);
}

// The expected pair is put together from the two texts encoded alone: 1, the first text, 2, the
// second text, 2. This also shows that joining the texts does not change how either is split.
TEST(TokenizerPairs, DebertaPairTemplate) {
  auto tok = mt::Tokenizer::from_directory(kData + "/tokenizers/deberta-v3");
  auto a = tok->tokenize_ids("How are you doing?");
  auto b = tok->tokenize_ids("Hello World");
  auto enc = tok->encode_pair("How are you doing?", "Hello World");
  std::vector<int> want{1};
  want.insert(want.end(), a.begin(), a.end());
  want.push_back(2);
  want.insert(want.end(), b.begin(), b.end());
  want.push_back(2);
  EXPECT_EQ(enc.ids, want);
  // The three are the opening token and the two separators. Window and truncation sizes are worked
  // out from such a count, so it has to agree with what encode_pair really adds.
  EXPECT_EQ(tok->num_special_tokens(true), 3);
}

TEST(TokenizerPairs, RobertaPairHasDoubleSeparator) {
  auto tok = mt::Tokenizer::from_file(kData + "/tokenizers/roberta-base/tokenizer.json");
  auto enc = tok->encode_pair("Hello world", "Hello world");
  // Two separators stand between the texts where BERT has one. The second text gets the same ids
  // as the first, so no space is put in front of it.
  EXPECT_EQ(enc.ids, (std::vector<int>{0, 31414, 232, 2, 2, 31414, 232, 2}));
  // One opening token and three separators, so a pair has room for one text token fewer than with
  // BERT at the same length.
  EXPECT_EQ(tok->num_special_tokens(true), 4);
}

TEST(TokenizerText, SpecialTokensWrittenInTheTextStayWhole) {
  auto bert = mt::Tokenizer::from_file(kData + "/tokenizers/bert-base-uncased/tokenizer.json");
  // The mask arrives as the single id 103 in the middle of the sentence. It has to be cut out
  // before lower-casing and punctuation splitting, which would otherwise turn it into brackets and
  // a word. Turning off add_special_tokens affects the tokens that are added, not those written in
  // the text.
  EXPECT_EQ(bert->encode("paris is the [MASK] of france.", {.add_special_tokens = false}).ids,
            (std::vector<int>{3000, 2003, 1996, 103, 1997, 2605, 1012}));
  auto roberta = mt::Tokenizer::from_file(kData + "/tokenizers/roberta-base/tokenizer.json");
  // <mask> strips the space on its left, so " <mask>" is the mask alone.
  auto ids = roberta->tokenize_ids("Hello <mask>!");
  EXPECT_EQ(ids, (std::vector<int>{31414, 50264, 328}));
}

TEST(TokenizerText, WordPieceContinuationPiecesCarryThePrefix) {
  auto bert = mt::Tokenizer::from_file(kData + "/tokenizers/bert-base-uncased/tokenizer.json");
  // The text is lower-cased and its accent removed before the lookup, and the comma separates the
  // words although there is no space around it.
  auto enc = bert->encode("UNwantéd,running", {.add_special_tokens = false});
  EXPECT_EQ(enc.tokens, (std::vector<std::string>{"unwanted", ",", "running"}));
  enc = bert->encode("tokenization", {.add_special_tokens = false});
  // The longest piece that fits is taken first and the rest is looked up with the prefix, so the
  // second piece is found as ##ization and not as ization.
  EXPECT_EQ(enc.tokens, (std::vector<std::string>{"token", "##ization"}));
  EXPECT_EQ(bert->id_to_token(enc.ids[1]), "##ization");
  EXPECT_EQ(bert->token_to_id("."), 1012);
}

// The rule works on lengths alone: it cuts the longer text token by token until the sum fits, and
// takes from the first on a tie. From 4 + 4 into 7 the first loses one; 9 + 9 into 1 goes down in
// turns to 1 + 1 and then to 0 + 1.
TEST(Truncation, LongestFirstRule) {
  struct Case {
    int a, b, max, want_a, want_b;
  };
  const Case cases[] = {
      {4, 4, 7, 3, 4},     // equal lengths: the second keeps the odd token
      {10, 2, 8, 6, 2},    // the longer text is cut, the shorter kept whole
      {2, 10, 8, 2, 6},
      {10, 10, 8, 4, 4},
      {3, 3, 10, 3, 3},    // fits: unchanged
      {9, 9, 1, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + "+" + std::to_string(c.b) + " into " + std::to_string(c.max));
    // The limit counts text tokens only, so a caller has to subtract the special tokens
    // beforehand.
    auto [a, b] = mt::truncate_longest_first(c.a, c.b, c.max);
    EXPECT_EQ(a, c.want_a);
    EXPECT_EQ(b, c.want_b);
  }
}

TEST(Truncation, EncodePairRespectsMaxLengthAndStrategy) {
  auto bert = mt::Tokenizer::from_file(kData + "/tokenizers/bert-base-uncased/tokenizer.json");
  const std::string premise = "one two three four five six seven eight nine ten";
  const std::string hypothesis = "one two";
  // The pair has 10 + 2 text tokens. A limit of 9 less 3 special tokens leaves 6, so the longer
  // premise is cut to 4 and the hypothesis is kept whole.
  auto enc = bert->encode_pair(premise, hypothesis, {.max_length = 9});
  ASSERT_EQ(enc.ids.size(), 9u);
  // [CLS] 4 premise tokens [SEP] 2 hypothesis tokens [SEP]
  EXPECT_EQ(enc.type_ids, (std::vector<int>{0, 0, 0, 0, 0, 0, 1, 1, 1}));
  // Index 5 is the separator after the opening token and four premise words, and index 6 is the
  // first hypothesis word, whose id matches the first premise word. The premise was therefore cut
  // at its end.
  EXPECT_EQ(enc.ids[5], 102);
  EXPECT_EQ(enc.ids[6], 2028);

  // Cutting the first text alone gives the same result here, because the longest-first rule did
  // not need to touch the hypothesis either.
  auto only_first = bert->encode_pair(premise, hypothesis, {.max_length = 9, .truncation = mt::Truncation::kOnlyFirst});
  EXPECT_EQ(only_first.ids, enc.ids);
  // With the texts swapped the first has 2 tokens but 6 must go, so the strategy cannot meet the
  // limit. It throws rather than cutting the second text.
  EXPECT_THROW(bert->encode_pair(hypothesis, premise, {.max_length = 9, .truncation = mt::Truncation::kOnlyFirst}),
               host::ValueError);
  // A single text gets 2 special tokens, which leaves 3 words within the limit of 5.
  auto single = bert->encode(premise, {.max_length = 5});
  EXPECT_EQ(single.ids, (std::vector<int>{101, 2028, 2048, 2093, 102}));
}

TEST(TokenizerLoading, ClearErrors) {
  EXPECT_THROW(mt::Tokenizer::from_json("{\"model\": 3}"), host::ValueError);
  EXPECT_THROW(mt::Tokenizer::from_json("not json"), host::ValueError);
  // The try block is used instead of EXPECT_THROW because the message is checked too. FAIL is
  // needed: without it the test would pass if nothing were thrown.
  try {
    mt::Tokenizer::from_json(R"({"model": {"type": "WordLevel", "vocab": {}}})", "t.json");
    FAIL();
  } catch (const host::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("unsupported model type 'WordLevel'"), std::string::npos) << e.what();
  }
  try {
    // The model part is complete, so the normalizer is the cause of the error. Skipping an unknown
    // step would give wrong ids without any sign of it.
    mt::Tokenizer::from_json(
        R"({"model": {"type": "WordPiece", "vocab": {"[UNK]": 0}}, "normalizer": {"type": "Nmt"}})", "t.json");
    FAIL();
  } catch (const host::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("unsupported normalizer type 'Nmt'"), std::string::npos) << e.what();
  }
  EXPECT_THROW(mt::Tokenizer::from_directory("/nonexistent-dir"), host::ValueError);
}

// Random truncations and byte flips of a real tokenizer.json must fail cleanly or load.
TEST(TokenizerLoading, CorruptJsonFailsCleanly) {
  std::ifstream in(kData + "/models/tiny-bert/tokenizer.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::uint32_t state = 12345;
  // The sequence is the same on every run, so a failing round can be found again.
  auto next = [&] { return state = state * 1664525u + 1013904223u; };
  for (int round = 0; round < 300; ++round) {
    std::string t = text;
    if (round % 3 == 0) {
      // Every third round shortens the text. JSON cut in the middle is normally a syntax error,
      // while the byte changes below can also leave valid JSON with wrong content.
      t.resize(next() % t.size());
    } else {
      // The right side of an assignment is evaluated first, so the new byte is drawn before its
      // position. That order is fixed by the language and keeps the rounds repeatable.
      for (int k = 0; k < 4; ++k) t[next() % t.size()] = static_cast<char>(next() & 0xff);
    }
    try {
      // A damaged file may load and reveal the damage only when text is encoded, so a pair is
      // encoded as well. The catch accepts the library's base error type; any other exception
      // fails the test.
      auto tok = mt::Tokenizer::from_json(t, "fuzz");
      (void)tok->encode_pair("the cat sat", "a dog");
    } catch (const host::Error&) {
    }
  }
}

}  // namespace

namespace {

// Turns each group of three bytes into four characters of six bits. It is needed because the
// charsmap is binary and a JSON string cannot hold it as it is. An empty input gives an empty
// string.
std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // The bound is written as i + 2 < size() because size() - 2 would wrap around for inputs of
  // fewer than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts stop bytes of 0x80 and above from being extended as negative numbers, which would
    // set bits of their neighbours.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  // One or two bytes are left over. They are padded with zero bits and the missing characters
  // become equals signs: M gives TQ== and Ma gives TWE=.
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += i + 1 < bytes.size() ? std::string(1, kAlphabet[(v >> 6) & 63]) + "=" : std::string("==");
  }
  return out;
}

// A DeBERTa-v3 directory downloaded with tokenizer.json has the same pipeline written out:
// Strip, Precompiled (base64 charsmap), Replace, Metaspace, Unigram. Written here from the
// spm.model, it must reproduce the vectors through the tokenizer.json path.
TEST(TokenizerVectors, DebertaV3UnigramFromTokenizerJson) {
  // The pieces, scores, unknown id and charsmap are taken from the model file, so the JSON built
  // here differs from it in form and not in content.
  auto spm = mt::SentencePieceModel::from_file(kData + "/tokenizers/deberta-v3/spm.model");
  json vocab = json::array();
  // A Unigram vocabulary is an array in which the position is the id, so the pieces must be added
  // in their original order. Each entry becomes a two-element array of text and score.
  for (const auto& p : spm.pieces) vocab.push_back({p.text, p.score});
  json added = json::array();
  // These tokens are registered by content so that they are recognised whole in a text. The ids
  // match those asserted in the spm.model test.
  for (auto [content, id] : std::vector<std::pair<std::string, int>>{
           {"[PAD]", 0}, {"[CLS]", 1}, {"[SEP]", 2}, {"[UNK]", 3}, {"[MASK]", 128000}}) {
    added.push_back({{"id", id}, {"content", content}, {"special", true}});
  }
  // The stages are listed in the order in which text passes through them, and the order inside the
  // normalizer counts too: runs of spaces are merged after the charsmap has been applied, so
  // spaces it produces are merged as well. In the templates the number after the colon is the type
  // id, so the last separator belongs to the second text.
  json j = {
      {"added_tokens", added},
      {"normalizer",
       {{"type", "Sequence"},
        {"normalizers",
         {{{"type", "Strip"}, {"strip_left", true}, {"strip_right", true}},
          {{"type", "Precompiled"}, {"precompiled_charsmap", base64(spm.precompiled_charsmap)}},
          {{"type", "Replace"}, {"pattern", {{"Regex", " {2,}"}}}, {"content", " "}}}}}},
      {"pre_tokenizer", {{"type", "Metaspace"}, {"replacement", "\xe2\x96\x81"}, {"prepend_scheme", "always"}, {"split", true}}},
      {"post_processor",
       {{"type", "TemplateProcessing"},
        {"single", "[CLS]:0 $A:0 [SEP]:0"},
        {"pair", "[CLS]:0 $A:0 [SEP]:0 $B:1 [SEP]:1"},
        {"special_tokens",
         {{"[CLS]", {{"id", "[CLS]"}, {"ids", {1}}, {"tokens", {"[CLS]"}}}},
          {"[SEP]", {{"id", "[SEP]"}, {"ids", {2}}, {"tokens", {"[SEP]"}}}}}}}},
      {"model", {{"type", "Unigram"}, {"unk_id", spm.unk_id}, {"vocab", vocab}, {"byte_fallback", false}}},
  };
  // The object is written out and parsed again, so the test takes the same route as a file on
  // disk.
  auto tok = mt::Tokenizer::from_json(j.dump(), "deberta-v3 tokenizer.json");
  check_vectors(*tok, read_json(kData + "/tokenizers/deberta-v3/test_vectors.json"));
  auto from_spm = mt::Tokenizer::from_directory(kData + "/tokenizers/deberta-v3");
  // The two loaders are also compared directly on a pair. The double space in the second text
  // makes the Replace step matter: without it the two results could differ.
  EXPECT_EQ(tok->encode_pair("A man sleeps.", "Someone  rests").ids,
            from_spm->encode_pair("A man sleeps.", "Someone  rests").ids);
}

}  // namespace
