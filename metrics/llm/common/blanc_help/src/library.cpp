#include "blanc_help/library.hpp"

#include <sys/stat.h>

#include <mutex>

#include "blanc_help/builtin_masked_lm.hpp"

namespace blanc_help {

namespace {

struct State {
  std::mutex mu;
  std::shared_ptr<const MaskedLm> model;  // null until first use with the builtin choice
  MaskedLmLoader loader;
};

State& state() {
  static auto* s = new State();  // never destroyed: modules may ask during process exit
  return *s;
}

}  // namespace

MaskedLmLoader default_masked_lm_loader();  // transformer_masked_lm.cpp, or none

void set_masked_lm(const std::string& choice) {
  State& s = state();
  if (choice.empty() || choice == "builtin") {
    std::lock_guard lock(s.mu);
    s.model = std::make_shared<BuiltinMaskedLm>();
    return;
  }
  MaskedLmLoader loader;
  {
    std::lock_guard lock(s.mu);
    loader = s.loader;
  }
  if (!loader) loader = default_masked_lm_loader();
  struct stat st {};
  // With the engine a model id of the local Hugging Face cache is fine too; it says why not.
  if (!loader && (::stat(choice.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
    throw host::ValueError("masked LM '" + choice + "' is neither 'builtin' nor a model directory");
  if (!loader)
    throw host::ImportError("masked LM directory '" + choice +
                            "' needs the transformer engine, which this build does not have; "
                            "use 'builtin'");
  std::shared_ptr<const MaskedLm> model = loader(choice);
  if (!model) throw host::ImportError("masked LM directory '" + choice + "' gave no model");
  std::lock_guard lock(s.mu);
  s.model = std::move(model);
}

std::shared_ptr<const MaskedLm> masked_lm() {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (!s.model) s.model = std::make_shared<BuiltinMaskedLm>();
  return s.model;
}

std::string masked_lm_name() { return masked_lm()->name(); }

void register_masked_lm_loader(MaskedLmLoader loader) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.loader = std::move(loader);
}

}  // namespace blanc_help

extern "C" const blanc_help::LibraryInfo* llm_metrics_blanc_help_library() {
  static const blanc_help::LibraryInfo info{blanc_help::kLibraryApiVersion, blanc_help::kClassName,
                                            &blanc_help::set_masked_lm,
                                            &blanc_help::masked_lm_name};
  return &info;
}
