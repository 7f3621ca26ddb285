// What the BlancHelp library offers to code that finds it by its location rather than by
// linking: one C entry point, and the process-wide choice of masked LM that the BLANC-help
// metric module uses.
//
//   const blanc_help::LibraryInfo& info =
//       blanc_help::open_library(dir + "/" + blanc_help::kLibraryFileName);
//   info.set_masked_lm("builtin");
//
// The files lie side by side: <lib>/llm-metrics/metrics/llm/common/ holds this library and the
// BLANC-help metric module (kModuleFileName) that links it.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "host/errors.hpp"
#include "host/library.hpp"
#include "models/masked_lm.hpp"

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

// The library at `path`, loaded once and kept loaded (as an imported package stays), with
// its entry point checked: host::ImportError when it cannot be loaded, is not the BlancHelp
// library or has another API version.
inline const LibraryInfo& open_library(const std::string& path) {
  static std::mutex mu;
  static auto* loaded = new std::map<std::string, std::shared_ptr<host::Library>>();
  std::lock_guard lock(mu);
  std::shared_ptr<host::Library>& lib = (*loaded)[path];
  if (!lib) lib = host::Library::open(path, "BLANC implementation library");
  auto entry = reinterpret_cast<LibraryEntry>(lib->symbol(kLibraryEntrySymbol));
  const LibraryInfo* info = entry != nullptr ? entry() : nullptr;
  if (info == nullptr || info->class_name == nullptr ||
      std::strcmp(info->class_name, kClassName) != 0)
    throw host::ImportError(std::string("cannot import name '") + kClassName +
                            "' from the BLANC implementation library '" + path + "'");
  if (info->api_version != kLibraryApiVersion)
    throw host::ImportError("BLANC implementation library '" + path + "' has API " +
                            std::to_string(info->api_version) + ", this metric needs API " +
                            std::to_string(kLibraryApiVersion));
  return *info;
}

// The masked LM that BLANC-help metric modules created from now on use: "builtin" (the
// default, models::BuiltinMaskedLm) or the path of a model directory (models::load_masked_lm).
// The model is loaded here, so a bad choice fails at once.
void set_masked_lm(const std::string& model);
// The current model, created on first use.
std::shared_ptr<const models::MaskedLm> masked_lm();
std::string masked_lm_name();
// The model `choice` names ("builtin" or a model directory), loaded once while any instance
// (or a run's models::ModelCache) holds it and shared by every instance that names it,
// whatever set_masked_lm chose: what a run names travels with its calls ("masked_lm"), so
// runs with different models do not interfere. Freed when the last holder goes.
// `threads`: how many of a transformer model's passes run at once on the process's pool of
// model workers (0: all of them; see models::load_masked_lm).
std::shared_ptr<const models::MaskedLm> masked_lm(const std::string& choice, int threads = 0);

}  // namespace blanc_help

extern "C" LLM_METRICS_EXPORT const blanc_help::LibraryInfo* llm_metrics_blanc_help_library();
