// BLANC-help end to end on the first 30 DailyNews summaries (data/eval/dailynews_300.csv) with
// a random-weight masked LM of bert-base size (12 layers, 768 wide, 3072 inner, 30,522-token
// vocabulary, the output layer tied to the embeddings), on today's path and the new one:
//   old: --jobs 15 as the tool ran it before the workers: the pipeline's chunks of 16 records
//        on up to 15 job threads, each BlancHelp call handing 64 inputs (32 maskings) to the
//        masked LM, which ran every input in a pass of its own, its threads shared out among
//        the passes in flight;
//   new: the tool's run (the blanc runner, --jobs 15 or 1, --threads 0): every call's masked
//        inputs in length-bucketed batched passes, one thread each, on the process's workers.
// Counters: summaries/s, passes (masked inputs) and tokens/pass, cores_busy (CPU time over wall time times
// cores), load1 (the machine's one-minute load average when the run started: the machine
// may be shared), GFLOP/s (the masked LM's arithmetic over wall time: 2 FLOP per multiply-add
// of the encoder's products and attention, over each input's real tokens, and of the output
// layer at its masked positions, not the padding of batched passes) and GFLOP/core-s (the
// same over CPU time: against the fp32 limit of one core, transformer_bench's
// BM_ProductPeakAvx2/2, it does not depend on how loaded the machine is). The new path also
// runs with --record-level's setting (record_level), which must cost next to nothing.
// passes/threads:1 runs the masked LM alone on one thread over the inputs of the first
// summary (GFLOP/core-s, the share of the output layer in the arithmetic, the padding of the
// planned passes), and passes/threads:1/no_head the same passes without masked positions: the
// two differ by what the output layer costs.
// LLM_METRICS_BLANC_BENCH_MODEL=google-bert/bert-base-uncased (a directory or a model id of
// the hub cache) runs a trained checkpoint instead of the random-weight one. The model directory is generated into the build tree on first use
// (bench-models/, not part of the sources) with the tokenizer of tests/data/tokenizers; the
// weights are loaded before the clock starts. Every run checks that its scores are the old
// path's, byte for byte.
//
//   build/bin/blanc_mlm_e2e_bench --benchmark_filter='new'
//   LLM_METRICS_BLANC_BENCH_MODEL=google-bert/bert-base-uncased build/bin/blanc_mlm_e2e_bench --benchmark_filter='new'
//   LLM_METRICS_BLANC_BENCH_MODEL=google-bert/bert-base-uncased build/bin/blanc_mlm_e2e_bench --benchmark_filter='passes'
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include "base_shapes.hpp"
#include "forwarding_masked_lm.hpp"
#include "blanc_help/blanc_help.hpp"
#include "blanc_help/library.hpp"
#include "host/data_frame.hpp"
#include "host/value.hpp"
#include "models/masked_lm.hpp"
#include "models/transformer/models.hpp"
#include "pipeline/metric_runner.hpp"
#include "pipeline/run.hpp"

namespace fs = std::filesystem;

