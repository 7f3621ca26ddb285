// End-to-end faithfulness on the first 50 FRANK records (data/eval/frank_valid.csv) with
// random-weight NLI models of bert-base and deberta-v3-base size, in record and row mode, on
// today's path and the new one:
//   old: --jobs 15 as the tool ran it before the scheduler: contiguous shards of records on
//        15 threads, every model call a single-threaded pass of its own;
//   new: the pipeline's run (--jobs 15), every chunk's pairs scored ahead by the model's
//        workers (all cores) in length-bucketed batched passes.
// Counters: pairs/s (distinct pair texts the metric asks for, per second), records/s, and
// cores_busy (CPU time over wall time times cores). The model directories are generated into
// the build tree on first use (bench-models/, not part of the sources) with the tokenizers of
// tests/data/tokenizers; each run loads its model afresh, so no score is cached across runs.
// Every run also checks that the new path's records are the old path's, byte for byte.
// new-int8 is the new path with --nli-precision int8 (its records are checked against those of
// its earlier iterations only: they differ from fp32's by the quantization).
//
//   transformer_e2e_bench --benchmark_filter='Deberta.*record'
//   transformer_e2e_bench --dump-inputs DIR   (the model inputs of every pair, for PyTorch)
//   transformer_e2e_bench --int8-accuracy [record|row|all] [base|tiny|all]
//       int8 against fp32 over every distinct pair the metric asks for on the 50 records: the
//       largest and mean absolute difference of the entailment probability and the Spearman
//       correlation of the pair scores, for the random base-size models and the test suite's
//       tiny NLI models (those with a tokenizer).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <cmath>
#include <map>
#include <numeric>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base_shapes.hpp"
#include "faithfulness/veltrane.hpp"
#include "host/data_frame.hpp"
#include "host/errors.hpp"
#include "models/pair.hpp"
#include "models/scoring.hpp"
#include "models/transformer/models.hpp"
#include "pipeline/metric_runner.hpp"
#include "pipeline/run.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int kRecords = 50;
constexpr int kJobs = 15;

// A model directory of the real shapes (12 layers, 768 wide, 3072 inner) with random weights.
std::string model_dir(bool deberta) {
  const fs::path dir = fs::path(LLM_METRICS_BINARY_DIR) / "bench-models" / (deberta ? "deberta-v3-base-nli" : "bert-base-nli");
  if (fs::exists(dir / "model.safetensors")) return dir.string();
  fs::create_directories(dir);
  bench::write_random_safetensors((dir / "model.safetensors").string(), bench::base_model_shapes(deberta));
  const nlohmann::json cfg = bench::base_model_config(deberta);
  std::ofstream(dir / "config.json") << cfg.dump(2);
  const fs::path tokenizers = fs::path(LLM_METRICS_TEST_DATA_DIR) / "tokenizers";
  if (deberta) {
    for (const char* f : {"spm.model", "tokenizer_config.json", "added_tokens.json", "special_tokens_map.json"}) {
      fs::copy_file(tokenizers / "deberta-v3" / f, dir / f, fs::copy_options::overwrite_existing);
    }
  } else {
    fs::copy_file(tokenizers / "bert-base-uncased" / "tokenizer.json", dir / "tokenizer.json",
                  fs::copy_options::overwrite_existing);
  }
  return dir.string();
}

struct Frank {
  host::DataFrame sources, predictions;
  host::Value ids;
};

const Frank& frank() {
  static const Frank f = [] {
    host::DataFrame all = host::read_csv(std::string(LLM_METRICS_EVAL_DATA_DIR) + "/frank_valid.csv").slice(0, kRecords);
    return Frank{all.select({"context"}), all.select({"response"}), host::Value(host::List(all.column("id")))};
  }();
  return f;
}

