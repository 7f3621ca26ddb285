#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "error_of.hpp"
#include "host/errors.hpp"
#include "models/builtin_scorer.hpp"
#include "models/pair.hpp"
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
  EXPECT_DOUBLE_EQ(table->score("The cat sat.", "A cat sat."), 0.9);
  // The file's text is looked up, never split: the premise holds the separator.
  EXPECT_DOUBLE_EQ(table->score("It's here, 'she said", "Yes."), 0.25);
  EXPECT_EQ(error_of<host::KeyError>([&] { table->score("x", "y"); }),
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
  EXPECT_EQ(models::backend()->name(), "builtin lexical alignment");
  const double s = models::FaithfulnessModel::score("('The cat sat.', 'The cat sat.')");
  EXPECT_EQ(s, models::LexicalAlignmentScorer().score_texts("The cat sat.", "The cat sat."));
  EXPECT_GT(s, 0.7);
  models::configure({.nli_model = "builtin-v2"});
  EXPECT_EQ(models::backend()->name(), models::AlignmentScorer::shipped()->name());
  EXPECT_EQ(models::FaithfulnessModel::score("('The cat sat.', 'The cat sat.')"),
            models::AlignmentScorer::shipped()->score_texts("The cat sat.", "The cat sat."));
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

// A batch scored through the scheduler: every value is the one a pass of its own gives, a
// repeated pair included; the scores are kept, so the same pairs again are lookups.
TEST(ScoringModels, BatchGivesEveryPairItsOwnValue) {
  const std::string dir = std::string(LLM_METRICS_TEST_TRANSFORMER_DIR) + "/bert-nli";
  const auto backend = models::make_backend({.nli_model = dir, .threads = 3});
  const auto nli = models::transformer::NliModel::load(dir);
  const std::vector<models::Pair> pairs = {
      {"the model was trained on new data", "the model was trained"},
      {"we present a novel approach", "a novel approach"},
      {"the model was trained on new data", "the model was trained"},
      {"data", "the neural network model"},
      // The separator and quotes inside both texts: scored as the pair it is.
      {"It's here, 'she said', 'Yes.'", "'No', 'he said', it's gone."},
  };
  const std::vector<double> got = backend->score_batch(pairs);
  ASSERT_EQ(got.size(), pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_EQ(got[i], nli->entailment_probability(pairs[i].premise, pairs[i].hypothesis)) << i;
  }
  EXPECT_EQ(backend->score_batch(pairs), got);
  EXPECT_EQ(backend->score(pairs[4].premise, pairs[4].hypothesis), got[4]);
  // A pair the model cannot take fails the batch with its own reason.
  std::string long_hypothesis;
  for (int i = 0; i < 60; ++i) long_hypothesis += "the model ";
  const std::vector<models::Pair> failing = {{"data", "the model"}, {"data", long_hypothesis}};
  EXPECT_THROW(backend->score_batch(failing), host::ValueError);
  // A backend that does not batch scores pair by pair.
  const auto builtin = models::make_backend({});
  const std::vector<double> lexical = builtin->score_batch(pairs);
  for (std::size_t i = 0; i < pairs.size(); ++i)
    EXPECT_EQ(lexical[i], builtin->score(pairs[i].premise, pairs[i].hypothesis)) << i;
}

// A thread's batch route sees the batches of a backend's pair scorer, and nothing else does.
TEST(ScoringModels, BatchRouteTakesTheThreadsBatches) {
  const auto backend = models::make_backend({});
  const models::PairScorer scorer = models::pair_scorer(backend);
  const std::vector<models::Pair> pairs = {{"The cat sat.", "A cat sat."}, {"a", "b"}};
  size_t routed = 0;
  {
    const models::BatchRoute route([&](const models::EntailmentBackend& b, std::span<const models::Pair> p) {
      routed += p.size();
      return b.score_batch(p);
    });
    EXPECT_EQ(scorer(pairs), backend->score_batch(pairs));
  }
  EXPECT_EQ(routed, pairs.size());
  (void)scorer(pairs);
  EXPECT_EQ(routed, pairs.size());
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
    std::vector<models::Pair> batch;
    for (const auto& [p, h] : pairs) batch.push_back({p, h});
    const std::vector<double> got = models::pair_scorer(models::backend())(batch);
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
    const std::vector<models::Pair> batch = {{premise, "the model was trained"}};
    return models::configured_pair_scorer()(batch).at(0);
  };
  const double parent = chunk("the model was trained on data");
  const double want = models::transformer::NliModel::load(dir)->entailment_probability("new data", "the model was trained");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(60);  // a child waiting for threads it does not have ends here
    const double got = chunk("new data");
    _exit(got == want ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_GE(parent, 0.0);
  models::configure({});
}
#endif
