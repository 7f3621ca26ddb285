// BLANC-help throughput with the builtin masked LM: pairs per second on the DailyNews pairs,
// through BlancHelp directly and through the BLANC-help module as BlancScore loads it.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "blanc_help/blanc_help.hpp"
#include "models/builtin_masked_lm.hpp"
#include "host/data_frame.hpp"
#include "host/evaluate.hpp"
#include "host/value.hpp"

namespace {

// Parallel lists: documents[i] and summaries[i] come from the same row.
struct Pairs {
  std::vector<std::string> documents, summaries;
};

// The CSV is read once, on the first call, and then shared. Both benchmarks call this before their
// timing loop, so reading the file is not measured.
const Pairs& news() {
  static const Pairs pairs = [] {
    const host::DataFrame t =
        host::read_csv(std::string(LLM_METRICS_EVAL_DATA_DIR) + "/dailynews_300.csv");
    Pairs p;
    for (size_t r = 0; r < t.num_rows(); ++r) {
      p.documents.push_back(t.column("document")[r].as_text());
      p.summaries.push_back(t.column("summary")[r].as_text());
    }
    return p;
  }();
  return pairs;
}

void BM_BlancHelpBuiltin(benchmark::State& state) {
  const Pairs& p = news();
  models::BuiltinMaskedLm lm;
  // The benchmark's argument is the gap, registered below as 2 and 6. The model and the scorer are
  // built once, outside the timed loop.
  const blanc_help::BlancHelp blanc(lm, {.gap = static_cast<int>(state.range(0))});
  for (auto _ : state) benchmark::DoNotOptimize(blanc.eval_pairs(p.documents, p.summaries));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(p.documents.size()));
  // One iteration scores the whole list, so the rate is iterations times pairs over the elapsed
  // time.
  state.counters["pairs/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * p.documents.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BlancHelpBuiltin)->Arg(2)->Arg(6)->Unit(benchmark::kMillisecond);

void BM_BlancHelpModule(benchmark::State& state) {
  const Pairs& p = news();
  // The module's names map onto the pairs this way: the summaries are the predictions, the
  // documents the references.
  const host::Value kwargs = host::Value::map(
      {{"predictions", host::Value(p.summaries)}, {"references", host::Value(p.documents)}});
  // Loaded before the loop, so the timings cover compute alone and not the opening of the shared
  // library.
  auto metric = host::evaluate::load(std::string(LLM_METRICS_BUILD_MODULE_ROOT) +
                                     "/metrics/llm/common/libblanc_help.so");
  for (auto _ : state) benchmark::DoNotOptimize(metric->compute(kwargs));
  state.counters["pairs/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * p.documents.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BlancHelpModule)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
