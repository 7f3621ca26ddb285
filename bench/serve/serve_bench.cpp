// Load against `llm-metrics serve` on 127.0.0.1 only: a fixed number of requests from 1, 8
// and 64 keep-alive clients (each sends its next request when its answer came), with a time
// limit; requests/s, records/s and p50/p95/p99 latency. Beside it the command line's batch
// rate over the same records, and overload runs (64 clients against 2 jobs and a queue of 8,
// as fast as they can and at 4 times the rate those jobs sustain): only 200s and 503s, every
// 200 equal to the answer of the request alone, and the server's resident memory.
//
//   build/bin/bench_serve                                   # builtin scorer
//   LLM_METRICS_BENCH_NLI=/models/roberta-base-mnli build/bin/bench_serve --benchmark_filter=Frank
//
// Sets of 200 distinct records: "frank", FRANK validation records (news articles and their
// 1-3 sentence summaries); "short", the same summaries against the articles' first 600
// bytes (a RAG answer against its passage).
#include <httplib.h>
#include <signal.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/data_frame.hpp"
#include "host/value.hpp"
#include "tool_process.hpp"

namespace {

using namespace tool_process;
using Clock = std::chrono::steady_clock;

std::string nli_model() {
  const char* m = std::getenv("LLM_METRICS_BENCH_NLI");
  return m != nullptr && *m != '\0' ? m : "builtin";
}

struct Record {
  std::string id, context, response;
};

// The first `chars` bytes of `text`, cut after the last sentence end within them.
std::string lead_of(const std::string& text, size_t chars) {
  if (text.size() <= chars) return text;
  const size_t end = text.rfind(". ", chars);
  return end == std::string::npos ? text.substr(0, chars) : text.substr(0, end + 1);
}

// Distinct records, so that a model's cache of pair scores does not answer for it.
const std::vector<Record>& records_of(int set) {
  static std::map<int, std::vector<Record>> made;
  auto it = made.find(set);
  if (it != made.end()) return it->second;
  const host::DataFrame frank =
      host::read_csv(std::string(LLM_METRICS_EVAL_DATA_DIR) + "/frank_valid.csv");
  std::vector<Record> out;
  for (size_t r = 0; r < frank.num_rows() && r < 200; ++r) {
    const std::string context = frank.column("context")[r].as_text();
    out.push_back({frank.column("id")[r].as_text(), set == 0 ? lead_of(context, 600) : context,
                   frank.column("response")[r].as_text()});
  }
  return made[set] = out;
}

std::string body_of(const Record& r) {
  return host::Value::map({{"id", r.id},
                           {"contexts", host::Value::map({{"context", r.context}})},
                           {"response", r.response}})
      .dump();
}

// A server on a free loopback port; killed when the benchmark ends.
class Server {
 public:
  explicit Server(const std::vector<std::string>& args) {
    pid_ = spawn_tool(std::vector<std::string>{"serve", "--port", "0", "--nli-model", nli_model()} + args);
    const auto deadline = Clock::now() + std::chrono::seconds(300);
    while (Clock::now() < deadline) {
      const std::string err = read_file(dir_ / "stderr");
      const size_t at = err.find("\"event\":\"listening\"");
      if (at != std::string::npos && port_ == 0) port_ = std::stoi(err.substr(err.find("\"port\":", at) + 7));
      if (err.find("\"event\":\"ready\"") != std::string::npos) {
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Server() {
    ::kill(pid_, SIGTERM);
    wait_exit(pid_);
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }
  // Resident memory in MB (/proc/<pid>/status VmRSS).
  double rss_mb() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
  }

 private:
  pid_t spawn_tool(const std::vector<std::string>& args) { return spawn(LLM_METRICS_TOOL, args, dir_); }
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  bool ready_ = false;
};

struct Load {
  std::vector<double> latency_ms;  // of the 200s
  size_t ok = 0, busy = 0, other = 0, wrong = 0;
  double seconds = 0;
  std::vector<std::string> answered;  // a 200's body for each body sent, or empty
};

// `requests` requests from `clients` clients, cycling through `bodies`, until all are sent
// or `limit` passes; each 200 compared with `expected` (when given) for its body. With a
// `rate` (requests/s), request k is sent no earlier than k / rate seconds after the start
// (an arrival rate that does not slow down when the server does, as long as a client is
// free); without one each client sends its next request when its answer came.
Load run_load(int port, int clients, size_t requests, const std::vector<std::string>& bodies,
              const std::vector<std::string>& expected, std::chrono::seconds limit, double rate = 0) {
  Load load;
  load.answered.resize(bodies.size());
  std::mutex mu;
  std::atomic<size_t> next{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      client.set_read_timeout(120, 0);
      for (;;) {
        const size_t k = next++;
        if (k >= requests || Clock::now() - start > limit) return;
        if (rate > 0)
          std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(static_cast<double>(k) / rate)));
        const size_t b = k % bodies.size();
        const auto t0 = Clock::now();
        const auto res = client.Post("/v1/faithfulness", bodies[b], "application/json");
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        std::lock_guard lock(mu);
        if (res && res->status == 200) {
          ++load.ok;
          load.latency_ms.push_back(ms);
          if (!expected.empty() && res->body != expected[b]) ++load.wrong;
          if (load.answered[b].empty()) load.answered[b] = res->body;
        } else if (res && res->status == 503) {
          ++load.busy;
        } else {
          ++load.other;
        }
      }
    });
  for (std::thread& t : threads) t.join();
  load.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(load.latency_ms.begin(), load.latency_ms.end());
  return load;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())))];
}

