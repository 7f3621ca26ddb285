#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "error_of.hpp"
#include "host/errors.hpp"
#include "models/builtin_scorer.hpp"
#include "models/pair_text.hpp"
#include "models/prefetch.hpp"
#include "models/scoring.hpp"
#include "models/table_scorer.hpp"

namespace {

using test_support::error_of;

std::string data(const std::string& name) {
  return std::string(LLM_METRICS_MODELS_TEST_DATA) + "/" + name;
}

}  // namespace

TEST(PairText, RoundTripAndAmbiguity) {
  const std::string t = models::make_pair_text("It's raining.", "Rain's falling.");
  EXPECT_EQ(t, "('It's raining.', 'Rain's falling.')");  // nothing escaped
  auto p = models::parse_pair_text(t);
  EXPECT_EQ(p.premise, "It's raining.");
  EXPECT_EQ(p.hypothesis, "Rain's falling.");
  // A separator inside a text: split at the last one, giving the premise the rest.
  p = models::parse_pair_text("('a', 'b', 'c')");
  EXPECT_EQ(p.premise, "a', 'b");
  EXPECT_EQ(p.hypothesis, "c");
  p = models::parse_pair_text("('', '')");
  EXPECT_EQ(p.premise, "");
  EXPECT_EQ(p.hypothesis, "");
}

TEST(PairText, MalformedTextsAreNamed) {
  for (const char* bad : {"plain text", "('no separator')", "('a', 'b'", "a', 'b')", "('"}) {
    SCOPED_TRACE(bad);
    const std::string msg = error_of<host::ValueError>([&] { models::parse_pair_text(bad); });
    EXPECT_EQ(msg.rfind("malformed pair text", 0), 0u) << msg;
    EXPECT_NE(msg.find(bad), std::string::npos) << msg;
  }
}

TEST(TableScorer, ReplaysScoresAndNamesUnknownPairs) {
  auto table = models::TableScorer::load(data("scores.jsonl"));
  EXPECT_EQ(table->size(), 2u);
  EXPECT_DOUBLE_EQ(table->score("('The cat sat.', 'A cat sat.')", "", ""), 0.9);
  EXPECT_DOUBLE_EQ(table->score("('It's here, 'she said', 'Yes.')", "", ""), 0.25);
  EXPECT_EQ(error_of<host::KeyError>([&] { table->score("('x', 'y')", "x", "y"); }),
            "pair text not in score table '" + data("scores.jsonl") + "': \"('x', 'y')\"");
}