host::Value config_of(bool rows) {
  return host::Value::map({{"context_columns", host::Value::list({"context"})},
                           {"record_level", true},
                           {"rag", host::Value::map({{"faithfulness", host::Value::map({{"use_nlp_model", rows}})}})}});
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Today's path: contiguous shards on kJobs threads, each record's calls one pass at a time.
host::List run_old(const host::Value& config) {
  const Frank& f = frank();
  std::vector<host::List> parts(kJobs);
  std::vector<std::thread> threads;
  for (int j = 0; j < kJobs; ++j) {
    threads.emplace_back([&, j] {
      const auto [b, e] = pipeline::shard_rows(kRecords, {static_cast<size_t>(j), kJobs});
      if (b == e) return;
      metrics::faithfulness::Veltrane metric(config.clone(), host::Value("rag"), host::Value::list());
      for (size_t at = b; at < e; at += 16) {  // the pipeline's chunks of 16 records
        const size_t end = std::min(e, at + 16);
        host::DataFrame sources = f.sources.slice(at, end);
        const host::List& ids = f.ids.as_list();
        metric.record_ids = host::Value(host::List(ids.begin() + static_cast<long>(at), ids.begin() + static_cast<long>(end)));
        const host::Value got = metric.score_records(sources, f.predictions.slice(at, end), {.validate = false}).records;
        for (const auto& r : got.as_list()) parts[static_cast<size_t>(j)].push_back(r);
      }
    });
  }
  for (auto& t : threads) t.join();
  host::List all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The tool's path: the faithfulness runner with the run's model, every chunk's pairs scored
// ahead by the scheduler.
host::List run_new(const host::Value& config, const std::string& model_dir, bool int8) {
  const Frank& f = frank();
  pipeline::register_builtin_runners();
  const pipeline::MetricRunner& runner = pipeline::runner("faithfulness");
  const pipeline::MetricRun run = runner.make_run(
      host::Value::map({{"config", config}, {"nli_model", model_dir}, {"nli_precision", int8 ? "int8" : "fp32"}}));
  const pipeline::MetricInputs inputs{
      .sources = f.sources, .predictions = f.predictions, .references = {}, .record_ids = f.ids};
  return pipeline::run_part(runner, run, inputs, {.jobs = kJobs}).records.as_list();
}

// The distinct pairs the metric asks for on the records in one mode, in the order first asked.
std::vector<models::Pair> asked_pairs(const host::Value& config) {
  const Frank& f = frank();
  std::set<std::string> seen;
  std::vector<models::Pair> pairs;
  metrics::faithfulness::Veltrane metric(config.clone(), host::Value("rag"), f.ids);
  metric.set_scorer([&](std::span<const models::Pair> batch) {
    for (const models::Pair& p : batch)
      if (seen.insert(models::make_pair_text(p)).second) pairs.push_back(p);
    return std::vector<double>(batch.size(), 0.5);
  });
  host::DataFrame sources = f.sources;
  (void)metric.score_records(sources, f.predictions, {.validate = false});
  return pairs;
}

// Distinct pairs the metric asks for.
size_t count_pairs(const host::Value& config) { return asked_pairs(config).size(); }

std::map<std::string, std::string>& reference_records() {
  static std::map<std::string, std::string> r;
  return r;
}

void BM_Faithfulness(benchmark::State& state, bool deberta, bool rows, bool new_path, bool int8) {
  const std::string dir = model_dir(deberta);
  const host::Value config = config_of(rows);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  size_t pairs = 0;
  double wall = 0.0, cpu = 0.0;
  for (auto _ : state) {
    // A fresh backend: nothing cached from an earlier run. Today's path had one thread per
    // pass whenever --jobs was above 1.
    models::configure({.nli_model = dir,
                       .threads = new_path ? 0 : 1,
                       .precision = int8 ? models::Precision::int8 : models::Precision::fp32});
    models::backend();
    const double c0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    const host::List records = new_path ? run_new(config, dir, int8) : run_old(config);
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu = cpu_seconds() - c0;
    state.SetIterationTime(wall);
    pairs = count_pairs(config);
    const std::string text = host::Value(records).dump();
    auto& ref = reference_records()[dir + (rows ? " rows" : " records") + (int8 ? " int8" : "")];
    if (ref.empty()) {
      ref = text;
    } else if (ref != text) {
      state.SkipWithError("the two paths' records differ");
    }
  }
  state.counters["pairs"] = static_cast<double>(pairs);
  state.counters["pairs/s"] = static_cast<double>(pairs) / wall;
  state.counters["records/s"] = kRecords / wall;
  state.counters["cores_busy"] = cpu / (wall * cores);
  models::configure({});
}

void register_all() {
  for (bool deberta : {true, false}) {
    for (bool rows : {false, true}) {
      for (int path : {0, 1, 2}) {
        const bool new_path = path > 0, int8 = path == 2;
        const std::string name = std::string("Faithfulness/") + (deberta ? "DebertaV3Base" : "BertBase") + "/" +
                                 (rows ? "row" : "record") + "/" + (int8 ? "new-int8" : new_path ? "new" : "old");
        benchmark::RegisterBenchmark(name.c_str(),
                                     [=](benchmark::State& s) { BM_Faithfulness(s, deberta, rows, new_path, int8); })
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kSecond);
      }
    }
  }
}

// The distinct pairs the metric asks for on the 50 records in one mode.
std::vector<models::Pair> pair_texts(bool rows) { return asked_pairs(config_of(rows)); }

// The model inputs (ids, type ids) of every distinct pair the metric asks for, one JSON
// file per model and mode, so that PyTorch can run the same passes.
int dump_inputs(const std::string& out_dir) {
  fs::create_directories(out_dir);
  for (bool deberta : {true, false}) {
    const std::string dir = model_dir(deberta);
    const auto nli = models::transformer::NliModel::load(dir);
    for (bool rows : {false, true}) {
      nlohmann::json inputs = nlohmann::json::array();
      for (const models::Pair& pair : pair_texts(rows)) {
        for (const auto& in : nli->pair_inputs(pair.premise, pair.hypothesis)) {
          inputs.push_back({{"ids", in.ids}, {"type_ids", in.type_ids}});
        }
      }
      const std::string name = std::string(deberta ? "deberta-v3-base" : "bert-base") + (rows ? "-row" : "-record");
      std::ofstream(fs::path(out_dir) / (name + ".json")) << nlohmann::json{{"model", dir}, {"inputs", inputs}}.dump();
    }
  }
  return 0;
}

// Every pair's score through the tool's scorer (the scheduler's batched passes on all cores);
// NaN for a pair the model cannot score (a hypothesis too long for a tiny model's 64 tokens).
std::vector<double> scores_of(const std::string& dir, models::Precision precision, const std::vector<models::Pair>& pairs) {
  const auto backend = models::make_backend({.nli_model = dir, .threads = 0, .precision = precision});
  try {
    return backend->score_batch(pairs);
  } catch (const host::Error&) {
    // Scored one by one below (each from the cache when the batch's passes scored it); the
    // pairs that fail are left out.
  }
  std::vector<double> out;
  out.reserve(pairs.size());
  for (const models::Pair& pair : pairs) {
    try {
      out.push_back(backend->score(pair.premise, pair.hypothesis));
    } catch (const host::Error&) {
      out.push_back(std::nan(""));
    }
  }
  return out;
}

std::vector<double> ranks(const std::vector<double>& v) {
  std::vector<std::size_t> order(v.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return v[a] < v[b]; });
  std::vector<double> r(v.size());
  for (std::size_t i = 0; i < order.size();) {
    std::size_t j = i;
    while (j + 1 < order.size() && v[order[j + 1]] == v[order[i]]) ++j;
    for (std::size_t t = i; t <= j; ++t) r[order[t]] = 0.5 * static_cast<double>(i + j);  // ties share their mean rank
    i = j + 1;
  }
  return r;
}

