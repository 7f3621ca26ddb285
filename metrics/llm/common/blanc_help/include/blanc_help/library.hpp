// What the BlancHelp library offers to code that finds it by its location rather than by
// linking: one C entry point, and the process-wide choice of masked LM that the BLANC-help
// metric module uses.
//
//   void* h = dlopen((dir + "/" + blanc_help::kLibraryFileName).c_str(), RTLD_NOW);
//   auto entry = reinterpret_cast<blanc_help::LibraryEntry>(dlsym(h, blanc_help::kLibraryEntrySymbol));
//   const blanc_help::LibraryInfo* info = entry();   // info->class_name == "BlancHelp"
//   info->set_masked_lm("builtin");
//
// The files lie side by side: <lib>/llm-metrics/metrics/llm/common/ holds this library and the
// BLANC-help metric module (kModuleFileName) that links it.
#pragma once

#include <memory>
#include <string>

#include "models/masked_lm.hpp"
#include "host/errors.hpp"

namespace blanc_help {

inline constexpr const char* kLibraryFileName = "libllm_metrics_blanc_help.so";
inline constexpr const char* kModuleFileName = "libblanc_help.so";
inline constexpr const char* kLibraryEntrySymbol = "llm_metrics_blanc_help_library";
inline constexpr const char* kClassName = "BlancHelp";
inline constexpr int kLibraryApiVersion = 1;

struct LibraryInfo {
  int api_version;         // kLibraryApiVersion
  const char* class_name;  // kClassName
  void (*set_masked_lm)(const std::string& model);
  std::string (*masked_lm_name)();
};
using LibraryEntry = const LibraryInfo* (*)();

// The masked LM that BLANC-help metric modules created from now on use: "builtin" (the
// default, models::BuiltinMaskedLm) or the path of a model directory (models::load_masked_lm).
// The model is loaded here, so a bad choice fails at once.
void set_masked_lm(const std::string& model);
// The current model, created on first use.
std::shared_ptr<const models::MaskedLm> masked_lm();
std::string masked_lm_name();

}  // namespace blanc_help

extern "C" LLM_METRICS_EXPORT const blanc_help::LibraryInfo* llm_metrics_blanc_help_library();