TEST(TableScorer, BadTablesNameFileAndLine) {
  struct Case {
    const char* file;
    const char* want;
  };
  const Case cases[] = {
      {"nan.jsonl", ":2: malformed JSON"},
      {"range.jsonl", ":1: score 1.5 is outside [0, 1]"},
      {"badtext.jsonl", ":2: \"text\" must be a string (the pair text)"},
      {"conflict.jsonl", ":2: the pair text is listed twice with different scores"},
      {"missing.jsonl", "' cannot be opened"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string msg =
        error_of<host::ValueError>([&] { models::TableScorer::load(data(c.file)); });
    EXPECT_NE(msg.find(c.want), std::string::npos) << msg;
  }
}

TEST(TableScorer, DeepNestingIsRefusedNamingTheLine) {
  const std::string path = std::string(LLM_METRICS_BINARY_DIR) + "/tests/deep-scores.jsonl";
  std::ofstream(path) << "{\"text\": \"('a', 'b')\", \"score\": 0.5}\n{\"text\": "
                      << std::string(100000, '[') << std::string(100000, ']') << "}\n";
  EXPECT_EQ(error_of<host::ValueError>([&] { models::TableScorer::load(path); }),
            path + ":2: JSON nested deeper than 256 levels at byte 264 of the line");
}

TEST(BuiltinScorer, InRangeDeterministicAndSensible) {
  const models::LexicalAlignmentScorer s;
  const std::string premise =
      "The city council approved a budget of 3.5 million dollars on Tuesday, "
      "after a long debate led by Mayor Jane Smith.";
  const double same = s.score_texts(premise, "The council approved a budget of 3.5 million dollars.");
  const double wrong_number = s.score_texts(premise, "The council approved a budget of 7 million dollars.");
  const double wrong_name = s.score_texts(premise, "Mayor John Brown led the debate.");
  const double right_name = s.score_texts(premise, "Mayor Jane Smith led the debate.");
  const double negated = s.score_texts(premise, "The council did not approve a budget.");
  const double unrelated = s.score_texts(premise, "Volcanic ash grounded flights across Europe.");
  for (double x : {same, wrong_number, wrong_name, right_name, negated, unrelated}) {
    EXPECT_GE(x, 0.0);
    EXPECT_LE(x, 1.0);
  }
  EXPECT_GT(same, wrong_number);
  EXPECT_GT(right_name, wrong_name);
  EXPECT_GT(same, negated);
  EXPECT_GT(same, unrelated);
  EXPECT_GT(same, 0.5);
  EXPECT_LT(unrelated, 0.1);
  EXPECT_EQ(s.score_texts(premise, "The council approved a budget."),
            s.score_texts(premise, "The council approved a budget."));
  EXPECT_DOUBLE_EQ(s.score_texts("", ""), 0.5);
}

TEST(ScoringModels, StaticScoreUsesTheConfiguredBackend) {
  models::configure({.nli_model = "table:" + data("scores.jsonl")});
  EXPECT_DOUBLE_EQ(models::FaithfulnessHFModel::score("('The cat sat.', 'A cat sat.')"), 0.9);
  EXPECT_DOUBLE_EQ(models::FaithfulnessCpuModel::score("('The cat sat.', 'A cat sat.')"), 0.9);
  EXPECT_THROW(models::FaithfulnessModel::score("('Other.', 'Pair.')"), host::KeyError);
  EXPECT_THROW(models::FaithfulnessModel::score("not a pair text"), host::ValueError);
  models::configure({});
  EXPECT_EQ(models::backend()->name(), models::AlignmentScorer::shipped()->name());
  const double s = models::FaithfulnessModel::score("('The cat sat.', 'The cat sat.')");
  EXPECT_EQ(s, models::AlignmentScorer::shipped()->score_texts("The cat sat.", "The cat sat."));
  EXPECT_GT(s, 0.7);
  models::configure({.nli_model = "/no/such/model/dir"});
  EXPECT_THROW(models::backend(), host::Error);
  models::configure({});
}

#ifdef LLM_METRICS_TEST_TRANSFORMER_DIR
#include "models/transformer/models.hpp"

TEST(ScoringModels, TransformerDirectoryScoresTheEntailmentProbability) {
  const std::string dir = std::string(LLM_METRICS_TEST_TRANSFORMER_DIR) + "/bert-nli";
  models::configure({.nli_model = dir, .threads = 1});
  const std::string pair = models::make_pair_text("A man is sleeping.", "A person rests.");
  const double s = models::FaithfulnessModel::score(pair);
  EXPECT_GE(s, 0.0);
  EXPECT_LE(s, 1.0);
  // The same number the engine gives, also from the cache on the second call.
  const auto nli = models::transformer::NliModel::load(dir);
  EXPECT_DOUBLE_EQ(s, nli->entailment_probability("A man is sleeping.", "A person rests."));
  EXPECT_DOUBLE_EQ(models::FaithfulnessHFModel::score(pair), s);
  EXPECT_NE(models::backend()->name().find("transformer"), std::string::npos);
  // A directory that is not a model is named.
  models::configure({.nli_model = LLM_METRICS_MODELS_TEST_DATA});
  try {
    models::backend();
    FAIL();
  } catch (const host::Error& e) {
    EXPECT_NE(std::string(e.what()).find(LLM_METRICS_MODELS_TEST_DATA), std::string::npos) << e.what();
  }
  models::configure({});
}

// A chunk scored through the scheduler: its calls (one of them made only for some scores, as
// the detector's direct comparison is) all find their score computed ahead, and every value
// is the one a direct call gives.
TEST(ScoringModels, PrefetchedChunkReadsEveryScoreComputedAhead) {
  const std::string dir = std::string(LLM_METRICS_TEST_TRANSFORMER_DIR) + "/bert-nli";
  models::configure({.nli_model = dir, .threads = 3});
  const auto nli = models::transformer::NliModel::load(dir);
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"the model was trained on new data", "the model was trained"},
      {"we present a novel approach", "a novel approach"},
      {"the model was trained on new data", "the model was trained"},
      {"data", "the neural network model"},
  };
  int runs = 0, misses = 0;
  auto chunk = [&] {
    ++runs;
    std::vector<double> out;
    auto score = [&](const std::string& premise, const std::string& hypothesis) {
      const std::string text = models::make_pair_text(premise, hypothesis);
      if (models::detail::PairTextRecorder::active() == nullptr && !models::backend()->known_score(text)) ++misses;
      return models::FaithfulnessModel::score(text);
    };
    for (const auto& [p, h] : pairs) out.push_back(score(p, h));
    if (out[0] > 0.0) out.push_back(score("only asked for after a score", "a score"));
    return out;
  };
  const std::vector<double> got = models::score_prefetched(*models::backend(), chunk);
  EXPECT_EQ(runs, 3);  // two runs that learn the pair texts, one that scores
  EXPECT_EQ(misses, 0);
  ASSERT_EQ(got.size(), pairs.size() + 1);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_EQ(got[i], nli->entailment_probability(pairs[i].first, pairs[i].second)) << i;
  }
  EXPECT_EQ(got.back(), nli->entailment_probability("only asked for after a score", "a score"));
  // A pair the model cannot take is left out of the prefetch; its own call reports why, and
  // a chunk that fails fails in its real run, not in the runs that learn its pairs.
  std::string long_hypothesis;
  for (int i = 0; i < 60; ++i) long_hypothesis += "the model ";
  auto failing = [&] {
    ++runs;
    return models::FaithfulnessModel::score(models::make_pair_text("data", long_hypothesis));
  };
  runs = 0;
  EXPECT_THROW(models::score_prefetched(*models::backend(), failing), host::ValueError);
  EXPECT_EQ(runs, 3);
  models::configure({});
  // A backend that gains nothing from it runs the chunk once.
  runs = 0;
  models::score_prefetched(*models::backend(), chunk);
  EXPECT_EQ(runs, 1);
}

