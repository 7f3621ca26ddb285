// A table of few rows and many columns (a CSV of 3 rows and 100,000 columns is 1.3 MB): read
// and a few columns selected by name, as a metric's inputs are. The time must grow with the
// cells, not with the square of the columns (the header's duplicate check and the column
// lookup each scanned every name).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "host/data_frame.hpp"

namespace {

std::string write_wide_csv(size_t columns, size_t rows) {
  const std::string path = "/tmp/llm-metrics-wide-" + std::to_string(::getpid()) + "-" +
                           std::to_string(columns) + ".csv";
  std::ofstream out(path, std::ios::binary);
  for (size_t c = 0; c < columns; ++c) out << (c ? "," : "") << "c" << c;
  out << "\n";
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < columns; ++c) out << (c ? "," : "") << "v";
    out << "\n";
  }
  return path;
}

void BM_WideCsvReadAndSelect(benchmark::State& state) {
  const size_t columns = static_cast<size_t>(state.range(0));
  const std::string path = write_wide_csv(columns, 3);
  std::vector<std::string> all;
  // Appending rather than `"c" + std::to_string(c)`: GCC 12 reports a false -Wrestrict on the
  // latter at -O3, which stops a -Werror benchmark build.
  for (size_t c = 0; c < columns; ++c) {
    std::string name = "c";
    name += std::to_string(c);
    all.push_back(std::move(name));
  }
  for (auto _ : state) {
    host::TableReader reader(path);
    const auto chunk = reader.next(512);
    benchmark::DoNotOptimize(chunk->select(all).num_columns());
  }
  std::remove(path.c_str());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(columns) * 3);
}
BENCHMARK(BM_WideCsvReadAndSelect)->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
