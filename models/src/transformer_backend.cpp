#include "transformer_backend.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <atomic>
#include <list>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "models/pair.hpp"
#include "models/transformer/models.hpp"
#include "model_index.hpp"
#include "pass_pool.hpp"

namespace models::detail {

namespace {

// Scores of pairs already seen. The detector scores the same pair more than once (the same
// context piece against the same sentence in row scoring, the direct comparison, a record
// scored again), and a forward pass costs milliseconds where a lookup costs nanoseconds.
// Least recently used entries go first once the texts held pass the byte budget.
class PairCache {
 public:
  explicit PairCache(size_t max_bytes) : max_bytes_(max_bytes) {}

  // `hash` is PairHash{}(pair): a batch hashes each pair once, for its own bookkeeping and here.
  std::optional<double> find(const Pair& pair, size_t hash) {
    std::lock_guard lock(mu_);
    auto it = index_.find(Key{&pair, hash});
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->score;
  }

  void insert(const Pair& pair, size_t hash, double score) {
    std::lock_guard lock(mu_);
    const size_t bytes = cost(pair);
    if (bytes > max_bytes_ / 4) return;  // one huge pair must not flush everything
    if (index_.count(Key{&pair, hash}) != 0) return;
    order_.push_front(Entry{pair, hash, score});
    index_.emplace(Key{&order_.front().pair, hash}, order_.begin());
    bytes_ += bytes;
    while (bytes_ > max_bytes_ && !order_.empty()) {
      const Entry& last = order_.back();
      bytes_ -= cost(last.pair);
      index_.erase(Key{&last.pair, last.hash});
      order_.pop_back();
    }
  }

 private:
  struct Entry {
    Pair pair;
    size_t hash;
    double score;
  };
  // A pair (held by its entry, or the one looked up) with its hash.
  struct Key {
    const Pair* pair;
    size_t hash;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept { return k.hash; }
  };
  struct KeyEqual {
    bool operator()(const Key& a, const Key& b) const { return a.hash == b.hash && *a.pair == *b.pair; }
  };
  // The texts, and the nodes.
  static size_t cost(const Pair& p) { return p.premise.size() + p.hypothesis.size() + 160; }

  std::mutex mu_;
  size_t max_bytes_;
  size_t bytes_ = 0;
  std::list<Entry> order_;
  std::unordered_map<Key, std::list<Entry>::iterator, KeyHash, KeyEqual> index_;
};

constexpr size_t kCacheBytes = size_t{64} << 20;

class TransformerBackend final : public EntailmentBackend {
 public:
  TransformerBackend(std::shared_ptr<const transformer::NliModel> model, int threads)
      : model_(std::move(model)), cache_(kCacheBytes), threads_(threads), pool_(pass_pool(threads)) {}

  double score(std::string_view premise, std::string_view hypothesis) const override {
    const Pair key{std::string(premise), std::string(hypothesis)};
    const size_t hash = PairHash{}(key);
    if (const auto known = cache_.find(key, hash)) return *known;
    // A pair scored on its own: its pass takes a share of the threads, so that one caller
    // gets them all and many callers one each. Team sizes are powers of two, so that the
    // model's pool of workspaces holds few kinds.
    double s;
    {
      const InFlight call(in_flight_);
      int team = 1;
      while (team * 2 <= share() / call.callers) team *= 2;
      const std::pair<std::string_view, std::string_view> pair{premise, hypothesis};
      s = model_->entailment_probabilities({&pair, 1}, {.max_rows = model_->max_length(), .threads = team})[0];
    }
    cache_.insert(key, hash, s);
    return s;
  }
  std::string name() const override { return model_->name(); }

