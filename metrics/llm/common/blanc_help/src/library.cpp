#include "blanc_help/library.hpp"

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "models/builtin_masked_lm.hpp"

namespace blanc_help {

namespace {

struct State {
  std::mutex mu;
  std::shared_ptr<const models::MaskedLm> model;  // null until first use with the builtin choice
  std::map<std::pair<std::string, int>, std::shared_ptr<const models::MaskedLm>> by_choice;  // by (choice, threads)
};

State& state() {
  static auto* s = new State();  // never destroyed: modules may ask during process exit
  return *s;
}

}  // namespace

void set_masked_lm(const std::string& choice) {
  std::shared_ptr<const models::MaskedLm> model = models::load_masked_lm(choice);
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
  State& s = state();
  const std::pair<std::string, int> key{choice, choice == "builtin" ? 0 : threads};
  {
    std::lock_guard lock(s.mu);
    const auto it = s.by_choice.find(key);
    if (it != s.by_choice.end()) return it->second;
  }
  // Loaded outside the lock (a model directory takes a while); the first one stored wins.
  std::shared_ptr<const models::MaskedLm> model =
      choice == "builtin" ? std::make_shared<models::BuiltinMaskedLm>() : models::load_masked_lm(choice, threads);
  std::lock_guard lock(s.mu);
  return s.by_choice.emplace(key, std::move(model)).first->second;
}

}  // namespace blanc_help

extern "C" const blanc_help::LibraryInfo* llm_metrics_blanc_help_library() {
  static const blanc_help::LibraryInfo info{blanc_help::kLibraryApiVersion, blanc_help::kClassName,
                                            &blanc_help::set_masked_lm,
                                            &blanc_help::masked_lm_name};
  return &info;
}
