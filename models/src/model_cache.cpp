#include "models/model_cache.hpp"

#include <atomic>
#include <initializer_list>
#include <string_view>
#include <unordered_map>

#include "model_index.hpp"

namespace models {

namespace {

std::atomic<uint64_t> loads{0};

// Whether the scorer a choice names depends on the language (only the builtin ones do: a
// model is not loaded again for a run in another language).
bool reads_language(const std::string& choice) {
  return choice.empty() || choice.starts_with("builtin");
}

// The fields of a key, one a line.
std::string key_of(std::initializer_list<std::string_view> fields) {
  std::string key;
  for (std::string_view f : fields) {
    key.append(f);
    key.push_back('\n');
  }
  return key;
}

std::string backend_key(const ModelSettings& s) {
  const std::string threads = std::to_string(s.threads);
  const std::string language = reads_language(s.nli_model) ? std::to_string(static_cast<int>(s.language)) : "";
  return key_of({"nli", s.nli_model, threads, precision_name(s.precision), s.entailment_label, language});
}

std::string masked_lm_key(const std::string& choice, int threads) {
  if (choice.empty() || choice == "builtin") return key_of({"masked-lm", "builtin"});
  return key_of({"masked-lm", choice, std::to_string(threads)});
}

}  // namespace

namespace detail {

std::shared_ptr<const void> shared_load_any(const std::string& key,
                                            const std::function<std::shared_ptr<const void>()>& load) {
  // Held while loading, so that concurrent first asks load once; recursive, as an adapter's
  // load asks for its weights.
  static std::recursive_mutex mu;
  static auto* live = new std::unordered_map<std::string, std::weak_ptr<const void>>();
  std::lock_guard lock(mu);
  std::weak_ptr<const void>& slot = (*live)[key];
  if (std::shared_ptr<const void> model = slot.lock()) return model;
  std::shared_ptr<const void> model = load();
  ++loads;
  (*live)[key] = model;  // the reference taken above may have moved with a nested load
  // Entries of freed models go, so that a long process does not collect keys.
  for (auto it = live->begin(); it != live->end();)
    it = it->second.expired() ? live->erase(it) : std::next(it);
  return model;
}

}  // namespace detail

std::shared_ptr<const EntailmentBackend> shared_backend(const ModelSettings& settings) {
  return detail::shared_load<const EntailmentBackend>(backend_key(settings),
                                                      [&] { return make_backend(settings); });
}

std::shared_ptr<const MaskedLm> shared_masked_lm(const std::string& choice, int threads) {
  return detail::shared_load<const MaskedLm>(masked_lm_key(choice, threads),
                                             [&] { return load_masked_lm(choice, threads); });
}

std::shared_ptr<const EntailmentBackend> ModelCache::backend(const ModelSettings& settings) {
  const std::string key = backend_key(settings);
  {
    std::lock_guard lock(mu_);
    if (auto it = held_.find(key); it != held_.end())
      return std::static_pointer_cast<const EntailmentBackend>(it->second);
  }
  std::shared_ptr<const EntailmentBackend> model = shared_backend(settings);
  std::lock_guard lock(mu_);
  held_.emplace(key, model);
  return model;
}

std::shared_ptr<const MaskedLm> ModelCache::masked_lm(const std::string& choice, int threads) {
  const std::string key = masked_lm_key(choice, threads);
  {
    std::lock_guard lock(mu_);
    if (auto it = held_.find(key); it != held_.end())
      return std::static_pointer_cast<const MaskedLm>(it->second);
  }
  std::shared_ptr<const MaskedLm> model = shared_masked_lm(choice, threads);
  std::lock_guard lock(mu_);
  held_.emplace(key, model);
  return model;
}

void ModelCache::clear() {
  std::map<std::string, std::shared_ptr<const void>> gone;
  {
    std::lock_guard lock(mu_);
    gone.swap(held_);
  }
  // Freed here, outside the lock (a model's destructor may take a while).
}

uint64_t model_loads() { return loads.load(); }

}  // namespace models