  // Every pair not yet known, once: tokenized on the workers, its inputs (windows of a long
  // premise included) sorted by length into batches of one padded length
  // (transformer::plan_batches), the batches run largest first on the workers (one thread
  // per pass, or a team on cores that would idle otherwise), the results kept. A pair whose batch
  // fails is scored by score(), which reports why. A batched pass gives each pair the bits a
  // pass of its own would.
  std::vector<double> score_batch(std::span<const Pair> pairs) const override {
    std::vector<double> out(pairs.size(), 0.0);
    // Each distinct pair once: the position of its first occurrence, whose score the others
    // take; a first occurrence not in the cache goes to `todo`. Each pair is hashed once.
    std::vector<size_t> hash(pairs.size());
    for (size_t k = 0; k < pairs.size(); ++k) hash[k] = PairHash{}(pairs[k]);
    struct At {
      size_t hash;
      const Pair* pair;
    };
    struct AtHash {
      size_t operator()(const At& a) const noexcept { return a.hash; }
    };
    struct AtEqual {
      bool operator()(const At& a, const At& b) const { return a.hash == b.hash && *a.pair == *b.pair; }
    };
    std::unordered_map<At, size_t, AtHash, AtEqual> first;
    first.reserve(pairs.size());
    std::vector<size_t> source(pairs.size());
    std::vector<size_t> todo_at;
    for (size_t k = 0; k < pairs.size(); ++k) {
      const auto [it, fresh] = first.try_emplace(At{hash[k], &pairs[k]}, k);
      source[k] = it->second;
      if (!fresh) continue;
      if (const auto known = cache_.find(pairs[k], hash[k]))
        out[k] = *known;
      else
        todo_at.push_back(k);
    }
    std::vector<const Pair*> todo;
    todo.reserve(todo_at.size());
    for (size_t k : todo_at) todo.push_back(&pairs[k]);
    auto spread = [&] {
      for (size_t k = 0; k < pairs.size(); ++k) out[k] = out[source[k]];
      return out;
    };
    if (todo.empty()) return spread();
    const int n = static_cast<int>(todo.size());
    std::vector<std::vector<transformer::NliInput>> inputs(todo.size());
    std::vector<char> failed(todo.size(), 0);
    pool_.run(n, [&](int i) {
      const Pair& pair = *todo[static_cast<std::size_t>(i)];
      try {
        inputs[static_cast<std::size_t>(i)] = model_->pair_inputs(pair.premise, pair.hypothesis);
      } catch (const std::exception&) {
        failed[static_cast<std::size_t>(i)] = 1;
      }
    }, {.most = threads_});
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
    // Batches cut so that a small call still gives each of its workers some (plan_passes),
    // run largest first; with fewer batches than workers each runs on a team (plan_teams).
    // Calls of several job threads at once share the workers: each plans for its part of
    // them (the pool still runs any call's batches on any idle worker), so that many small
    // calls keep their batches whole and none lends its cores to teams the others need.
    long total_rows = 0;
    for (int t : tokens) total_rows += model_->bucket_length(t);
    const InFlight call(in_flight_);
    const PassPlan plan = plan_passes(
        [&](int max_rows) { return transformer::plan_batches(tokens, {.max_rows = max_rows}); },
        [&](const std::vector<std::size_t>& members) {
          return static_cast<long>(members.size()) * model_->bucket_length(tokens[members.front()]);
        },
        total_rows, std::max(1, share() / call.callers));
    const std::vector<std::vector<std::size_t>>& batches = plan.batches;
    std::vector<double> probability(items.size(), 0.0);
    pool_.run(static_cast<int>(batches.size()), [&](int b) {
      const std::vector<std::size_t>& members = batches[static_cast<std::size_t>(b)];
      std::vector<const transformer::NliInput*> batch;
      for (std::size_t i : members) batch.push_back(items[i].input);
      const int team = plan.teams[static_cast<std::size_t>(b)];
      const int rows = static_cast<int>(plan.rows[static_cast<std::size_t>(b)]);
      const TeamLoan loan = team > 1 ? TeamLoan(pool_, TeamLoan::Planned{team}) : TeamLoan(pool_, rows, threads_);
      try {
        const auto p = model_->input_probabilities(batch, {.max_rows = plan.max_rows, .threads = loan.team()});
        for (std::size_t k = 0; k < members.size(); ++k) probability[members[k]] = p[k];
      } catch (const std::exception&) {
        for (std::size_t i : members) failed[items[i].pair] = 1;
      }
    }, {.most = threads_});
    // As entailment_probability: a pair's only input gives its value, windows their largest.
    std::vector<double> score(todo.size(), 0.0);
    for (std::size_t i = 0; i < items.size(); ++i) {
      const std::size_t p = items[i].pair;
      score[p] = inputs[p].size() == 1 ? probability[i] : std::max(score[p], probability[i]);
    }
    for (std::size_t i = 0; i < todo.size(); ++i) {
      if (failed[i])
        score[i] = this->score(todo[i]->premise, todo[i]->hypothesis);  // throws why
      else
        cache_.insert(*todo[i], hash[todo_at[i]], score[i]);
    }
    for (std::size_t i = 0; i < todo.size(); ++i) out[todo_at[i]] = score[i];
    return spread();
  }

 private:
  std::shared_ptr<const transformer::NliModel> model_;
  // Its share of the pool: threads_ workers (0: all of them).
  int share() const { return threads_ > 0 ? std::min(threads_, pool_.size()) : pool_.size(); }

  mutable PairCache cache_;
  int threads_;
  host::ThreadPool& pool_;
  // Calls of score() and score_batch() running now.
  mutable std::atomic<int> in_flight_{0};
  struct InFlight {
    explicit InFlight(std::atomic<int>& n) : count(n), callers(++n) {}
    ~InFlight() { --count; }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    std::atomic<int>& count;
    const int callers;
  };
};

}  // namespace

std::shared_ptr<const EntailmentBackend> load_transformer_backend(const std::string& dir_or_id, int threads,
                                                                  Precision precision,
                                                                  const std::string& entailment_label) {
  // A directory, or a model id ("org/name") found in the local Hugging Face cache. Each pass
  // decides its own threads (one on the workers); nothing process-wide is set. Backends of
  // other thread counts share the weights while both live.
  const std::string dir = transformer::resolve_model_dir(dir_or_id);
  auto weights = shared_load<const transformer::NliModel>(
      "nli weights\n" + dir + "\n" + std::string(precision_name(precision)) + "\n" + entailment_label, [&] {
        return transformer::NliModel::load(
            dir, {.entailment_label = entailment_label,
                  .threads = 1,
                  .precision = precision == Precision::int8 ? transformer::Precision::kInt8
                                                            : transformer::Precision::kFp32});
      });
  return std::make_shared<TransformerBackend>(std::move(weights), threads);
}

}  // namespace models::detail

namespace models::detail {

std::string resolve_model_dir(const std::string& dir_or_id) {
  return transformer::resolve_model_dir(dir_or_id);
}

}  // namespace models::detail