namespace {

constexpr size_t kSummaries = 30;
constexpr int kJobs = 15;
constexpr size_t kChunk = 16;  // the pipeline's chunks of records

bench::Shapes masked_lm_shapes() {
  bench::Shapes s = bench::base_model_shapes(false);
  for (const char* n : {"pooler.dense.weight", "pooler.dense.bias", "classifier.weight", "classifier.bias"}) s.erase(n);
  s["cls.predictions.transform.dense.weight"] = {768, 768};
  s["cls.predictions.transform.dense.bias"] = {768};
  s["cls.predictions.transform.LayerNorm.weight"] = {768};
  s["cls.predictions.transform.LayerNorm.bias"] = {768};
  s["cls.predictions.bias"] = {30522};
  return s;
}

std::string model_dir() {
  if (const char* named = std::getenv("LLM_METRICS_BLANC_BENCH_MODEL"); named != nullptr && *named != '\0') {
    return models::transformer::resolve_model_dir(named);
  }
  const fs::path dir = fs::path(LLM_METRICS_BINARY_DIR) / "bench-models" / "bert-base-mlm";
  if (fs::exists(dir / "model.safetensors")) return dir.string();
  fs::create_directories(dir);
  bench::write_random_safetensors((dir / "model.safetensors.part").string(), masked_lm_shapes());
  nlohmann::json cfg = bench::base_model_config(false);
  cfg.erase("id2label");
  cfg["architectures"] = {"BertForMaskedLM"};
  std::ofstream(dir / "config.json") << cfg.dump(2);
  fs::copy_file(fs::path(LLM_METRICS_TEST_DATA_DIR) / "tokenizers" / "bert-base-uncased" / "tokenizer.json",
                dir / "tokenizer.json", fs::copy_options::overwrite_existing);
  fs::rename(dir / "model.safetensors.part", dir / "model.safetensors");
  return dir.string();
}

struct News {
  std::vector<std::string> documents, summaries;
  host::DataFrame document_table, summary_table;
  host::Value ids;
};

const News& news() {
  static const News n = [] {
    const host::DataFrame t = host::read_csv(std::string(LLM_METRICS_EVAL_DATA_DIR) + "/dailynews_300.csv").slice(0, kSummaries);
    News out;
    for (size_t r = 0; r < t.num_rows(); ++r) {
      out.documents.push_back(t.column("document")[r].as_text());
      out.summaries.push_back(t.column("summary")[r].as_text());
    }
    out.document_table = t.select({"document"});
    out.summary_table = t.select({"summary"});
    out.ids = host::Value(host::List(t.column("id")));
    return out;
  }();
  return n;
}

// Today's masked LM: the model's tokenizer and vocabulary, every input of a batch a pass of
// its own with a share of all cores (as many as the passes in flight leave it).
class PerInputMaskedLm final : public ForwardingMaskedLm {
 public:
  PerInputMaskedLm(std::shared_ptr<const models::MaskedLm> lm, std::shared_ptr<const models::transformer::MaskedLm> engine)
      : ForwardingMaskedLm(std::move(lm)), engine_(std::move(engine)) {}
  std::vector<std::vector<int>> predict_masked(const std::vector<models::MaskedInput>& batch) const override {
    std::vector<std::vector<int>> out;
    for (const models::MaskedInput& in : batch) {
      passes_ += 1;
      tokens_ += static_cast<long>(in.ids.size());
      out.push_back(engine_->predict_top1(in.ids, std::vector<int>(in.masked_positions.begin(), in.masked_positions.end())));
    }
    return out;
  }
  long passes() const { return passes_; }
  long tokens() const { return tokens_; }

 private:
  std::shared_ptr<const models::transformer::MaskedLm> engine_;
  mutable std::atomic<long> passes_{0};
  mutable std::atomic<long> tokens_{0};
};

// The masked LM's arithmetic over every input BlancHelp forms, counted by a stand-in that runs
// no model: the inputs do not depend on the predictions (the stand-in answers [MASK]).
class CountingMaskedLm final : public ForwardingMaskedLm {
 public:
  CountingMaskedLm(const models::MaskedLm& lm, const std::string& dir) : ForwardingMaskedLm(lm) {
    std::ifstream in(fs::path(dir) / "config.json");
    const nlohmann::json c = nlohmann::json::parse(in);
    hidden_ = c.at("hidden_size").get<double>();
    inner_ = c.at("intermediate_size").get<double>();
    layers_ = c.at("num_hidden_layers").get<double>();
    vocab_ = c.at("vocab_size").get<double>();
  }
  std::vector<std::vector<int>> predict_masked(const std::vector<models::MaskedInput>& batch) const override {
    std::vector<std::vector<int>> out;
    std::vector<models::transformer::MaskedLmInput> kept;
    double flops = 0.0, head = 0.0;
    for (const models::MaskedInput& in : batch) {
      flops += encoder_flops(in.ids.size());
      head += output_flops(in.masked_positions.size());
      out.emplace_back(in.masked_positions.size(), mask_id());
      kept.push_back({in.ids, std::vector<int>(in.masked_positions.begin(), in.masked_positions.end())});
    }
    std::lock_guard<std::mutex> lock(mutex_);
    flops_ += flops + head;
    head_flops_ += head;
    calls_.push_back(std::move(kept));
    return out;
  }
  // Per layer: the four h x h products and the two of the feed-forward unit, then the scores
  // and the weighted sum of attention.
  double encoder_flops(std::size_t tokens) const {
    const double n = static_cast<double>(tokens), h = hidden_, i = inner_;
    return layers_ * (2.0 * n * (4 * h * h + 2 * h * i) + 4.0 * n * n * h);
  }
  // The head: its transform and the output layer.
  double output_flops(std::size_t masked) const {
    return 2.0 * static_cast<double>(masked) * (hidden_ * hidden_ + hidden_ * vocab_);
  }
  double flops() const { return flops_; }
  double head_flops() const { return head_flops_; }
  // Every predict_masked call's inputs, in the order made.
  const std::vector<std::vector<models::transformer::MaskedLmInput>>& calls() const { return calls_; }

