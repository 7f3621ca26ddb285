/*
 * Holds one masked LM for the whole process behind a mutex and hands it out as a shared pointer,
 * so a caller keeps its model alive even after another choice replaces it. The setter loads and
 * swaps the model, the getter fills in the builtin one when nothing was chosen, and the exported C
 * function gives a host the table of entry points.
 */
#include "blanc_help/library.hpp"

#include <mutex>
#include <string>

#include "models/builtin_masked_lm.hpp"
#include "models/model_cache.hpp"

namespace blanc_help {

namespace {

struct State {
  std::mutex mu;
  std::shared_ptr<const models::MaskedLm> model;  // null until first use with the builtin choice
};

State& state() {
  static auto* s = new State();  // never destroyed: modules may ask during process exit
  return *s;
}

}  // namespace

void set_masked_lm(const std::string& choice) {
  // Loaded before the lock is taken, so readers do not wait for a load, and a load that throws
  // leaves the previous model in place.
  std::shared_ptr<const models::MaskedLm> model = models::shared_masked_lm(choice);
  State& s = state();
  std::lock_guard lock(s.mu);
  s.model = std::move(model);
}

std::shared_ptr<const models::MaskedLm> masked_lm() {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (!s.model) s.model = std::make_shared<models::BuiltinMaskedLm>();
  return s.model;
}

std::string masked_lm_name() { return masked_lm()->name(); }

std::shared_ptr<const models::MaskedLm> masked_lm(const std::string& choice, int threads) {
  return models::shared_masked_lm(choice, threads);
}

}  // namespace blanc_help

extern "C" const blanc_help::LibraryInfo* llm_metrics_blanc_help_library() {
  static const blanc_help::LibraryInfo info{blanc_help::kLibraryApiVersion, blanc_help::kClassName,
                                            &blanc_help::set_masked_lm,
                                            &blanc_help::masked_lm_name};
  return &info;
}