// A chunk whose pairs make one batch leaves the other workers idle; its pass then takes their
// cores as a team, and every pair still gets the bits of a pass of its own.
TEST(ScoringModels, ALoneBatchOnIdleWorkersGivesEachPairItsOwnValue) {
  const std::string dir = std::string(LLM_METRICS_TEST_TRANSFORMER_DIR) + "/bert-nli";
  models::configure({.nli_model = dir, .threads = 4});
  const auto nli = models::transformer::NliModel::load(dir);
  const std::vector<std::string> words = {"model", "data", "network", "approach", "method", "result"};
  // Twice, with other pairs: the first chunk starts the workers, the second finds them waiting.
  for (const std::string end : {"was new", "was old"}) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const std::string& a : words) {
      for (const std::string& b : words) pairs.emplace_back("the " + a + " was trained on new " + b, "the " + b + " " + end);
    }
    auto chunk = [&] {
      std::vector<double> out;
      for (const auto& [p, h] : pairs) out.push_back(models::FaithfulnessModel::score(models::make_pair_text(p, h)));
      return out;
    };
    const std::vector<double> got = models::score_prefetched(*models::backend(), chunk);
    ASSERT_EQ(got.size(), pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      EXPECT_EQ(got[i], nli->entailment_probability(pairs[i].first, pairs[i].second)) << end << " " << i;
    }
  }
  models::configure({});
}

// A Python worker process forked after the model ran has none of its worker threads: it must
// start its own instead of waiting for them.
TEST(ScoringModels, AForkedChildScoresWithWorkersOfItsOwn) {
  const std::string dir = std::string(LLM_METRICS_TEST_TRANSFORMER_DIR) + "/bert-nli";
  models::configure({.nli_model = dir, .threads = 2});
  auto chunk = [](const std::string& premise) {
    return [premise] {
      return models::FaithfulnessModel::score(models::make_pair_text(premise, "the model was trained"));
    };
  };
  const double parent = models::score_prefetched(*models::backend(), chunk("the model was trained on data"));
  const double want = models::transformer::NliModel::load(dir)->entailment_probability("new data", "the model was trained");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(60);  // a child waiting for threads it does not have ends here
    const double got = models::score_prefetched(*models::backend(), chunk("new data"));
    _exit(got == want ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_GE(parent, 0.0);
  models::configure({});
}
#endif
