// A faithfulness run's time outside the model's passes: the faithfulness runner (one job,
// chunks of 16 records) on the bundled FRANK set with the test suite's tiny BERT NLI model
// (tests/data/transformer/bert-nli), in record and row mode. The model takes 64 tokens, so
// the run takes the first kRecords records of data/eval/frank_valid.csv whose response
// sentences it can score (found by scoring each record alone first, untimed).
//
//   cold: a fresh model, every pair scored by a pass;
//   warm: the same run again on that model, every score found in its cache: no pass runs, so
//         the time is that of the detector's text work, the pair bookkeeping and the records;
//   passes_s (counter of cold): the passes alone, the run's distinct pairs of each chunk
//         scored in one batch by another fresh model; outside_passes_s = cold - passes_s.
//
// The source builds against this tree and against one before the detector stated its pairs
// ahead (bench/faithfulness/detector_overhead.sh builds both and runs them side by side),
// hence the two ways of collecting a chunk's pairs below.
//
//   bench_detector_overhead --benchmark_filter=record
#include <benchmark/benchmark.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "faithfulness/veltrane.hpp"
#include "host/data_frame.hpp"
#include "models/scoring.hpp"
#include "pipeline/metric_runner.hpp"
#include "pipeline/run.hpp"

#if __has_include("models/prefetch.hpp")
#include "models/pair_text.hpp"
#include "models/prefetch.hpp"
#define LLM_METRICS_BENCH_PAIR_TEXTS 1
#else
#include "models/pair.hpp"
#endif

namespace {

constexpr size_t kChunk = 16;
constexpr size_t kRecords = 160;

std::string model_dir() { return std::string(LLM_METRICS_TEST_DATA_DIR) + "/transformer/bert-nli"; }

struct Frank {
  host::DataFrame sources, predictions;
  host::Value ids;
};

host::Value config_of(bool rows);

host::List run_on(const host::DataFrame& sources, const host::DataFrame& predictions, const host::Value& ids,
                  const host::Value& config) {
  pipeline::register_builtin_runners();
  const pipeline::MetricRunner& runner = pipeline::runner("faithfulness");
  const pipeline::MetricRun run =
      runner.make_run(host::Value::map({{"config", config}, {"nli_model", model_dir()}}), 1);
  const pipeline::MetricInputs inputs{
      .sources = sources, .predictions = predictions, .references = {}, .record_ids = ids};
  return pipeline::run_part(runner, run, inputs, {.jobs = 1, .chunk_records = kChunk}).records.as_list();
}

const Frank& frank() {
  static const Frank f = [] {
    const host::DataFrame all = host::read_csv(std::string(LLM_METRICS_EVAL_DATA_DIR) + "/frank_valid.csv");
    const host::DataFrame sources = all.select({"context"}), predictions = all.select({"response"});
    const host::List& ids = all.column("id");
    std::vector<size_t> rows;
    for (size_t r = 0; r < all.num_rows() && rows.size() < kRecords; ++r) {
      try {
        (void)run_on(sources.slice(r, r + 1), predictions.slice(r, r + 1), host::Value::list({ids[r]}),
                     config_of(false));
        rows.push_back(r);
      } catch (const std::exception&) {
        // A response sentence longer than the model takes.
      }
    }
    std::vector<std::vector<host::Value>> kept;
    for (size_t r : rows) kept.push_back({ids[r], sources.column(0)[r], predictions.column(0)[r]});
    const host::DataFrame table = host::DataFrame::from_rows({"id", "context", "response"}, kept);
    return Frank{table.select({"context"}), table.select({"response"}), host::Value(host::List(table.column("id")))};
  }();
  return f;
}

host::Value config_of(bool rows) {
  return host::Value::map({{"context_columns", host::Value::list({"context"})},
                           {"record_level", true},
                           {"rag", host::Value::map({{"faithfulness", host::Value::map({{"use_nlp_model", rows}})}})}});
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

host::List run_once(const host::Value& config) {
  const Frank& f = frank();
  return run_on(f.sources, f.predictions, f.ids, config);
}

// The time of the passes alone: each chunk's distinct pairs, as the metric asks for them,
// scored in one batch by a fresh model.
double passes_seconds(const host::Value& config) {
  const Frank& f = frank();
  const size_t rows = f.predictions.num_rows();
  const auto backend = models::make_backend({.nli_model = model_dir()});
  double total = 0.0;
  for (size_t at = 0; at < rows; at += kChunk) {
    const size_t end = std::min(rows, at + kChunk);
    std::set<std::string> seen;
    std::vector<std::string> texts;
    auto note = [&](std::string_view text) {
      if (seen.emplace(text).second) texts.emplace_back(text);
      return 0.5;
    };
    metrics::faithfulness::Veltrane metric(config.clone(), host::Value("rag"), host::Value::list());
    metric.set_scoring_fn(host::Value(models::ScoringFunction(note)));
    host::DataFrame sources = f.sources.slice(at, end);
    (void)metric.score_records(sources, f.predictions.slice(at, end), {.validate = false});
    const auto t0 = std::chrono::steady_clock::now();
#ifdef LLM_METRICS_BENCH_PAIR_TEXTS
    backend->prefetch(texts);
#else
    std::vector<models::Pair> pairs;
    for (const std::string& t : texts) pairs.push_back(models::parse_pair_text(t));
    (void)backend->score_batch(pairs);
#endif
    total += seconds_since(t0);
  }
  return total;
}

void BM_DetectorOverhead(benchmark::State& state, bool rows) {
  const host::Value config = config_of(rows);
  double cold = 0.0, warm = 0.0;
  (void)frank();
  for (auto _ : state) {
    // A model not loaded before: cached_backend loads it afresh for settings it has not seen.
    (void)models::cached_backend({.nli_model = "builtin"});
    auto t0 = std::chrono::steady_clock::now();
    const std::string first = host::Value(run_once(config)).dump();
    cold = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    const std::string again = host::Value(run_once(config)).dump();
    warm = seconds_since(t0);
    if (first != again) state.SkipWithError("the warm run's records differ from the cold run's");
    state.SetIterationTime(cold);
  }
  const double passes = passes_seconds(config);
  state.counters["cold_s"] = cold;
  state.counters["warm_s"] = warm;
  state.counters["passes_s"] = passes;
  state.counters["outside_passes_s"] = cold - passes;
  state.counters["records/s_warm"] = static_cast<double>(frank().predictions.num_rows()) / warm;
}

}  // namespace

BENCHMARK_CAPTURE(BM_DetectorOverhead, record, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_DetectorOverhead, row, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
