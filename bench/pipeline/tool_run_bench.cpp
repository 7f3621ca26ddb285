// Peak memory and wall time of the llm-metrics tool on tables of 671, 20,000 and 100,000 rows
// (the FRANK validation set repeated under new ids), with --jobs 1, 8 and 15, streaming the
// per-record results to --records-jsonl (BM_ToolRun); and with every other output at once,
// --format csv, --sentences and --report (BM_ToolRunOutputs), whose peak on 100,000 rows is
// printed at the end against the one on 20,000 (memory must not grow with the table: at most
// 1.5 times). The tool runs as a process, so the peak resident set is the whole run's (counter
// peak_rss_mb, from wait4).
//
//   build/bin/bench_tool_run --benchmark_filter='/20000/'
//   build/bin/bench_tool_run --benchmark_filter=Outputs
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "host/data_frame.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string quoted(const host::Value& cell) {
  if (!cell.is_text()) return "";
  std::string out = "\"";
  for (char c : cell.as_text()) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// A table of `rows` rows cycling through the FRANK set, each with its own id.
const std::string& table_of(size_t rows) {
  static std::map<size_t, std::string> made;
  auto it = made.find(rows);
  if (it != made.end()) return it->second;
  static const host::DataFrame frank =
      host::read_csv(std::string(LLM_METRICS_EVAL_DATA_DIR) + "/frank_valid.csv");
  const fs::path path = fs::temp_directory_path() /
                        ("llm-metrics-bench-" + std::to_string(::getpid()) + "-" +
                         std::to_string(rows) + ".csv");
  std::ofstream out(path, std::ios::binary);
  out << "id,context,response\n";
  const auto& context = frank.column("context");
  const auto& response = frank.column("response");
  for (size_t r = 0; r < rows; ++r) {
    const size_t k = r % frank.num_rows();
    out << "g" << r + 1 << ',' << quoted(context[k]) << ',' << quoted(response[k]) << '\n';
  }
  return made[rows] = path.string();
}

// The peak resident set of the tool run with `args` in megabytes, or a negative number when
// it could not be started or failed.
double peak_rss_mb(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

void BM_ToolRun(benchmark::State& state) {
  const size_t rows = static_cast<size_t>(state.range(0));
  const std::string jobs = std::to_string(state.range(1));
  const std::string& input = table_of(rows);
  const std::string base = input.substr(0, input.size() - 4) + "-j" + jobs;
  const std::string config = base + ".config.json";
  std::ofstream(config) << R"({"context_columns": ["context"], "record_level": true})";
  double peak_mb = 0;
  for (auto _ : state) {
    peak_mb = peak_rss_mb({LLM_METRICS_TOOL, "faithfulness", "--input", input, "--config", config,
                           "--jobs", jobs, "--records-jsonl", base + ".records.jsonl",
                           "--overwrite", "--output", base + ".out.json", "--progress", "never"});
    if (peak_mb < 0) {
      state.SkipWithError("the tool failed");
      return;
    }
  }
  state.counters["peak_rss_mb"] = peak_mb;
  state.counters["rows"] = static_cast<double>(rows);
  for (const char* ext : {".records.jsonl", ".out.json", ".config.json"}) fs::remove(base + ext);
}

// Peaks of BM_ToolRunOutputs by (rows, jobs), for the comparison printed at the end.
std::map<std::pair<size_t, std::string>, double>& output_peaks() {
  static std::map<std::pair<size_t, std::string>, double> peaks;
  return peaks;
}

void BM_ToolRunOutputs(benchmark::State& state) {
  const size_t rows = static_cast<size_t>(state.range(0));
  const std::string jobs = std::to_string(state.range(1));
  const std::string& input = table_of(rows);
  const std::string base = input.substr(0, input.size() - 4) + "-outputs-j" + jobs;
  const std::string config = base + ".config.json";
  std::ofstream(config) << R"({"context_columns": ["context"], "record_level": true})";
  double peak_mb = 0;
  for (auto _ : state) {
    peak_mb = peak_rss_mb({LLM_METRICS_TOOL, "faithfulness", "--input", input, "--config", config,
                           "--jobs", jobs, "--format", "csv", "--output", base + ".out.csv",
                           "--sentences", base + ".sentences.csv", "--report",
                           base + ".report.html", "--progress", "never"});
    if (peak_mb < 0) {
      state.SkipWithError("the tool failed");
      return;
    }
  }
  output_peaks()[{rows, jobs}] = peak_mb;
  state.counters["peak_rss_mb"] = peak_mb;
  state.counters["rows"] = static_cast<double>(rows);
  for (const char* ext : {".out.csv", ".sentences.csv", ".report.html", ".config.json"})
    fs::remove(base + ext);
}

BENCHMARK(BM_ToolRun)
    ->ArgsProduct({{671, 20000, 100000}, {1, 8, 15}})
    ->ArgNames({"rows", "jobs"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

BENCHMARK(BM_ToolRunOutputs)
    ->ArgsProduct({{20000, 100000}, {1, 8}})
    ->ArgNames({"rows", "jobs"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto& peaks = output_peaks();
  for (const char* jobs : {"1", "8"}) {
    const auto small = peaks.find({20000, jobs}), large = peaks.find({100000, jobs});
    if (small == peaks.end() || large == peaks.end()) continue;
    const double ratio = large->second / small->second;
    std::printf("--format csv --sentences --report, --jobs %s: peak %.1f MB on 100,000 rows, "
                "%.1f MB on 20,000: %.2f times (at most 1.5: %s)\n",
                jobs, large->second, small->second, ratio, ratio <= 1.5 ? "yes" : "NO");
  }
  for (const char* name : {"671", "20000", "100000"})
    fs::remove(fs::temp_directory_path() /
               ("llm-metrics-bench-" + std::to_string(::getpid()) + "-" + name + ".csv"));
  return 0;
}
