// The metric-runner interface: the registry, the settings every runner gets checked, and the
// part runner over a metric of the test's own (a third metric, registered as docs/
// architecture.md shows), plus the faithfulness runner against one call of its metric.
#include <limits>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "error_of.hpp"
#include "faithfulness/veltrane.hpp"
#include "host/data_frame.hpp"
#include "host/errors.hpp"
#include "models/model_cache.hpp"
#include "models/scoring.hpp"
#include "pipeline/columns.hpp"
#include "pipeline/fingerprint.hpp"
#include "pipeline/metric_runner.hpp"
#include "pipeline/run.hpp"

namespace {

using host::Value;
using pipeline::MetricRunner;
using pipeline::Parameter;
using test_support::error_of;

// "length": the number of bytes of each text; a text "fail" makes its chunk return the
// metric's error record (naming the record: a chunk's scorer sees the chunk's rows only), as a
// metric that reports failures in its result does; a text "raise" makes the scorer raise.
class LengthRunner final : public MetricRunner {
 public:
  std::string name() const override { return "length"; }
  std::string description() const override { return "Length of each text in bytes"; }
  std::string input_help() const override { return "Table of texts"; }
  const std::vector<Parameter>& parameters() const override {
    static const std::vector<Parameter> params{
        {.name = "text_column", .help = "Column of the texts", .required = true},
        {.name = "id_column", .help = pipeline::kIdColumnHelp},
        {.name = "record_level", .kind = Parameter::Kind::flag, .help = "Per-record results"},
    };
    return params;
  }
  std::vector<std::string> record_columns() const override { return {"record_id", "length"}; }
  std::pair<double, double> score_range() const override {
    return {0.0, std::numeric_limits<double>::infinity()};
  }
  pipeline::MetricInputs inputs(const host::DataFrame& table, const pipeline::MetricRun& run,
                                std::string_view source) const override {
    const std::string column = run.settings.at("text_column").as_text();
    pipeline::require_column(table, column, "text", source);
    const auto id = pipeline::id_column_of(table, run.settings.get("id_column"), source);
    return {.sources = {}, .predictions = table.select({column}), .references = {},
            .record_ids = pipeline::record_ids_of(table, id)};
  }
  std::string load_models(const pipeline::MetricRun&) const override { return "no model"; }
  host::Value scorer(const pipeline::MetricRun&) const override {
    return host::Value::map({{"name", "no model"}});
  }
  pipeline::ChunkScorer chunk_scorer(const pipeline::MetricRun&,
                                     const pipeline::MetricInputs&) const override {
    return [](const pipeline::MetricInputs& in, size_t begin, size_t end) {
      pipeline::ChunkResult out;
      for (size_t r = begin; r < end; ++r) {
        const std::string text = in.predictions.column(0)[r].as_text();
        if (text == "fail") {
          out.error = Value::map({{"error", "cannot measure record " + in.record_ids[r].as_text()}});
          return out;
        }
        // A scorer that raises on one record, as a model does on a sentence too long for it.
        if (text == "raise") throw host::ValueError("cannot measure '" + text + "'");
        out.records.push_back(Value::map({{"record_id", in.record_ids[r]},
                                          {"length", static_cast<int64_t>(text.size())}}));
      }
      return out;
    };
  }
  pipeline::PartLayout layout(const pipeline::MetricRun& run,
                              const pipeline::MetricInputs&) const override {
    return {.record_level = run.settings.at("record_level").as_bool()};
  }
  Value summarize(const Value& records, size_t total, const pipeline::PartLayout& layout) const override {
    int64_t sum = 0;
    for (const Value& r : records.as_list()) sum += r.at("length").as_int();
    Value result = Value::map({{"total_length", sum}, {"total_records", static_cast<int64_t>(total)}});
    if (layout.record_level) result["record_level_metrics"] = records;
    return result;
  }
};

class Runners : public testing::Test {
 protected:
  // Runs once before the first test of the suite, not before each one, because registering
  // "length" a second time throws. The built-in runners go first, which fixes the order of names
  // expected below.
  static void SetUpTestSuite() {
    pipeline::register_builtin_runners();
    pipeline::register_runner(std::make_unique<LengthRunner>());
  }
};

// Builds a table with the single column "text", one row per cell in the given order.
host::DataFrame texts(const std::vector<std::string>& cells) {
  std::vector<Value> column;
  for (const std::string& c : cells) column.emplace_back(c);
  return host::DataFrame({"text"}, {column});
}

TEST_F(Runners, AreLookedUpByName) {
  // Names come back in order of registration, not alphabetically.
  EXPECT_EQ(pipeline::runner_names(), (std::vector<std::string>{"faithfulness", "blanc", "length"}));
  EXPECT_EQ(pipeline::runner("blanc").name(), "blanc");
  EXPECT_EQ(error_of<host::ValueError>([] { pipeline::runner("rouge"); }), "unknown metric 'rouge'");
  // A duplicate name is an error here, whereas repeating the built-in registration below is
  // harmless.
  EXPECT_EQ(error_of<host::ValueError>([] { pipeline::register_runner(std::make_unique<LengthRunner>()); }),
            "a metric named 'length' is already registered");
  pipeline::register_builtin_runners();  // a second call changes nothing
  EXPECT_EQ(pipeline::runner_names().size(), 3u);
}

TEST_F(Runners, CheckTheSettingsBeforeAnyRecord) {
  const MetricRunner& length = pipeline::runner("length");
  const pipeline::MetricRun run = length.make_run(Value::map({{"text_column", "text"}}));
  EXPECT_EQ(run.settings.at("record_level"), Value(false));  // a flag defaults to false
  EXPECT_FALSE(run.settings.contains("id_column"));
  // A model uses the machine's cores unless the front end sets its threads.
  EXPECT_EQ(run.models.threads, 0);

  struct Case {
    Value settings;
    std::string message;
  };
  const std::vector<Case> key_errors = {
      {Value::map(), "metric 'length' needs the setting 'text_column'"},
      {Value::map({{"text_column", "t"}, {"colour", "red"}}), "metric 'length' has no setting 'colour'"},
  };
  for (const Case& c : key_errors)
    EXPECT_EQ(error_of<host::KeyError>([&] { length.make_run(c.settings); }), c.message);
  EXPECT_EQ(error_of<host::TypeError>([&] {
              length.make_run(Value::map({{"text_column", "t"}, {"record_level", "yes"}}));
            }),
            "setting 'record_level' must be a boolean, got text 'yes'");
  // The faithfulness metric's own checks run there too.
  const Value bad = Value::map({{"config", Value::map({{"rag", Value::map({{"faithfulness",
                                                         Value::map({{"ngrams", 0}})}})}})}});
  EXPECT_EQ(error_of<host::ValueError>([&] { pipeline::runner("faithfulness").make_run(bad); }),
            "configuration key 'rag.faithfulness.ngrams' must be at least 1, got int 0");
}

TEST_F(Runners, AnySplitOfTheRowsGivesTheSameResult) {
  const MetricRunner& length = pipeline::runner("length");
  const pipeline::MetricRun run =
      length.make_run(Value::map({{"text_column", "text"}, {"record_level", true}}));
  const pipeline::MetricInputs inputs =
      length.inputs(texts({"a", "bb", "ccc", "dddd", "eeeee", "ffffff", "g"}), run, "t.csv");
  const Value whole = pipeline::merge({pipeline::run_part(length, run, inputs)});
  EXPECT_EQ(whole.at("total_length"), Value(int64_t{22}));
  EXPECT_EQ(whole.at("record_level_metrics")[6].at("record_id"), Value("7"));

  const Value threads = pipeline::merge(
      {pipeline::run_part(length, run, inputs, {.jobs = 3, .chunk_records = 2})});
  EXPECT_EQ(threads.dump(), whole.dump());
  std::vector<pipeline::Part> shards;
  for (size_t i : {1, 0})  // any order
    shards.push_back(pipeline::run_part(length, run, inputs, {.shard = {i, 2}}));
  EXPECT_EQ(pipeline::merge(shards).dump(), whole.dump());
  // A part read back from its file merges the same; read back, a part must name its run.
  for (pipeline::Part& p : shards) p.fingerprint = pipeline::run_fingerprint(length, run, "cells-sha256:t");
  shards[0] = pipeline::part_from_value(pipeline::part_to_value(shards[0]), "part 1");
  EXPECT_EQ(pipeline::merge(shards).dump(), whole.dump());
  shards[0].fingerprint.reset();
  EXPECT_EQ(error_of<host::ValueError>([&] {
              pipeline::part_from_value(pipeline::part_to_value(shards[0]), "part 1");
            }),
            "part 1: a part without the fingerprint of its run; only parts of one run are merged "
            "(score the shard again)");
}

TEST_F(Runners, TheEarliestErrorRecordIsThePartsResult) {
  const MetricRunner& length = pipeline::runner("length");
  const pipeline::MetricRun run = length.make_run(Value::map({{"text_column", "text"}}));
  const pipeline::MetricInputs inputs =
      length.inputs(texts({"a", "fail", "b", "c", "fail", "d"}), run, "t.csv");
  const pipeline::Part part = pipeline::run_part(length, run, inputs, {.jobs = 3, .chunk_records = 1});
  EXPECT_EQ(part.error, Value::map({{"error", "cannot measure record 2"}}));
  EXPECT_EQ(pipeline::merge({part}), part.error);
}

// A record the scorer raises on: the run stops naming the earliest one whatever the threads
// (fail), or leaves those records out and lists them as skipped rows (skip), the others
// scored as a table without them is.
TEST_F(Runners, RecordsTheScorerRaisesOnStopTheRunOrAreSkipped) {
  const MetricRunner& length = pipeline::runner("length");
  const pipeline::MetricRun run =
      length.make_run(Value::map({{"text_column", "text"}, {"record_level", true}}));
  const pipeline::MetricInputs inputs =
      length.inputs(texts({"a", "bb", "ccc", "dddd", "raise", "ffffff", "g", "raise"}), run, "t.csv");
  struct Case {
    int jobs;
    size_t chunk;
  };
  for (const Case c : {Case{1, 16}, Case{3, 1}, Case{3, 4}, Case{2, 3}}) {
    SCOPED_TRACE(testing::Message() << c.jobs << " jobs, chunks of " << c.chunk);
    const pipeline::RunOptions fail{.jobs = c.jobs, .chunk_records = c.chunk};
    try {
      (void)pipeline::run_part(length, run, inputs, fail);
      ADD_FAILURE() << "no error";
    } catch (const host::RecordError& e) {
      EXPECT_EQ(e.kind(), host::ErrorKind::kValue);  // the kind of what the scorer raised
      EXPECT_STREQ(e.what(), "record \"5\" (row 5) cannot be scored: cannot measure 'raise'; the "
                             "run stopped there (record_errors=skip scores the others)");
    }
    pipeline::RunOptions skip = fail;
    skip.record_errors = pipeline::RecordErrors::skip;
    const pipeline::Part part = pipeline::run_part(length, run, inputs, skip);
    EXPECT_EQ(part.total_records, 6u);
    EXPECT_EQ(part.skipped_rows,
              Value::parse(R"([{"row": 5, "record_id": "5", "reason": "cannot measure 'raise'"},
                               {"row": 8, "record_id": "8", "reason": "cannot measure 'raise'"}])"));
    const Value merged = pipeline::merge({part});
    EXPECT_EQ(merged.at("total_length"), Value(int64_t{17}));
    EXPECT_EQ(merged.at("record_level_metrics").size(), 6u);
    EXPECT_EQ(merged.at("skipped_rows").at("count"), Value(int64_t{2}));
  }
}

TEST_F(Runners, FaithfulnessRunnerGivesOneCallOfTheMetric) {
  const host::DataFrame table = host::read_table(std::string(LLM_METRICS_SOURCE_DIR) + "/examples/rag.csv");
  const Value config =
      Value::parse(R"({"context_columns": ["retrieved", "wiki"], "question_column": "question",
                      "record_level": true, "rag": {"faithfulness": {"use_nlp_model": true}}})");
  // The runner's path is make_run, inputs, run_part, then merge. The direct call below uses the
  // same config and the same prepared inputs, so a difference must come from the splitting or
  // merging.
  const MetricRunner& faithfulness = pipeline::runner("faithfulness");
  const pipeline::MetricRun run =
      faithfulness.make_run(Value::map({{"config", config}, {"id_column", "id"}}));
  const pipeline::MetricInputs inputs = faithfulness.inputs(table, run, "rag.csv");
  const Value got = pipeline::merge({pipeline::run_part(faithfulness, run, inputs, {.jobs = 2})});

