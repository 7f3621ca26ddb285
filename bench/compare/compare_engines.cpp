// The engine's side of `make bench-compare` (bench/compare/compare.py drives it): it collects
// the inputs a real run of the metrics hands to a model, and times the engine on them as the
// tool runs it, so that PyTorch and ONNX Runtime (bench/compare/engines.py) can run the very
// same inputs beside it.
//
//   compare_engines pairs --model ID --records N --out pairs.jsonl
//       The distinct (premise, hypothesis) pairs that faithfulness asks for on the first N FRANK
//       records (data/eval/frank_valid.csv; record scoring, record_level, one context column:
//       examples/frank_config.json), in the order first asked, as JSON Lines
//       {"premise", "hypothesis"}. Only pairs that fit in one input of the model are kept
//       (a longer premise is cut into windows by the engine, truncated by transformers), so
//       that every engine does the same work; the count left out goes to standard error.
//   compare_engines masked --model ID --summaries N --out masked.jsonl
//       The masked inputs BLANC-help (default settings) makes for the first N DailyNews
//       summaries (data/eval/dailynews_300.csv) with the model's tokenizer, as JSON Lines
//       {"ids", "masked"} (token ids with the special tokens, positions of [MASK]).
//   compare_engines nli --model ID --precision fp32|int8 --threads T --inputs F [--slice I/N] --out R
//       Scores pairs I, I+N, I+2N, ... of F through the tool's scorer (the model's batched
//       passes on T workers, as `--threads T`), after one warm-up pair.
//   compare_engines mlm --model ID --threads T --inputs F [--slice I/N] --out R [--probabilities]
//       The top-1 predictions of BLANC's masked LM on those inputs, as the blanc metric asks
//       for them (batched passes on T workers). With --probabilities, untimed: the top-1 token
//       and its probability at every masked position (the engine's results are the same bits
//       whatever the threads and batches, so one such run serves every layout).
//
// With $COMPARE_GO set, nli and mlm write R.ready once loaded and start the clock when the file
// $COMPARE_GO exists (compare.py starts a layout's processes together so).
//
// R is one JSON object: "start" and "end" (seconds since the epoch around the timed part),
// "cpu_seconds", "max_rss_kb" (the process's peak resident memory), "index" (the inputs' line
// numbers) and "scores" (entailment probabilities) or "top1" and "top1_probability" (per input,
// per masked position).
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "blanc_help/blanc_help.hpp"
#include "faithfulness/veltrane.hpp"
#include "host/data_frame.hpp"
#include "host/errors.hpp"
#include "host/value.hpp"
#include "forwarding_masked_lm.hpp"
#include "models/masked_lm.hpp"
#include "models/pair.hpp"
#include "models/scoring.hpp"
#include "models/transformer/models.hpp"

namespace mt = models::transformer;
using nlohmann::json;

namespace {

struct Args {
  std::map<std::string, std::string> values;
  bool probabilities = false;
  std::string get(const std::string& name, const std::string& fallback = "") const {
    const auto it = values.find(name);
    if (it != values.end()) return it->second;
    if (fallback.empty()) throw std::invalid_argument("--" + name + " is required");
    return fallback;
  }
  int count(const std::string& name, const std::string& fallback = "") const {
    const std::string v = get(name, fallback);
    size_t used = 0;
    const int n = std::stoi(v, &used);
    if (used != v.size() || n < 1) throw std::invalid_argument("--" + name + " must be a whole number >= 1, got '" + v + "'");
    return n;
  }
};

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

long max_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void write_json_lines(const std::string& path, const std::vector<json>& rows) {
  std::ofstream out(path);
  if (!out) throw std::runtime_error("cannot write '" + path + "'");
  for (const json& r : rows) out << r.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
}

std::vector<json> read_json_lines(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read '" + path + "'");
  std::vector<json> rows;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) rows.push_back(json::parse(line));
  return rows;
}

// The lines of `rows` this process takes: I, I+N, I+2N, ... (every layout's slices spread the
// lengths alike).
std::vector<size_t> slice_of(const Args& a, size_t rows) {
  const std::string s = a.get("slice", "0/1");
  const size_t bar = s.find('/');
  if (bar == std::string::npos) throw std::invalid_argument("--slice must be I/N, got '" + s + "'");
  const size_t part = std::stoul(s.substr(0, bar)), parts = std::stoul(s.substr(bar + 1));
  if (parts == 0 || part >= parts) throw std::invalid_argument("--slice must be I/N with I < N, got '" + s + "'");
  std::vector<size_t> out;
  for (size_t i = part; i < rows; i += parts) out.push_back(i);
  return out;
}

void write_result(const std::string& path, json result) {
  result["max_rss_kb"] = max_rss_kb();
  std::ofstream out(path);
  if (!out) throw std::runtime_error("cannot write '" + path + "'");
  out << result.dump() << '\n';
}

