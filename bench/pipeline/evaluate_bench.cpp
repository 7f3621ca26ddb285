// pipeline::evaluate with 1000 bootstrap resamples, binary and numeric labels, on synthetic
// scores with ties (scores rounded to 3 decimals, as recorded scores often are).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "pipeline/calibration.hpp"
#include "pipeline/evaluation.hpp"

namespace {

// Parallel vectors: index i is the same record in each, so the scores can be paired with either
// kind of label.
struct Data {
  std::vector<double> scores, binary, numeric;
};

Data make_data(size_t n) {
  Data d;
  uint64_t state = 2026;
  const auto next = [&] {
    // A fixed seed and unsigned wraparound modulo 2^64 give the same data on each run. The shift
    // keeps the top 53 bits, which a double holds exactly, and dividing by 2^53 puts the result in
    // [0, 1).
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  for (size_t i = 0; i < n; ++i) {
    const double label = next() < 0.4 ? 1.0 : 0.0;
    // Label 0 scores fall in 0.1 to 0.6 and label 1 scores in 0.4 to 0.9, so the classes overlap
    // between 0.4 and 0.6. Rounding leaves at most 801 distinct values, hence many ties at 10000
    // rows.
    const double score = std::round(std::clamp(0.35 + 0.3 * label + 0.25 * (next() - 0.5) * 2, 0.0, 1.0) * 1000) / 1000;
    d.scores.push_back(score);
    d.binary.push_back(label);
    // Half-point steps from 0.5 to 9.5 that rise with the score plus noise: score 0.65 and draw
    // 0.42 give 10.7, rounded to 11, so 5.5.
    d.numeric.push_back(std::round((score + next()) * 10) / 2);
  }
  return d;
}

void BM_EvaluateBinary(benchmark::State& state) {
  const Data d = make_data(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(pipeline::evaluate(d.scores, d.binary));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EvaluateBinary)->Arg(300)->Arg(671)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_EvaluateNumeric(benchmark::State& state) {
  const Data d = make_data(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(pipeline::evaluate(d.scores, d.numeric));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EvaluateNumeric)->Arg(300)->Arg(671)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_CalibrationFit(benchmark::State& state) {
  const Data d = make_data(static_cast<size_t>(state.range(0)));
  // Fits on the binary labels; the data is built before the loop and stays out of the timing.
  for (auto _ : state) benchmark::DoNotOptimize(pipeline::Calibration::fit(d.scores, d.binary));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CalibrationFit)->Arg(671)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