  metrics::faithfulness::Veltrane metric(config, Value("rag"), inputs.record_ids);
  // A copy, because inputs is const and compute is given a modifiable table.
  host::DataFrame sources = inputs.sources;
  // The front ends add what scored after the metric's own keys; the rest is one call's result.
  Value expected = metric.compute(sources, inputs.predictions);
  // Added last on purpose: the comparison is of dumped text, and the name is that of the backend
  // made from default options.
  expected["scorer"] = Value::map({{"name", models::make_backend({})->name()}});
  EXPECT_EQ(got.dump(), expected.dump());
}

// The run owns its models: the model it scored with is the one its cache holds, and it is
// freed with the run (the scorers of its jobs are gone by then).
TEST_F(Runners, ARunsModelIsFreedWithTheRun) {
  const host::DataFrame table = host::read_table(std::string(LLM_METRICS_SOURCE_DIR) + "/examples/rag.csv");
  const Value config = Value::parse(R"({"context_columns": ["retrieved", "wiki"], "question_column": "question"})");
  const MetricRunner& faithfulness = pipeline::runner("faithfulness");
  std::weak_ptr<const models::EntailmentBackend> model;
  {
    const pipeline::MetricRun run = faithfulness.make_run(
        Value::map({{"config", config}, {"id_column", "id"}, {"nli_model", "builtin-v1"}}));
    const pipeline::MetricInputs inputs = faithfulness.inputs(table, run, "rag.csv");
    const uint64_t before = models::model_loads();
    (void)pipeline::run_part(faithfulness, run, inputs, {.jobs = 2});
    EXPECT_EQ(models::model_loads(), before + 1);  // once, for both jobs
    model = run.model_cache->backend(run.models);
    EXPECT_EQ(models::model_loads(), before + 1);  // the one the run scored with
  }
  EXPECT_TRUE(model.expired());
}