// Where compare.py starts several processes at once ($COMPARE_GO names a file), each says it
// has loaded (R.ready) and waits for the file, so that no process's clock runs while another
// is still loading.
void wait_for_go(const std::string& out) {
  const char* go = std::getenv("COMPARE_GO");
  if (go == nullptr || *go == '\0') return;
  std::ofstream(out + ".ready") << "ready\n";
  while (!std::filesystem::exists(go)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

host::DataFrame eval_table(const std::string& file, size_t rows) {
  const host::DataFrame all = host::read_csv(std::string(LLM_METRICS_EVAL_DATA_DIR) + "/" + file);
  return all.slice(0, std::min(rows, all.num_rows()));
}

int collect_pairs(const Args& a) {
  const host::DataFrame frank = eval_table("frank_valid.csv", static_cast<size_t>(a.count("records")));
  const host::Value ids(host::List(frank.column("id")));
  const host::Value config = host::Value::map({{"context_columns", host::Value::list({"context"})}, {"record_level", true}});
  std::set<std::string> seen;
  std::vector<models::Pair> pairs;
  metrics::faithfulness::Veltrane metric(config.clone(), host::Value("rag"), ids);
  metric.set_scorer([&](std::span<const models::Pair> batch) {
    for (const models::Pair& p : batch)
      if (seen.insert(models::make_pair_text(p)).second) pairs.push_back(p);
    return std::vector<double>(batch.size(), 0.5);
  });
  host::DataFrame sources = frank.select({"context"});
  (void)metric.score_records(sources, frank.select({"response"}), {.validate = false});

  const auto nli = mt::NliModel::load(mt::resolve_model_dir(a.get("model")));
  std::vector<json> rows;
  size_t long_pairs = 0;
  for (const models::Pair& p : pairs) {
    if (nli->pair_inputs(p.premise, p.hypothesis).size() != 1) {
      ++long_pairs;
      continue;
    }
    rows.push_back({{"premise", p.premise}, {"hypothesis", p.hypothesis}});
  }
  write_json_lines(a.get("out"), rows);
  std::cerr << "compare_engines: " << rows.size() << " pairs of " << frank.num_rows() << " FRANK records ("
            << long_pairs << " longer than one input of the model left out)\n";
  return 0;
}

// The model's tokenizer and vocabulary; every input it is asked to fill is kept, and nothing
// is computed (the inputs BLANC-help makes do not depend on the predictions).
class RecordingMaskedLm final : public ForwardingMaskedLm {
 public:
  explicit RecordingMaskedLm(std::shared_ptr<const models::MaskedLm> lm) : ForwardingMaskedLm(std::move(lm)) {}
  std::vector<std::vector<int>> predict_masked(const std::vector<models::MaskedInput>& batch) const override {
    std::vector<std::vector<int>> out;
    for (const models::MaskedInput& in : batch) {
      inputs_.push_back(in);
      out.emplace_back(in.masked_positions.size(), unk_id());
    }
    return out;
  }
  const std::vector<models::MaskedInput>& inputs() const { return inputs_; }

 private:
  mutable std::vector<models::MaskedInput> inputs_;
};

int collect_masked(const Args& a) {
  const host::DataFrame news = eval_table("dailynews_300.csv", static_cast<size_t>(a.count("summaries")));
  const RecordingMaskedLm lm(models::load_masked_lm(mt::resolve_model_dir(a.get("model")), 1));
  const blanc_help::BlancHelp blanc(lm);
  for (size_t r = 0; r < news.num_rows(); ++r)
    (void)blanc.eval_once(news.column("document")[r].as_text(), news.column("summary")[r].as_text());
  std::vector<json> rows;
  for (const models::MaskedInput& in : lm.inputs()) rows.push_back({{"ids", in.ids}, {"masked", in.masked_positions}});
  write_json_lines(a.get("out"), rows);
  std::cerr << "compare_engines: " << rows.size() << " masked inputs of " << news.num_rows() << " DailyNews summaries\n";
  return 0;
}

int run_nli(const Args& a) {
  const std::vector<json> all = read_json_lines(a.get("inputs"));
  const std::vector<size_t> mine = slice_of(a, all.size());
  std::vector<models::Pair> pairs;
  for (size_t i : mine)
    pairs.push_back({.premise = all[i].at("premise").get<std::string>(), .hypothesis = all[i].at("hypothesis").get<std::string>()});
  const auto backend = models::make_backend({.nli_model = mt::resolve_model_dir(a.get("model")),
                                             .threads = a.count("threads"),
                                             .precision = models::parse_precision(a.get("precision", "fp32"))});
  (void)backend->score("A man is sleeping on a bench.", "A person rests.");  // loads the model, sizes workspaces
  wait_for_go(a.get("out"));
  const double c0 = cpu_seconds(), t0 = now_seconds();
  const std::vector<double> scores = backend->score_batch(pairs);
  const double t1 = now_seconds(), c1 = cpu_seconds();
  write_result(a.get("out"), {{"start", t0}, {"end", t1}, {"cpu_seconds", c1 - c0}, {"index", mine}, {"scores", scores}});
  return 0;
}

std::vector<models::MaskedInput> masked_inputs(const std::vector<json>& all, const std::vector<size_t>& mine) {
  std::vector<models::MaskedInput> out;
  for (size_t i : mine)
    out.push_back({.ids = all[i].at("ids").get<std::vector<int>>(),
                   .masked_positions = all[i].at("masked").get<std::vector<size_t>>()});
  return out;
}

// Top-1 token and its softmax probability at every masked position, from the engine's logits.
int mlm_probabilities(const Args& a, const std::vector<json>& all, const std::vector<size_t>& mine) {
  const auto lm = mt::MaskedLm::load(mt::resolve_model_dir(a.get("model")));
  std::vector<mt::MaskedLmInput> inputs;
  for (const models::MaskedInput& in : masked_inputs(all, mine))
    inputs.push_back({.ids = in.ids, .masked_positions = std::vector<int>(in.masked_positions.begin(), in.masked_positions.end())});
  std::vector<const mt::MaskedLmInput*> ptrs;
  for (const auto& in : inputs) ptrs.push_back(&in);
  const auto logits = lm->logits_batch(ptrs, {.threads = a.count("threads")});
  const size_t vocab = static_cast<size_t>(lm->vocab_size());
  json top1 = json::array(), prob = json::array();
  for (const std::vector<float>& rows : logits) {
    json t = json::array(), p = json::array();
    for (size_t at = 0; at + vocab <= rows.size(); at += vocab) {
      size_t best = 0;
      for (size_t v = 1; v < vocab; ++v)
        if (rows[at + v] > rows[at + best]) best = v;
      double sum = 0;
      for (size_t v = 0; v < vocab; ++v) sum += std::exp(static_cast<double>(rows[at + v]) - rows[at + best]);
      t.push_back(best);
      p.push_back(1.0 / sum);
    }
    top1.push_back(t);
    prob.push_back(p);
  }
  write_result(a.get("out"), {{"index", mine}, {"top1", top1}, {"top1_probability", prob}});
  return 0;
}

int run_mlm(const Args& a) {
  const std::vector<json> all = read_json_lines(a.get("inputs"));
  const std::vector<size_t> mine = slice_of(a, all.size());
  if (a.probabilities) return mlm_probabilities(a, all, mine);
  const std::vector<models::MaskedInput> inputs = masked_inputs(all, mine);
  const auto lm = models::load_masked_lm(mt::resolve_model_dir(a.get("model")), a.count("threads"));
  if (!inputs.empty()) (void)lm->predict_masked({inputs.front()});  // warm-up: workspaces, pages of the weights
  wait_for_go(a.get("out"));
  const double c0 = cpu_seconds(), t0 = now_seconds();
  const std::vector<std::vector<int>> top1 = lm->predict_masked(inputs);
  const double t1 = now_seconds(), c1 = cpu_seconds();
  write_result(a.get("out"), {{"start", t0}, {"end", t1}, {"cpu_seconds", c1 - c0}, {"index", mine}, {"top1", top1}});
  return 0;
}

constexpr const char* kUsage =
    "usage: compare_engines pairs --model ID --records N --out FILE\n"
    "       compare_engines masked --model ID --summaries N --out FILE\n"
    "       compare_engines nli --model ID --precision fp32|int8 --threads T --inputs FILE [--slice I/N] --out FILE\n"
    "       compare_engines mlm --model ID --threads T --inputs FILE [--slice I/N] --out FILE [--probabilities]\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << kUsage;
    return 2;
  }
  const std::string command = argv[1];
  Args a;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--probabilities") {
      a.probabilities = true;
    } else if (arg.starts_with("--") && i + 1 < argc) {
      a.values[arg.substr(2)] = argv[++i];
    } else {
      std::cerr << "compare_engines: unexpected argument '" << arg << "'\n" << kUsage;
      return 2;
    }
  }
  try {
    if (command == "pairs") return collect_pairs(a);
    if (command == "masked") return collect_masked(a);
    if (command == "nli") return run_nli(a);
    if (command == "mlm") return run_mlm(a);
    std::cerr << "compare_engines: unknown command '" << command << "'\n" << kUsage;
    return 2;
  } catch (const std::invalid_argument& e) {
    std::cerr << "compare_engines: " << e.what() << '\n' << kUsage;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "compare_engines: " << e.what() << '\n';
    return 1;
  }
}
