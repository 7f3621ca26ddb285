// The faithfulness runner's detector work runs once per record whatever scores (a transformer
// model, a batch scoring function, a function asked pair by pair), and pairs reach the scorer
// as the pairs they are, the separator and quotes inside both texts included.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "faithfulness/corvisk.hpp"
#include "faithfulness/veltrane.hpp"
#include "host/data_frame.hpp"
#include "models/pair.hpp"
#include "models/scoring.hpp"
#include "pipeline/metric_runner.hpp"
#include "pipeline/run.hpp"
#include "text/pos.hpp"

#ifdef LLM_METRICS_TEST_TRANSFORMER_DIR
#include "models/transformer/models.hpp"
#endif

namespace {

using host::Value;
namespace mf = metrics::faithfulness;

// Counts the single-fact checks: each obtains the tagger once, so the count is the number of
// times a response was checked.
struct CountingLoader {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  CountingLoader() {
    mf::set_pipeline_loader([calls = calls](std::string_view name) {
      ++*calls;
      return text::load_pipeline(name);
    });
  }
  ~CountingLoader() { mf::set_pipeline_loader(nullptr); }
  int count() const { return calls->load(); }
};

// 20 records (two chunks of 16): short answers that are single facts get their question.
host::DataFrame table() {
  std::vector<std::vector<Value>> rows;
  for (int i = 0; i < 20; ++i) {
    const std::string n = std::to_string(i);
    rows.push_back({Value("r" + n), Value("Where did Anna go on day " + n + "?"),
                    Value("Anna went to Paris on day " + n + ". She stayed a week. It rained."),
                    Value(i % 2 == 0 ? "Paris" : "Anna went to Rome. She liked it.")});
  }
  return host::DataFrame::from_rows({"id", "question", "context", "response"}, rows);
}

Value config_of(bool rows) {
  return Value::map({{"context_columns", Value::list({"context"})},
                     {"question_column", "question"},
                     {"record_level", true},
                     {"rag", Value::map({{"faithfulness", Value::map({{"use_nlp_model", rows}})}})}});
}

struct Scored {
  Value records;
  int checks = 0;
};

Scored score(const Value& settings, const pipeline::BatchScoringFunction& batch = {},
             const models::ScoringFunction& one = {}) {
  pipeline::register_builtin_runners();
  const pipeline::MetricRunner& runner = pipeline::runner("faithfulness");
  pipeline::MetricRun run = runner.make_run(settings);
  run.batch_scoring_fn = batch;
  run.scoring_fn = one;
  const pipeline::MetricInputs inputs = runner.inputs(table(), run, "records");
  const CountingLoader loader;
  Scored out;
  out.records = Value(pipeline::run_part(runner, run, inputs).records);
  out.checks = loader.count();
  return out;
}

double builtin(const models::Pair& p) { return models::make_backend({})->score(p.premise, p.hypothesis); }

TEST(DetectorBatches, EachRecordIsCheckedOnceWhateverScores) {
  for (bool rows : {false, true}) {
    SCOPED_TRACE(rows ? "row scoring" : "record scoring");
    const Value settings = Value::map({{"config", config_of(rows)}, {"id_column", "id"}});
    // Pair by pair, records one by one: each record's work once, the reference count.
    const Scored one = score(settings, {}, [](std::string_view text) {
      return builtin(models::parse_pair_text(text));
    });
    if (!rows) {
      EXPECT_EQ(one.checks, 20);  // one check per record's response
    }
    int calls = 0;
    const Scored batched = score(settings, [&](const pipeline::ScoringPairs& pairs) {
      ++calls;
      std::vector<Value> out;
      for (const auto& [p, h] : pairs) out.emplace_back(builtin({p, h}));
      return out;
    });
    EXPECT_EQ(batched.checks, one.checks);
    EXPECT_EQ(batched.records.dump(), one.records.dump());
    // One call per chunk, and one more for the direct comparisons of row scoring when due.
    EXPECT_GE(calls, 2);
    EXPECT_LE(calls, rows ? 4 : 2);
#ifdef LLM_METRICS_TEST_TRANSFORMER_DIR
    const Scored model = score(Value::map({{"config", config_of(rows)},
                                           {"id_column", "id"},
                                           {"nli_model", std::string(LLM_METRICS_TEST_TRANSFORMER_DIR) + "/bert-nli"}}));
    EXPECT_EQ(model.checks, one.checks);
    EXPECT_EQ(model.records.size(), 20u);
#endif
  }
}

TEST(DetectorBatches, APairWithTheSeparatorAndQuotesInBothTextsIsScoredAsItself) {
  const std::string context = "It's here, 'she said', 'Yes.'";
  const std::string response = "'No', 'he said', it's gone.";
  const host::DataFrame t = host::DataFrame::from_rows(
      {"context", "response"}, {{Value(context), Value(response)}});
  pipeline::register_builtin_runners();
  const pipeline::MetricRunner& runner = pipeline::runner("faithfulness");
  const Value config = Value::map({{"context_columns", Value::list({"context"})}, {"record_level", true}});
  std::vector<std::pair<std::string, std::string>> asked;
  pipeline::MetricRun run = runner.make_run(Value::map({{"config", config}}));
  run.batch_scoring_fn = [&](const pipeline::ScoringPairs& pairs) {
    asked.insert(asked.end(), pairs.begin(), pairs.end());
    return std::vector<Value>(pairs.size(), Value(0.25));
  };
  const Value got = Value(pipeline::run_part(runner, run, runner.inputs(t, run, "t")).records);
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{context, response}}));
  EXPECT_EQ(got[0]["faithfulness"], Value(0.25));
#ifdef LLM_METRICS_TEST_TRANSFORMER_DIR
  // A model is handed the pair, not a text to split: its score is the engine's for the pair.
  const std::string dir = std::string(LLM_METRICS_TEST_TRANSFORMER_DIR) + "/bert-nli";
  const pipeline::MetricRun model_run = runner.make_run(Value::map({{"config", config}, {"nli_model", dir}}));
  const Value scored = Value(pipeline::run_part(runner, model_run, runner.inputs(t, model_run, "t")).records);
  const double want = models::transformer::NliModel::load(dir)->entailment_probability(context, response);
  EXPECT_EQ(scored[0]["faithfulness"], Value(mf::round4(want)));
#endif
}

}  // namespace