#ifdef LLM_METRICS_TEST_WITH_TRANSFORMER
// BLANC: the run holds the masked LM it checked in load_models until its last chunk is
// scored (its metric objects, one per job, find that one), and frees it with the run.
TEST_F(Runners, ABlancRunHoldsItsMaskedLmFromTheCheckToTheLastChunk) {
  const std::string dir = std::string(LLM_METRICS_SOURCE_DIR) + "/tests/data/transformer/bert-mlm";
  const host::DataFrame table = host::read_table(std::string(LLM_METRICS_SOURCE_DIR) + "/examples/summaries.csv");
  const MetricRunner& blanc = pipeline::runner("blanc");
  std::weak_ptr<const models::MaskedLm> model;
  {
    const pipeline::MetricRun run = blanc.make_run(Value::map(
        {{"document_column", "document"}, {"summary_column", "summary"}, {"id_column", "id"}, {"mlm", dir}}));
    (void)blanc.load_models(run);
    const uint64_t loaded = models::model_loads();
    const pipeline::MetricInputs inputs = blanc.inputs(table, run, "summaries.csv");
    (void)pipeline::run_part(blanc, run, inputs, {.jobs = 2});
    model = run.model_cache->masked_lm(dir, 0);
    EXPECT_EQ(models::model_loads(), loaded);
  }
  EXPECT_TRUE(model.expired());
}
#endif

}  // namespace