void report(benchmark::State& state, const Load& load, size_t records_per_request) {
  state.counters["requests_per_s"] = static_cast<double>(load.ok) / load.seconds;
  state.counters["records_per_s"] = static_cast<double>(load.ok * records_per_request) / load.seconds;
  state.counters["p50_ms"] = percentile(load.latency_ms, 0.50);
  state.counters["p95_ms"] = percentile(load.latency_ms, 0.95);
  state.counters["p99_ms"] = percentile(load.latency_ms, 0.99);
  state.counters["ok"] = static_cast<double>(load.ok);
  state.counters["503"] = static_cast<double>(load.busy);
  state.counters["other"] = static_cast<double>(load.other);
  state.counters["wrong"] = static_cast<double>(load.wrong);
}

// The answer to each body sent alone.
std::vector<std::string> answers(int port, const std::vector<std::string>& bodies) {
  httplib::Client client("127.0.0.1", port);
  client.set_tcp_nodelay(true);
  client.set_read_timeout(300, 0);
  std::vector<std::string> out;
  for (const std::string& b : bodies) {
    const auto res = client.Post("/v1/faithfulness", b, "application/json");
    out.push_back(res && res->status == 200 ? res->body : std::string());
  }
  return out;
}

// Args: set (0 short, 1 frank), clients.
void BM_Serve(benchmark::State& state) {
  const int set = static_cast<int>(state.range(0));
  const int clients = static_cast<int>(state.range(1));
  // A transformer model's requests wait on its batched passes, not on a core: enough jobs that
  // every client's pairs can join them, and a deadline long enough for 64 clients' batches on
  // a busy machine (past it a request is answered 504 and its pairs dropped).
  std::vector<std::string> args{"--max-queue", "256"};
  if (nli_model() != "builtin") args = args + std::vector<std::string>{"--jobs", "64", "--request-timeout", "600"};
  Server server(args);
  if (!server.ready()) {
    state.SkipWithError("server not ready");
    return;
  }
  std::vector<std::string> bodies;
  for (const Record& r : records_of(set)) bodies.push_back(body_of(r));
  // With a model, each record once (its pairs' scores are kept afterwards).
  const size_t requests = nli_model() == "builtin" ? 2000 : bodies.size();
  for (auto _ : state) {
    Load load = run_load(server.port(), clients, requests, bodies, {}, std::chrono::seconds(60));
    state.SetIterationTime(load.seconds);
    // Every answer under load is the answer to its request alone.
    const std::vector<std::string> alone = answers(server.port(), bodies);
    for (size_t b = 0; b < bodies.size(); ++b)
      if (!load.answered[b].empty() && load.answered[b] != alone[b]) ++load.wrong;
    report(state, load, 1);
  }
}
BENCHMARK(BM_Serve)
    ->ArgsProduct({{0, 1}, {1, 8, 64}})
    ->ArgNames({"set", "clients"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// 64 clients against 2 jobs and a queue of 8, far beyond what the server sustains.
void BM_ServeOverload(benchmark::State& state) {
  Server server({"--jobs", "2", "--max-queue", "8"});
  if (!server.ready()) {
    state.SkipWithError("server not ready");
    return;
  }
  std::vector<std::string> bodies;
  for (const Record& r : records_of(1)) bodies.push_back(body_of(r));
  const std::vector<std::string> expected = answers(server.port(), bodies);
  for (auto _ : state) {
    const double before = server.rss_mb();
    const Load load = run_load(server.port(), 64, 3000, bodies, expected, std::chrono::seconds(60));
    const Load again = run_load(server.port(), 64, 3000, bodies, expected, std::chrono::seconds(60));
    state.SetIterationTime(load.seconds + again.seconds);
    report(state, again, 1);
    state.counters["rss_before_mb"] = before;
    state.counters["rss_after_1_mb"] = server.rss_mb();
    state.counters["other"] = static_cast<double>(load.other + again.other);
    state.counters["wrong"] = static_cast<double>(load.wrong + again.wrong);
  }
}
BENCHMARK(BM_ServeOverload)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Requests arriving at 4 times the rate 2 jobs sustain (measured first, from 2 clients that
// keep them busy without a queue), for 15 s and again: only 200s and 503s, every 200 the
// answer to its request alone, and resident memory after the second run as after the first.
void BM_ServeOverload4x(benchmark::State& state) {
  Server server({"--jobs", "2", "--max-queue", "8"});
  if (!server.ready()) {
    state.SkipWithError("server not ready");
    return;
  }
  std::vector<std::string> bodies;
  for (const Record& r : records_of(1)) bodies.push_back(body_of(r));
  const std::vector<std::string> expected = answers(server.port(), bodies);
  for (auto _ : state) {
    const Load saturated = run_load(server.port(), 2, 2000, bodies, expected, std::chrono::seconds(30));
    const double sustained = static_cast<double>(saturated.ok) / saturated.seconds;
    const double rate = 4 * sustained;
    const auto requests = static_cast<size_t>(rate * 15);
    const double before = server.rss_mb();
    const Load first = run_load(server.port(), 64, requests, bodies, expected, std::chrono::seconds(30), rate);
    const double after_first = server.rss_mb();
    const Load second = run_load(server.port(), 64, requests, bodies, expected, std::chrono::seconds(30), rate);
    state.SetIterationTime(first.seconds + second.seconds);
    report(state, second, 1);
    state.counters["sustained_per_s"] = sustained;
    state.counters["offered_per_s"] = static_cast<double>(second.ok + second.busy + second.other) / second.seconds;
    state.counters["ok"] = static_cast<double>(first.ok + second.ok);
    state.counters["503"] = static_cast<double>(first.busy + second.busy);
    state.counters["other"] = static_cast<double>(saturated.other + first.other + second.other);
    state.counters["wrong"] = static_cast<double>(saturated.wrong + first.wrong + second.wrong);
    state.counters["rss_before_mb"] = before;
    state.counters["rss_after_first_mb"] = after_first;
    state.counters["rss_after_second_mb"] = server.rss_mb();
  }
}
BENCHMARK(BM_ServeOverload4x)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The command line over a table of the same records (repeated to `rows`), --jobs = cores.
void BM_CliBatch(benchmark::State& state) {
  const int set = static_cast<int>(state.range(0));
  const size_t rows = nli_model() == "builtin" ? 2000 : records_of(set).size();
  TempDir dir;
  const std::vector<Record>& records = records_of(set);
  {
    std::ofstream out(dir / "t.jsonl", std::ios::binary);
    for (size_t r = 0; r < rows; ++r) {
      const Record& rec = records[r % records.size()];
      std::string id = "r";
      id += std::to_string(r);
      out << host::Value::map({{"id", id}, {"context", rec.context}, {"response", rec.response}}).dump()
          << '\n';
    }
  }
  const std::string jobs = std::to_string(std::max(1u, std::thread::hardware_concurrency()));
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const Exit e = run(LLM_METRICS_TOOL,
                       {"faithfulness", "--input", (dir / "t.jsonl").string(), "--context-column", "context",
                        "--nli-model", nli_model(), "--jobs", jobs, "--format", "jsonl", "--output",
                        (dir / "out.jsonl").string(), "--progress", "never"},
                       dir);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (e.code != 0) {
      state.SkipWithError(e.err.c_str());
      return;
    }
    state.SetIterationTime(seconds);
    state.counters["records_per_s"] = static_cast<double>(rows) / seconds;
  }
}
BENCHMARK(BM_CliBatch)->Arg(0)->Arg(1)->ArgName("set")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