double spearman(const std::vector<double>& a, const std::vector<double>& b) {
  const auto ra = ranks(a), rb = ranks(b);
  const double n = static_cast<double>(ra.size());
  const double ma = std::accumulate(ra.begin(), ra.end(), 0.0) / n, mb = std::accumulate(rb.begin(), rb.end(), 0.0) / n;
  double sab = 0, saa = 0, sbb = 0;
  for (std::size_t i = 0; i < ra.size(); ++i) {
    sab += (ra[i] - ma) * (rb[i] - mb);
    saa += (ra[i] - ma) * (ra[i] - ma);
    sbb += (rb[i] - mb) * (rb[i] - mb);
  }
  return saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 1.0;
}

int int8_accuracy(const std::string& only_mode, const std::string& only_models) {
  std::vector<std::pair<std::string, std::string>> models;
  if (only_models != "tiny") {
    models = {{"deberta-v3-base (random)", model_dir(true)}, {"bert-base (random)", model_dir(false)}};
  }
  const fs::path tiny = fs::path(LLM_METRICS_TEST_DATA_DIR) / "transformer";
  for (const char* name : {"bert-nli", "distilbert-nli", "electra-nli", "albert-nli", "modernbert-nli",
                           "xlm-roberta-nli", "bart-nli-shared"}) {
    if (only_models != "base") models.emplace_back(std::string(name) + " (tiny)", (tiny / name).string());
  }
  std::printf("%-26s %-6s %6s %12s %12s %9s %10s %10s\n", "model", "mode", "pairs", "max |diff|", "mean |diff|",
              "spearman", "fp32 mean", "fp32 sd");
  for (bool rows : {false, true}) {
    const std::string mode = rows ? "row" : "record";
    if (!only_mode.empty() && only_mode != "all" && only_mode != mode) continue;
    const auto texts = pair_texts(rows);
    for (const auto& [name, dir] : models) {
      auto fp32 = scores_of(dir, models::Precision::fp32, texts);
      auto int8 = scores_of(dir, models::Precision::int8, texts);
      std::size_t kept = 0;
      for (std::size_t i = 0; i < fp32.size(); ++i) {
        if (std::isnan(fp32[i]) || std::isnan(int8[i])) continue;
        fp32[kept] = fp32[i];
        int8[kept++] = int8[i];
      }
      fp32.resize(kept);
      int8.resize(kept);
      double worst = 0, sum = 0, mean = 0, var = 0;
      for (std::size_t i = 0; i < fp32.size(); ++i) {
        const double d = std::fabs(fp32[i] - int8[i]);
        worst = std::max(worst, d);
        sum += d;
        mean += fp32[i];
      }
      const double n = static_cast<double>(fp32.size());
      mean /= n;
      for (double v : fp32) var += (v - mean) * (v - mean);
      std::printf("%-26s %-6s %6zu %12.3g %12.3g %9.5f %10.4f %10.3g\n", name.c_str(), mode.c_str(), fp32.size(), worst,
                  sum / n, spearman(fp32, int8), mean, std::sqrt(var / n));
      std::fflush(stdout);
    }
  }
  models::configure({});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--dump-inputs") return dump_inputs(argv[2]);
  if (argc >= 2 && std::string(argv[1]) == "--int8-accuracy") {
    return int8_accuracy(argc >= 3 ? argv[2] : "", argc >= 4 ? argv[3] : "");
  }
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
