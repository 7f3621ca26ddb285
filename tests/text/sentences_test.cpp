// The splitter against NLTK's Punkt: the shared test vectors, this project's own vectors and
// every context of the FRANK validation set (answers recorded by
// tests/data/punkt/make_golden.py), plus the inputs that must fail cleanly.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/data_frame.hpp"
#include "host/errors.hpp"
#include "text/sentences.hpp"

namespace {

// A missing file is recorded by the EXPECT with its path, and the parser then throws on the empty
// input, which ends the calling test.
nlohmann::json read_json(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return nlohmann::json::parse(in);
}

std::vector<std::string> as_strings(const nlohmann::json& j) {
  return j.get<std::vector<std::string>>();
}

// The `context` column of a CSV file, keyed by `id`.
std::map<std::string, std::string> read_contexts(const std::string& path) {
  const host::DataFrame table = host::read_csv(path);
  const auto& ids = table.column("id");
  const auto& contexts = table.column("context");
  // emplace keeps the first row if an id occurs twice.
  std::map<std::string, std::string> out;
  for (size_t r = 0; r < table.num_rows(); ++r)
    out.emplace(ids[r].as_text(), contexts[r].as_text());
  return out;
}

TEST(SentTokenize, AgreesWithNltkOnSharedVectors) {
  const auto doc = read_json(std::string(LLM_METRICS_TEST_DATA_DIR) + "/punkt/english_cases.json");
  // An empty list of cases would otherwise pass without comparing anything.
  ASSERT_GT(doc["cases"].size(), 0u);
  for (const auto& c : doc["cases"]) {
    const std::string text = c["text"];
    SCOPED_TRACE(c["id"].get<std::string>() + ": " + text);
    EXPECT_EQ(text::sent_tokenize(text), as_strings(c["sentences"]));
  }
}

TEST(SentTokenize, AgreesWithNltkOnUnicodeAndDegenerateInputs) {
  const auto doc = read_json(std::string(LLM_METRICS_SOURCE_DIR) + "/tests/data/punkt/extra_cases.json");
  for (const auto& c : doc["cases"]) {
    const std::string text = c["text"];
    SCOPED_TRACE(text);
    EXPECT_EQ(text::sent_tokenize(text), as_strings(c["sentences"]));
  }
}

TEST(SentTokenize, AgreesWithNltkOnEveryFrankContext) {
  const auto golden = read_json(std::string(LLM_METRICS_SOURCE_DIR) + "/tests/data/punkt/frank_valid_spans.json");
  const auto contexts = read_contexts(std::string(LLM_METRICS_EVAL_DATA_DIR) + "/frank_valid.csv");
  ASSERT_GT(golden["contexts"].size(), 100u);
  for (const auto& g : golden["contexts"]) {
    const std::string id = g["id"];
    SCOPED_TRACE(id);
    auto it = contexts.find(id);
    // Must stop here when the id is absent, because the next step dereferences the iterator.
    ASSERT_NE(it, contexts.end());
    const std::string& ctx = it->second;
    std::vector<std::string> want;
    // The recorded answers are byte offsets into the context, with the end excluded: a span of 0
    // and 8 is the first eight bytes. They hold only while the CSV text stays the same byte for
    // byte, including its line breaks and accented letters.
    for (const auto& span : g["byte_spans"]) {
      const size_t b = span[0], e = span[1];
      want.push_back(ctx.substr(b, e - b));
    }
    EXPECT_EQ(text::sent_tokenize(ctx), want);
  }
}

TEST(SentTokenize, TextsWithoutSentencesGiveNone) {
  // The last text consists of a no-break space and an em space, so white space here means
  // Unicode's and not just ASCII's.
  for (const char* t : {"", " ", "\n\t \r\n", "\u00a0\u2003"}) {
    SCOPED_TRACE(t);
    EXPECT_TRUE(text::sent_tokenize(t).empty());
  }
}

TEST(SentTokenize, MalformedUtf8NamesTheByteOffset) {
  struct Case {
    std::string text;
    std::string offset;
  };
  // The offset is that of the first byte of the bad sequence, counted in bytes: "truncated " is 10
  // bytes long, so the cut-off sequence starts at 10. 0xc0 0xaf is "/" written in two bytes, and
  // 0xed 0xa0 0x80 is a surrogate; UTF-8 forbids both. The space after each number keeps 3 from
  // matching 30.
  const Case cases[] = {
      {"ok \xff bad", "byte offset 3 "},
      {"truncated \xe2\x82", "byte offset 10 "},
      {"overlong \xc0\xaf.", "byte offset 9 "},
      {"surrogate \xed\xa0\x80.", "byte offset 10 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      text::sent_tokenize(c.text);
      ADD_FAILURE() << "no error";
    } catch (const host::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.offset), std::string::npos) << e.what();
    }
  }
}

TEST(SentTokenize, NulBytesAreOrdinaryCharacters) {
  // The explicit length of 15 is needed, since the constructor would otherwise stop at the NUL
  // after "One". The first sentence is 3 + 1 + 4 = 8 bytes.
  const std::string text("One\0two. Three.", 15);
  const std::vector<std::string> want = {std::string("One\0two.", 8), "Three."};
  EXPECT_EQ(text::sent_tokenize(text), want);
}

// Inputs that defeat a backtracking implementation: the split must stay linear.
TEST(SentTokenize, HugeTextsWithoutPunctuationStayOneSentence) {
  std::string words;
  while (words.size() < 10'000'000) words += "lorem ipsum dolor ";
  auto s = text::sent_tokenize(words);
  ASSERT_EQ(s.size(), 1u);
  // The text ends with a space, which is not part of the sentence, hence one byte less.
  EXPECT_EQ(s[0].size(), words.size() - 1);

  const std::string one_word(10'000'000, 'a');
  EXPECT_EQ(text::sent_tokenize(one_word), std::vector<std::string>{one_word});

  // The whole run of marks closes the first sentence. An approach that tried again from every mark
  // would need about n² steps, or 10¹² for this million.
  std::string bangs = "Wow" + std::string(1'000'000, '!') + " Yes.";
  s = text::sent_tokenize(bangs);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1], "Yes.");
}

}  // namespace
