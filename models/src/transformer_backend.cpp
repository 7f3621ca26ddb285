#include "transformer_backend.hpp"

#include <list>
#include <mutex>
#include <unordered_map>

#include "models/transformer/models.hpp"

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
  explicit TransformerBackend(std::shared_ptr<const transformer::NliModel> model)
      : model_(std::move(model)), cache_(kCacheBytes) {}

  double score(std::string_view pair_text, std::string_view premise,
               std::string_view hypothesis) const override {
    double s;
    if (cache_.find(pair_text, s)) return s;
    s = model_->entailment_probability(premise, hypothesis);
    cache_.insert(pair_text, s);
    return s;
  }
  std::string name() const override { return model_->name(); }

 private:
  std::shared_ptr<const transformer::NliModel> model_;
  mutable PairCache cache_;
};

}  // namespace

std::shared_ptr<const EntailmentBackend> load_transformer_backend(const std::string& dir_or_id,
                                                                  int threads) {
  // A directory, or a model id ("org/name") found in the local Hugging Face cache. The
  // threads are those of one forward pass, fixed for this model; nothing process-wide is set.
  return std::make_shared<TransformerBackend>(
      transformer::NliModel::load(transformer::resolve_model_dir(dir_or_id), {.threads = threads}));
}

}  // namespace models::detail

namespace models::detail {

std::string resolve_model_location(const std::string& dir_or_id) {
  return transformer::resolve_model_dir(dir_or_id);
}

std::string resolve_model_dir(const std::string& dir_or_id) {
  return transformer::resolve_model_dir(dir_or_id);
}

}  // namespace models::detail
