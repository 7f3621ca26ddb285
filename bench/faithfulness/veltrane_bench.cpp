// Veltrane.compute over the whole FRANK validation file (671 records) with the builtin
// entailment scorer, in both modes; "records_per_second" is the figure to compare.
//
//   bench_faithfulness --benchmark_filter=Veltrane --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <string>

#include "faithfulness/veltrane.hpp"
#include "host/data_frame.hpp"
#include "models/scoring.hpp"

namespace mf = metrics::faithfulness;

namespace {

// Argument 0 measures record scoring and 1 row scoring, by way of the use_nlp_model setting.
void BM_VeltraneComputeFrank(benchmark::State& state) {
  const bool row_scoring = state.range(0) != 0;
  state.SetLabel(row_scoring ? "row scoring (use_nlp_model)" : "record scoring");
  models::configure({.nli_model = "builtin"});
  const host::DataFrame frank =
      host::read_csv(std::string(LLM_METRICS_EVAL_DATA_DIR) + "/frank_valid.csv");
  // The metric settings sit under the key "rag", the same name that is passed to the constructor
  // below.
  const host::Value config = host::Value::map(
      {{"context_columns", host::Value::list({"context"})},
       {"rag", host::Value::map({{"faithfulness",
                                  host::Value::map({{"use_nlp_model", row_scoring}})}})}});
  const host::Value ids{host::List(frank.column("id"))};
  const host::DataFrame predictions = frank.select({"response"});
  for (auto _ : state) {
    // Each iteration gets its own copy of the sources and a new metric, so nothing left in them by
    // one pass can speed up the next. Building them is kept off the clock.
    state.PauseTiming();
    host::DataFrame sources = frank.select({"context"});
    mf::Veltrane metric(config, "rag", ids);
    state.ResumeTiming();
    benchmark::DoNotOptimize(metric.compute(sources, predictions));
  }
  // This kind of counter multiplies by the number of iterations: two passes over 671 rows in 10
  // seconds give 134.2.
  state.counters["records_per_second"] = benchmark::Counter(
      static_cast<double>(frank.num_rows()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_VeltraneComputeFrank)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
