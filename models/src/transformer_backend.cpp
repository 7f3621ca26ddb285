#include "transformer_backend.hpp"

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "models/pair_text.hpp"
#include "models/transformer/models.hpp"
#include "scoring_scheduler.hpp"

namespace models::detail {

namespace {

// Scores of pair texts already seen. The detector scores the same pair more than once (the
// same context piece against the same sentence in row scoring, the direct comparison), and
// a forward pass costs milliseconds where a lookup costs nanoseconds. Least recently used
// entries go first once the texts held pass the byte budget.
class PairCache {
 public:
  explicit PairCache(size_t max_bytes) : max_bytes_(max_bytes) {}

  bool find(std::string_view text, double& score) {
    std::lock_guard lock(mu_);
    auto it = index_.find(std::string(text));
    if (it == index_.end()) return false;
    order_.splice(order_.begin(), order_, it->second);
    score = it->second->second;
    return true;
  }

  void insert(std::string_view text, double score) {
    std::lock_guard lock(mu_);
    if (text.size() > max_bytes_ / 4) return;  // one huge pair must not flush everything
    if (index_.count(std::string(text)) != 0) return;
    order_.emplace_front(std::string(text), score);
    index_.emplace(order_.front().first, order_.begin());
    bytes_ += cost(text);
    while (bytes_ > max_bytes_ && !order_.empty()) {
      bytes_ -= cost(order_.back().first);
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

 private:
  static size_t cost(std::string_view text) { return 2 * text.size() + 96; }  // both copies + nodes

  std::mutex mu_;
  size_t max_bytes_;
  size_t bytes_ = 0;
  std::list<std::pair<std::string, double>> order_;
  std::unordered_map<std::string, std::list<std::pair<std::string, double>>::iterator> index_;
};

constexpr size_t kCacheBytes = size_t{64} << 20;

class TransformerBackend final : public EntailmentBackend {
 public:
  TransformerBackend(std::shared_ptr<const transformer::NliModel> model, int threads)
      : model_(std::move(model)), cache_(kCacheBytes), scheduler_(threads) {}

  double score(std::string_view pair_text, std::string_view premise,
               std::string_view hypothesis) const override {
    double s;
    if (cache_.find(pair_text, s)) return s;
    // A call the scheduler did not see: its pass takes a share of the threads, so that one
    // caller gets them all and many callers one each.
    // Team sizes are powers of two, so that the model's pool of workspaces holds few kinds.
    const int callers = ++in_flight_;
    int team = 1;
    while (team * 2 <= scheduler_.threads() / callers) team *= 2;
    try {
      const std::pair<std::string_view, std::string_view> pair{premise, hypothesis};
      s = model_->entailment_probabilities({&pair, 1}, {.max_rows = model_->max_length(), .threads = team})[0];
    } catch (...) {
      --in_flight_;
      throw;
    }
    --in_flight_;
    cache_.insert(pair_text, s);
    return s;
  }
  std::string name() const override { return model_->name(); }

  bool prefetches() const override { return true; }

  std::optional<double> known_score(std::string_view pair_text) const override {
    double s;
    if (cache_.find(pair_text, s)) return s;
    return std::nullopt;
  }

  // Every pair text not yet known, once: tokenized on the workers, its inputs (windows of a
  // long premise included) sorted by length into batches of one padded length
  // (transformer::plan_batches), the batches run longest first on the workers (one thread
  // per pass, or a small team on idle workers' cores), the results kept. A pair that cannot
  // be scored is left out: its own score() call then reports why.
  void prefetch(const std::vector<std::string>& pair_texts) const override {
    std::vector<std::string_view> todo;
    {
      std::unordered_set<std::string_view> seen;
      for (const std::string& t : pair_texts) {
        double s;
        if (seen.insert(t).second && !cache_.find(t, s)) todo.push_back(t);
      }
    }
    if (todo.empty()) return;
    const int n = static_cast<int>(todo.size());
    std::vector<std::vector<transformer::NliInput>> inputs(todo.size());
    std::vector<char> failed(todo.size(), 0);
    scheduler_.run(n, [&](int i) {
      try {
        const PairTextViews pair = split_pair_text(todo[static_cast<std::size_t>(i)]);
        inputs[static_cast<std::size_t>(i)] = model_->pair_inputs(pair.premise, pair.hypothesis);
      } catch (const std::exception&) {
        failed[static_cast<std::size_t>(i)] = 1;
      }
    });
    struct Item {
      const transformer::NliInput* input;
      std::size_t pair;
    };
    std::vector<Item> items;
    std::vector<int> tokens;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      for (const auto& in : inputs[i]) {
        items.push_back({&in, i});
        tokens.push_back(static_cast<int>(in.ids.size()));
      }
    }
    const std::vector<std::vector<std::size_t>> batches = transformer::plan_batches(tokens, {.max_rows = kBatchRows});
    std::vector<double> probability(items.size(), 0.0);
    scheduler_.run(static_cast<int>(batches.size()), [&](int b) {
      const std::vector<std::size_t>& members = batches[static_cast<std::size_t>(b)];
      std::vector<const transformer::NliInput*> batch;
      for (std::size_t i : members) batch.push_back(items[i].input);
      const int rows = static_cast<int>(members.size()) * model_->bucket_length(tokens[members.front()]);
      const TeamLoan loan(scheduler_, rows);
      try {
        const auto p = model_->input_probabilities(batch, {.max_rows = kBatchRows, .threads = loan.team()});
        for (std::size_t k = 0; k < members.size(); ++k) probability[members[k]] = p[k];
      } catch (const std::exception&) {
        for (std::size_t i : members) failed[items[i].pair] = 1;
      }
    });
    // As entailment_probability: a pair's only input gives its value, windows their largest.
    std::vector<double> score(todo.size(), 0.0);
    for (std::size_t i = 0; i < items.size(); ++i) {
      const std::size_t p = items[i].pair;
      score[p] = inputs[p].size() == 1 ? probability[i] : std::max(score[p], probability[i]);
    }
    for (std::size_t i = 0; i < todo.size(); ++i) {
      if (!failed[i]) cache_.insert(todo[i], score[i]);
    }
  }

 private:
  std::shared_ptr<const transformer::NliModel> model_;
  mutable PairCache cache_;
  mutable ScoringScheduler scheduler_;
  mutable std::atomic<int> in_flight_{0};
};

}  // namespace

std::shared_ptr<const EntailmentBackend> load_transformer_backend(const std::string& dir_or_id, int threads,
                                                                  Precision precision,
                                                                  const std::string& entailment_label) {
  // A directory, or a model id ("org/name") found in the local Hugging Face cache. Each pass
  // decides its own threads (one on the workers); nothing process-wide is set.
  return std::make_shared<TransformerBackend>(
      transformer::NliModel::load(transformer::resolve_model_dir(dir_or_id),
                                  {.entailment_label = entailment_label,
                                   .threads = 1,
                                   .precision = precision == Precision::int8 ? transformer::Precision::kInt8
                                                                             : transformer::Precision::kFp32}),
      threads);
}

}  // namespace models::detail

namespace models::detail {

std::string resolve_model_dir(const std::string& dir_or_id) {
  return transformer::resolve_model_dir(dir_or_id);
}

}  // namespace models::detail
