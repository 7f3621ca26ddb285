// A faithfulness run's time outside the model's passes: the faithfulness runner (one job,
// chunks of 16 records) on the bundled FRANK set with the test suite's tiny BERT NLI model
// (tests/data/transformer/bert-nli), in record and row mode. The model takes 64 tokens, so
// the run takes the first kRecords records of data/eval/frank_valid.csv whose response
// sentences it can score (found by scoring each record alone first, untimed).
//
// The runner's chunk scorer is called chunk after chunk on the benchmark's thread, and the
// model's passes (their tokenization included) run on the model's own workers, so the CPU
// time of the benchmark's thread is the run's time outside model passes; a loaded machine
// inflates it far less than wall time.
//   cold_s: wall time with a fresh model, every pair scored by a pass;
//   outside_passes_s: the CPU time of the benchmark's thread in that run;
//   warm_outside_passes_s: the same in a second run on that model, every score in its cache;
//   passes_s: wall time of the passes alone (each chunk's distinct pairs in one batch of
//         another fresh model).
// Each the least of three rounds.
//
// The source builds against this tree and against one before the detector stated its pairs
// ahead (bench/faithfulness/detector_overhead.sh builds both and runs them side by side),
// hence the two ways of collecting a chunk's pairs below.
//
//   bench_detector_overhead --benchmark_filter=record
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <stdexcept>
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

// The runner's chunk scorer over the rows, chunk after chunk, on this thread.
#if __has_include("models/model_cache.hpp")
#define LLM_METRICS_BENCH_MODEL_CACHE 1
// The models of the benchmark's runs: a fresh cache loads the model afresh (a cold run); a
// run with the cache of the run before finds the model and the pairs it scored (a warm run).
std::shared_ptr<models::ModelCache> bench_models = std::make_shared<models::ModelCache>();
#endif

host::List run_on(const host::DataFrame& sources, const host::DataFrame& predictions, const host::Value& ids,
                  const host::Value& config) {
  pipeline::register_builtin_runners();
  const pipeline::MetricRunner& runner = pipeline::runner("faithfulness");
  pipeline::MetricRun run =
      runner.make_run(host::Value::map({{"config", config}, {"nli_model", model_dir()}}));
#ifdef LLM_METRICS_BENCH_MODEL_CACHE
  run.model_cache = bench_models;
#endif
  const pipeline::MetricInputs inputs{
      .sources = sources, .predictions = predictions, .references = {}, .record_ids = ids};
  const pipeline::ChunkScorer scorer = runner.chunk_scorer(run, inputs);
  host::List records;
  for (size_t at = 0; at < predictions.num_rows(); at += kChunk) {
    const pipeline::ChunkResult chunk = scorer(inputs, at, std::min(predictions.num_rows(), at + kChunk));
    if (!chunk.error.is_absent()) throw std::runtime_error(chunk.error.dump());
    records.insert(records.end(), chunk.records.begin(), chunk.records.end());
  }
  return records;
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

// CPU time of this thread.
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Times {
  double wall = 0.0, cpu = 0.0;
};

template <class F>
Times timed(F&& f) {
  const double c0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return {seconds_since(t0), cpu_seconds() - c0};
}

host::List run_once(const host::Value& config) {
  const Frank& f = frank();
  return run_on(f.sources, f.predictions, f.ids, config);
}

// The passes alone: each chunk's distinct pairs, as the metric asks for them, scored in one
// batch by a fresh model.
Times passes(const host::Value& config) {
  const Frank& f = frank();
  const size_t rows = f.predictions.num_rows();
  const auto backend = models::make_backend({.nli_model = model_dir()});
  Times total;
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
    const Times t = timed([&] {
#ifdef LLM_METRICS_BENCH_PAIR_TEXTS
      backend->prefetch(texts);
#else
      std::vector<models::Pair> pairs;
      for (const std::string& text : texts) pairs.push_back(models::parse_pair_text(text));
      (void)backend->score_batch(pairs);
#endif
    });
    total.wall += t.wall;
    total.cpu += t.cpu;
  }
  return total;
}

// Each figure the least of kRounds rounds (cold run, warm run, passes alone): the round the
// machine's load disturbed least.
constexpr int kRounds = 3;

void BM_DetectorOverhead(benchmark::State& state, bool rows) {
  const host::Value config = config_of(rows);
  (void)frank();
  Times cold{1e30, 1e30}, warm{1e30, 1e30};
  double alone = 1e30;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      // A model not loaded before: loaded afresh for the cold run, kept for the warm one.
#ifdef LLM_METRICS_BENCH_MODEL_CACHE
      bench_models = std::make_shared<models::ModelCache>();
#else
      (void)models::cached_backend({.nli_model = "builtin"});
#endif
      host::List first, again;
      const Times c = timed([&] { first = run_once(config); });
      const Times w = timed([&] { again = run_once(config); });
      if (host::Value(first).dump() != host::Value(again).dump())
        state.SkipWithError("the warm run's records differ from the cold run's");
      cold = {std::min(cold.wall, c.wall), std::min(cold.cpu, c.cpu)};
      warm = {std::min(warm.wall, w.wall), std::min(warm.cpu, w.cpu)};
      alone = std::min(alone, passes(config).wall);
    }
    state.SetIterationTime(cold.cpu);
  }
  state.counters["cold_s"] = cold.wall;
  state.counters["outside_passes_s"] = cold.cpu;
  state.counters["warm_outside_passes_s"] = warm.cpu;
  state.counters["passes_s"] = alone;
  state.counters["records"] = static_cast<double>(frank().predictions.num_rows());
}

}  // namespace

BENCHMARK_CAPTURE(BM_DetectorOverhead, record, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_DetectorOverhead, row, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
