// The models loaded in the process, by key, each held only by those using it: what every
// model cache (models/model_cache.hpp) and the weights of the transformer adapters are found
// in, so that a model is loaded once however many runs use it at once, and freed when the
// last of them lets go. Internal to the models library.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace models::detail {

// The live model of `key`, or the one load() gives, kept for the next asker while it lives.
// Concurrent first asks load once; load() may itself ask for another key (an adapter its
// weights).
std::shared_ptr<const void> shared_load_any(const std::string& key,
                                            const std::function<std::shared_ptr<const void>()>& load);

template <class T, class Load>
std::shared_ptr<T> shared_load(const std::string& key, Load load) {
  return std::static_pointer_cast<T>(
      shared_load_any(key, [&]() -> std::shared_ptr<const void> { return load(); }));
}

}  // namespace models::detail
