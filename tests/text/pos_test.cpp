// The "en_core_web_sm" pipeline: the single-fact answers, tagging quality on the EWT test
// split, and clean failures for absent or damaged model files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/errors.hpp"
#include "perceptron.hpp"
#include "text/pos.hpp"

namespace {

namespace fs = std::filesystem;

// The model shipped in the source tree. The damage tests copy its bytes, and the accuracy test
// loads it directly.
const fs::path kModel = fs::path(LLM_METRICS_SOURCE_DIR) / "data" / "tagger" / "en_core_web_sm.bin";

std::vector<std::string> upos(const std::vector<text::Token>& tokens) {
  std::vector<std::string> out;
  for (const auto& t : tokens) out.push_back(t.pos_);
  return out;
}

// A single fact is a text whose tokens are all proper nouns or prepositions, so the answers here
// rest on the tokenizer and the tagger together.
TEST(Pipeline, SingleFactAnswers) {
  const auto nlp = text::load_pipeline("en_core_web_sm");
  struct Case {
    std::string text;
    bool want;
  };
  // One token of another kind is enough for false: the full stop in "Paris.", the number in "in
  // 1889", the possessive ending in "Obama's". The empty text has no token that could break the
  // rule, so it is true.
  const Case cases[] = {
      {"Paris", true},
      {"New York City", true},
      {"in Paris", true},
      {"in New York", true},
      {"Paris.", false},
      {"The capital is Paris", false},
      {"1889", false},
      {"in 1889", false},
      {"Obama's", false},
      {"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text::is_single_fact(nlp->tag(c.text)), c.want);
  }
}

TEST(Pipeline, TagsOfShortAnswers) {
  const auto nlp = text::load_pipeline("en_core_web_sm");
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // Among the cases, "Paris.", "in 1889" and "Obama's" show the tags behind the false answers
  // above. The longer ones test context: "has" is a VERB before "a car" and an AUX before "left",
  // though the word is the same. "did n't" is already split in the input and must stay two tokens.
  const Case cases[] = {
      {"Paris", {"PROPN"}},
      {"New York City", {"PROPN", "PROPN", "PROPN"}},
      {"in New York", {"ADP", "PROPN", "PROPN"}},
      {"Paris.", {"PROPN", "PUNCT"}},
      {"The capital is Paris", {"DET", "NOUN", "AUX", "PROPN"}},
      {"in 1889", {"ADP", "NUM"}},
      {"Obama's", {"PROPN", "PART"}},
      {"She did n't know that it rained .", {"PRON", "AUX", "PART", "VERB", "SCONJ", "PRON", "VERB", "PUNCT"}},
      {"He has a car and has left .", {"PRON", "VERB", "DET", "NOUN", "CCONJ", "AUX", "VERB", "PUNCT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(upos(nlp->tag(c.text)), c.want);
  }
}

// What the tagger decides for the two answers whose result depends on it.
TEST(Pipeline, SingleFactFollowsTheTags) {
  const auto nlp = text::load_pipeline("en_core_web_sm");
  // No tags are fixed for these two names. The test works out the rule from whatever tags come
  // back and requires is_single_fact to agree, so a retrained model may change the answer without
  // failing here.
  for (const char* t : {"Dr. Who", "Leonardo da Vinci"}) {
    SCOPED_TRACE(t);
    const auto tokens = nlp->tag(t);
    // The string_view makes this compare characters; two plain char pointers would compare
    // addresses. "Dr. Who" has two tokens because "Dr." keeps its full stop.
    ASSERT_EQ(tokens.size(), std::string_view(t) == "Dr. Who" ? 2u : 3u);
    bool all = true;
    for (const auto& tok : tokens) all = all && (tok.pos_ == "PROPN" || tok.pos_ == "ADP");
    EXPECT_EQ(text::is_single_fact(tokens), all);
  }
}

// Of the two spaces, the first merely separates the words and the second becomes a token of its
// own. SPACE is neither a proper noun nor a preposition, so doubling a space turns a single fact
// into a false answer.
TEST(Pipeline, ExtraWhiteSpaceIsTaggedSpace) {
  const auto tokens = text::load_pipeline("en_core_web_sm")->tag("in  Paris");
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(tokens[1].text, " ");
  EXPECT_EQ(tokens[1].pos_, "SPACE");
  EXPECT_FALSE(text::is_single_fact(tokens));
}

// Repeated loads must give equal handles, so asking again is no reason to read the model a second
// time.
TEST(Pipeline, LoadedOncePerProcess) {
  EXPECT_EQ(text::load_pipeline("en_core_web_sm"), text::load_pipeline("en_core_web_sm"));
}

TEST(Pipeline, UnknownNameIsAnImportError) {
  EXPECT_THROW(text::load_pipeline("en_core_web_lg"), host::ImportError);
}

// One pipeline is shared by four threads, so tag must not keep changing state in it. The reference
// answer is computed first, on a single thread.
TEST(Pipeline, TaggingIsThreadSafe) {
  const auto nlp = text::load_pipeline("en_core_web_sm");
  const std::string text = "The Eiffel Tower was finished in 1889 in Paris. It is 330 m tall.";
  const auto want = upos(nlp->tag(text));
  // Sized before the threads start, so the vector does not move while they run. Each thread writes
  // just its own element, which is why no lock is needed.
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. Everything else is
    // captured by reference and must live until the joins below.
    threads.emplace_back([&, i] {
      // Each pass overwrites the one before, so the result compared is that of the 50th.
      for (int k = 0; k < 50; ++k) got[i] = upos(nlp->tag(text));
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

TEST(Pipeline, BadInputFailsCleanly) {
  const auto nlp = text::load_pipeline("en_core_web_sm");
  try {
    // "Paris " fills bytes 0 to 5. The byte 0xc3 at 6 opens a two-byte sequence, but 0x28 cannot
    // continue one, so the error names offset 6, where the sequence starts.
    nlp->tag("Paris \xc3\x28");
    ADD_FAILURE() << "no error";
  } catch (const host::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("byte offset 6"), std::string::npos) << e.what();
  }
  // The explicit length, 5 + 1 + 6 = 12, keeps the NUL and what follows it; without it the string
  // would end at "Paris".
  const auto nul = nlp->tag(std::string("Paris\0London", 12));
  EXPECT_FALSE(nul.empty());
  std::string big;
  while (big.size() < 1'000'000) big += "lorem ipsum dolor sit amet ";
  // The repeated piece is 27 bytes long and holds five words, hence the count below. The space at
  // the very end adds no token.
  const auto many = nlp->tag(big);
  EXPECT_EQ(many.size(), 5 * (big.size() / 27));
}

// Single pieces of a megabyte that strip, or fail to strip, one affix at a time: each must
// take linear time (a quadratic tokenizer would not finish here).
TEST(Pipeline, LongPiecesStayLinear) {
  const auto nlp = text::load_pipeline("en_core_web_sm");
  const size_t n = 1'000'000;
  struct Case {
    std::string text;
    size_t tokens;
  };
  std::string alternating;
  while (alternating.size() < n) alternating += "a!";
  // The counts follow from which affixes come off one at a time. Opening brackets do, giving n
  // tokens, while a run of full stops or of exclamation marks stays one. The address followed by
  // ")))" gives the address and three brackets, 1 + 3 = 4.
  const Case cases[] = {
      {std::string(n, '('), n},
      {std::string(n, '.'), 1},
      {std::string(n, '!'), 1},
      {std::string(n, 'x') + "'s", 2},
      {"http://" + std::string(n, 'a') + ")))", 4},
      {std::string(n, 'a') + "@" + std::string(n, 'b'), 1},
      {alternating, 2},  // no infix at "!": the last mark comes off, the rest stays whole
  };
  for (const Case& c : cases) {
    // The label is cut to 12 characters so that a failure does not print a megabyte of text.
    SCOPED_TRACE(c.text.substr(0, 12));
    EXPECT_EQ(nlp->tag(c.text).size(), c.tokens);
  }
}

// Copies of the shipped model, damaged in one way each.
class DamagedModel : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so a test always starts from the undamaged bytes.
  void SetUp() override {
    dir_ = fs::path(LLM_METRICS_BINARY_DIR) / "tests" / "text_test_models";
    fs::create_directories(dir_);
    std::ifstream in(kModel, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    bytes_ = ss.str();
    // The damage below indexes into bytes_ and subtracts 8 from its size, which would wrap around
    // for an empty string. A missing model has to stop here.
    ASSERT_GT(bytes_.size(), 1000u);
  }
  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path p = dir_ / name;
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before its path is returned and loaded.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // The error message of loading `file`, which must fail with an ImportError.
  std::string load_error(const fs::path& file) {
    try {
      text::load_pipeline_from(file);
    } catch (const host::ImportError& e) {
      return e.what();
    }
    // Reached when loading succeeds. The empty string returned next also fails the caller's
    // message checks.
    ADD_FAILURE() << "loaded " << file;
    return {};
  }
  fs::path dir_;
  std::string bytes_;
};

TEST_F(DamagedModel, EachDamageIsReported) {
  std::string flipped = bytes_;
  // XOR with 0x40 flips exactly one bit, so the byte is sure to differ from the original whatever
  // its value.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x40);
  std::string magic = bytes_;
  // This also makes the checksum wrong, since the sum covers the first byte. Expecting "bad magic"
  // therefore fixes the order of the checks: magic first, checksum after it.
  magic[0] = 'X';
  // A future format version, with a checksum that matches it.
  std::string version = bytes_.substr(0, bytes_.size() - 8);
  version[8] = 2;
  // The file ends with an 8-byte FNV-1a sum of all the bytes before it. It is computed after the
  // version byte is changed; with the old sum the loader would report a checksum mismatch and not
  // reach the version message.
  const uint64_t sum = text::detail::fnv1a64(version);
  version.append(reinterpret_cast<const char*>(&sum), 8);

  struct Case {
    fs::path file;
    std::string message;
  };
  const Case cases[] = {
      {dir_ / "absent.bin", "tagger model file not found"},
      {write("empty.bin", ""), "bad magic"},
      {write("truncated.bin", bytes_.substr(0, bytes_.size() / 3)), "checksum mismatch"},
      {write("flipped.bin", flipped), "checksum mismatch"},
      {write("magic.bin", magic), "bad magic"},
      {write("version.bin", version), "format version 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    const std::string msg = load_error(c.file);
    EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
    // The message must name the file as well as the damage.
    EXPECT_NE(msg.find(c.file.string()), std::string::npos) << msg;
  }
}

// The counterpart to the damage cases: an exact copy written to the same directory loads and tags,
// so their failures come from the changed bytes and not from the place or the way of writing.
TEST_F(DamagedModel, SoundCopyLoads) {
  EXPECT_EQ(upos(text::load_pipeline_from(write("copy.bin", bytes_))->tag("in Paris")),
            (std::vector<std::string>{"ADP", "PROPN"}));
}

// UPOS accuracy on the EWT test split with its gold tokens; the model was trained on the
// training split only.
TEST(Tagger, AccuracyOnEwtTest) {
  const auto tagger = text::detail::PerceptronTagger::load(kModel);
  std::ifstream in(std::string(LLM_METRICS_TEST_DATA_DIR) + "/ud-english-ewt/en_ewt-ud-test.conllu");
  ASSERT_TRUE(in);
  size_t n = 0, ok = 0;
  std::map<std::string, size_t> tp, pred, gold;
  std::vector<std::string> words, want;
  // Tags the sentence collected so far, adds it to the counts and clears it. Doing nothing when
  // there are no words makes it harmless to call after repeated blank lines or at the end of the
  // file.
  auto flush = [&] {
    if (words.empty()) return;
    std::vector<std::string_view> views(words.begin(), words.end());
    // Tagging takes two steps: tag() labels the words, and upos_sequence() turns those labels into
    // UPOS with the words at hand.
    const auto got = tagger.upos_sequence(views, tagger.tag(views));
    for (size_t i = 0; i < got.size(); ++i) {
      ++n;
      // pred counts what the tagger said, gold what the treebank says, and tp the cases where both
      // agree. Precision and recall below divide the same tp by one or the other.
      ++pred[std::string(got[i])];
      ++gold[want[i]];
      if (got[i] == want[i]) ++ok, ++tp[want[i]];
    }
    words.clear();
    want.clear();
  };
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) {
      flush();
      continue;
    }
    if (line[0] == '#') continue;
    std::vector<std::string> cols;
    std::stringstream ss(line);
    for (std::string c; std::getline(ss, c, '\t');) cols.push_back(c);
    // Keeps plain word lines alone; ranges such as "3-4" and empty nodes such as "4.1" have ids
    // with other characters.
    if (cols.size() != 10 || cols[0].find_first_not_of("0123456789") != std::string::npos) continue;
    words.push_back(cols[1]);
    want.push_back(cols[3]);
  }
  // Counts the last sentence when the file does not end with a blank line.
  flush();
  // Guards against a shortened test file, whose accuracy would mean little, and against dividing
  // by zero.
  ASSERT_GT(n, 25000u);
  const double accuracy = static_cast<double>(ok) / static_cast<double>(n);
  EXPECT_GE(accuracy, 0.935);
  // These two tags decide the single-fact answer, so they have floors of their own that a good
  // overall accuracy cannot hide. If the tagger gave 100 words PROPN, at least 80 of them would
  // have to be right.
  for (const char* t : {"PROPN", "ADP"}) {
    const double precision = static_cast<double>(tp[t]) / static_cast<double>(pred[t]);
    const double recall = static_cast<double>(tp[t]) / static_cast<double>(gold[t]);
    RecordProperty(std::string(t) + "_precision", std::to_string(precision));
    RecordProperty(std::string(t) + "_recall", std::to_string(recall));
    EXPECT_GE(precision, 0.80) << t;
    EXPECT_GE(recall, 0.80) << t;
  }
  RecordProperty("upos_accuracy", std::to_string(accuracy));
}

}  // namespace