 private:
  double hidden_ = 0, inner_ = 0, layers_ = 0, vocab_ = 0;
  mutable std::mutex mutex_;
  mutable double flops_ = 0.0, head_flops_ = 0.0;
  mutable std::vector<std::vector<models::transformer::MaskedLmInput>> calls_;
};

// The arithmetic of BLANC-help over the first `summaries` of the benchmark's with the model in
// `dir`, and the inputs it hands the masked LM.
std::unique_ptr<const CountingMaskedLm> counted(const models::MaskedLm& lm, const std::string& dir, std::size_t summaries) {
  auto c = std::make_unique<CountingMaskedLm>(lm, dir);
  const News& n = news();
  const blanc_help::BlancHelp blanc(*c);
  blanc.eval_pairs(std::vector<std::string>(n.documents.begin(), n.documents.begin() + static_cast<long>(summaries)),
                   std::vector<std::string>(n.summaries.begin(), n.summaries.begin() + static_cast<long>(summaries)));
  return c;
}
double run_flops(const models::MaskedLm& lm, const std::string& dir) { return counted(lm, dir, kSummaries)->flops(); }

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Today's --jobs 15: chunks of 16 records taken from one queue by up to 15 job threads.
std::vector<double> run_old(const models::MaskedLm& lm) {
  const News& n = news();
  const size_t chunks = (kSummaries + kChunk - 1) / kChunk;
  std::vector<double> scores(kSummaries);
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (size_t j = 0; j < std::min<size_t>(kJobs, chunks); ++j) {
    threads.emplace_back([&] {
      const blanc_help::BlancHelp blanc(lm, {.inference_batch_size = 64});
      for (size_t c; (c = next++) < chunks;) {
        const size_t b = c * kChunk, e = std::min(kSummaries, b + kChunk);
        const std::vector<std::string> docs(n.documents.begin() + static_cast<long>(b), n.documents.begin() + static_cast<long>(e));
        const std::vector<std::string> sums(n.summaries.begin() + static_cast<long>(b), n.summaries.begin() + static_cast<long>(e));
        const std::vector<double> got = blanc.eval_pairs(docs, sums);
        std::copy(got.begin(), got.end(), scores.begin() + static_cast<long>(b));
      }
    });
  }
  for (auto& t : threads) t.join();
  return scores;
}

// The tool's run: the blanc runner with the run's masked LM.
std::vector<double> run_new(const std::string& dir, int jobs, bool record_level) {
  const News& n = news();
  pipeline::register_builtin_runners();
  const pipeline::MetricRunner& runner = pipeline::runner("blanc");
  pipeline::MetricRun run = runner.make_run(host::Value::map(
      {{"document_column", "document"}, {"summary_column", "summary"}, {"mlm", dir}, {"record_level", record_level}}));
  run.models.threads = 0;
  const pipeline::MetricInputs inputs{
      .sources = {}, .predictions = n.summary_table, .references = n.document_table, .record_ids = n.ids};
  runner.load_models(run);
  const host::List records = pipeline::run_part(runner, run, inputs, {.jobs = jobs}).records.as_list();
  std::vector<double> scores;
  for (const host::Value& r : records) scores.push_back(r.at("blanc").as_double());
  return scores;
}

std::string& reference_scores() {
  static std::string s;
  return s;
}

void BM_Blanc(benchmark::State& state, bool new_path, int jobs, bool record_level) {
  const std::string dir = model_dir();
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // Loaded before the clock starts, as a run loads its model before its first record.
  const auto lm = blanc_help::masked_lm(dir, 0);
  const PerInputMaskedLm old_lm(lm, models::transformer::MaskedLm::load(dir));
  static const double flops = run_flops(*lm, dir);
  double wall = 0.0, cpu = 0.0, load = 0.0;
  for (auto _ : state) {
    double loads[1] = {0.0};
    if (getloadavg(loads, 1) == 1) load = loads[0];
    const double c0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<double> scores = new_path ? run_new(dir, jobs, record_level) : run_old(old_lm);
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu = cpu_seconds() - c0;
    state.SetIterationTime(wall);
    const std::string text = host::Value(scores).dump();
    if (reference_scores().empty()) {
      reference_scores() = text;
    } else if (reference_scores() != text) {
      state.SkipWithError("the two paths' scores differ");
    }
  }
  if (!new_path) {
    state.counters["passes"] = static_cast<double>(old_lm.passes());
    state.counters["tokens/pass"] = static_cast<double>(old_lm.tokens()) / static_cast<double>(old_lm.passes());
  }
  state.counters["summaries/s"] = static_cast<double>(kSummaries) / wall;
  state.counters["cores_busy"] = cpu / (wall * cores);
  state.counters["load1"] = load;
  state.counters["GFLOP/s"] = flops * 1e-9 / wall;
  state.counters["GFLOP/core-s"] = flops * 1e-9 / cpu;
}

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The masked LM alone on one thread, over the inputs BLANC-help makes for the first summaries
// (as many as the argument says: one call of predict_masked, planned and run as the tool runs
// it): GFLOP/core-s against the one-core limit, whatever the machine's load. With `head`
// false, the same passes with no masked position (the encoder alone); the difference is the
// output layer's.
void BM_Passes(benchmark::State& state, bool head) {
  const std::string dir = model_dir();
  const auto lm = blanc_help::masked_lm(dir, 1);
  const auto counting = counted(*lm, dir, static_cast<std::size_t>(state.range(0)));
  const CountingMaskedLm& c = *counting;
  const auto engine = models::transformer::MaskedLm::load(dir, {.threads = 1});
  std::vector<std::vector<models::transformer::MaskedLmInput>> inputs = c.calls();
  double flops = 0.0, head_flops = 0.0;
  long tokens = 0, rows = 0, masked = 0;
  for (auto& call : inputs) {
    std::vector<int> lengths;
    for (auto& in : call) {
      flops += c.encoder_flops(in.ids.size());
      head_flops += c.output_flops(in.masked_positions.size());
      tokens += static_cast<long>(in.ids.size());
      masked += static_cast<long>(in.masked_positions.size());
      lengths.push_back(static_cast<int>(in.ids.size()));
      if (!head) in.masked_positions.clear();
    }
    for (const auto& batch : engine->plan_batches(lengths, {.max_rows = 1024})) {
      rows += static_cast<long>(batch.size()) * engine->bucket_length(lengths[batch.front()]);
    }
  }
  if (head) flops += head_flops;
  double cpu = 0.0;
  for (auto _ : state) {
    const double c0 = thread_cpu_seconds();
    for (const auto& call : inputs) {
      std::vector<const models::transformer::MaskedLmInput*> view;
      for (const auto& in : call) view.push_back(&in);
      benchmark::DoNotOptimize(engine->predict_top1_batch(view, {.max_rows = 1024, .threads = 1}));
    }
    cpu += thread_cpu_seconds() - c0;
  }
  state.counters["inputs"] = 0;
  for (const auto& call : inputs) state.counters["inputs"] += static_cast<double>(call.size());
  state.counters["tokens/input"] = static_cast<double>(tokens) / state.counters["inputs"];
  state.counters["masked/input"] = static_cast<double>(masked) / state.counters["inputs"];
  state.counters["padding"] = static_cast<double>(rows - tokens) / static_cast<double>(rows);
  state.counters["head_share"] = head_flops / (flops + (head ? 0.0 : head_flops));
  state.counters["GFLOP/core-s"] = flops * 1e-9 * static_cast<double>(state.iterations()) / cpu;
}

void register_all() {
  for (const bool head : {true, false}) {
    benchmark::RegisterBenchmark(head ? "Blanc/BertBase/passes/threads:1" : "Blanc/BertBase/passes/threads:1/no_head",
                                 [head](benchmark::State& s) { BM_Passes(s, head); })
        ->Arg(1)
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
  }
  for (const auto& [name, new_path, jobs, record_level] :
       {std::tuple{"Blanc/BertBase/old/jobs:15", false, kJobs, false},
        std::tuple{"Blanc/BertBase/new/jobs:15", true, kJobs, false},
        std::tuple{"Blanc/BertBase/new/jobs:15/record_level", true, kJobs, true},
        std::tuple{"Blanc/BertBase/new/jobs:1", true, 1, false}}) {
    benchmark::RegisterBenchmark(name, [new_path, jobs, record_level](benchmark::State& s) {
      BM_Blanc(s, new_path, jobs, record_level);
    })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
