// The builtin entailment scorers v1 and v2 on the same pairs: every (article sentence,
// summary sentence) pair of the first 40 FRANK records, as the metric's sentence pooling
// scores them. "pairs_per_second" is the figure to compare; the goal is v2 within 2x of v1.
// v1 in German reads the same pairs with the German rules.
//
//   bench_builtin_scorers --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "host/data_frame.hpp"
#include "models/builtin_scorer.hpp"
#include "text/language.hpp"
#include "text/sentences.hpp"

namespace {

const std::vector<std::pair<std::string, std::string>>& frank_pairs() {
  static const auto* pairs = [] {
    auto* out = new std::vector<std::pair<std::string, std::string>>();
    const host::DataFrame frank =
        host::read_csv(std::string(LLM_METRICS_EVAL_DATA_DIR) + "/frank_valid.csv");
    for (size_t r = 0; r < std::min<size_t>(40, frank.num_rows()); ++r) {
      const auto cs = text::sent_tokenize(frank.column("context")[r].as_text());
      const auto rs = text::sent_tokenize(frank.column("response")[r].as_text());
      for (const auto& h : rs)
        for (const auto& c : cs) out->emplace_back(c, h);
    }
    return out;
  }();
  return *pairs;
}

template <typename Scorer>
void run(benchmark::State& state, const Scorer& scorer) {
  const auto& pairs = frank_pairs();
  for (auto _ : state)
    for (const auto& [premise, hypothesis] : pairs)
      benchmark::DoNotOptimize(scorer.score_texts(premise, hypothesis));
  state.counters["pairs_per_second"] = benchmark::Counter(
      static_cast<double>(pairs.size()), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_BuiltinV1(benchmark::State& state) {
  state.SetLabel("builtin lexical alignment (v1)");
  run(state, models::LexicalAlignmentScorer());
}
BENCHMARK(BM_BuiltinV1)->Unit(benchmark::kMillisecond);

// The same pairs read by the rules of another language (Unicode word classes, full lower
// case, the Snowball stemmer, that language's word lists): what the per-language path costs
// over the English one, not a quality figure.
void BM_BuiltinV1German(benchmark::State& state) {
  const models::LexicalAlignmentScorer scorer(text::Language::german);
  state.SetLabel(scorer.name());
  run(state, scorer);
}
BENCHMARK(BM_BuiltinV1German)->Unit(benchmark::kMillisecond);

void BM_BuiltinV2(benchmark::State& state) {
  const auto scorer = models::AlignmentScorer::shipped();
  state.SetLabel(scorer->name());
  run(state, *scorer);
}
BENCHMARK(BM_BuiltinV2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
