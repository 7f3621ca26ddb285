// llm-metrics models: the models this machine holds and whether they run here.
//
//   llm-metrics models                      (the local Hugging Face cache)
//   llm-metrics models --model-dir ~/models --json
//
// Each model directory is described from its files (config.json, the safetensors header, the
// tokenizer) without loading its weights: architecture, size, labels, and whether the engine
// runs it, or exactly why not.
#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "commands.hpp"
#include "host/errors.hpp"
#include "run_common.hpp"

#ifdef LLM_METRICS_HAS_TRANSFORMER_ENGINE
#include "models/transformer/catalog.hpp"
#endif

namespace app {

namespace {

struct ModelsArgs {
  std::vector<std::string> model_dirs;
  std::string cache;
  bool no_cache = false;
  bool json = false;
};

#ifdef LLM_METRICS_HAS_TRANSFORMER_ENGINE
namespace mt = models::transformer;

std::string human_size(std::int64_t bytes, std::int64_t parameters) {
  if (bytes == 0) return "-";
  char buf[64];
  const double mb = static_cast<double>(bytes) / 1e6;
  if (mb >= 1000) {
    std::snprintf(buf, sizeof buf, "%.1f GB", mb / 1000);
  } else if (mb >= 1) {
    std::snprintf(buf, sizeof buf, "%.0f MB", mb);
  } else {
    std::snprintf(buf, sizeof buf, "%.0f kB", static_cast<double>(bytes) / 1e3);
  }
  std::string s = buf;
  const double p = static_cast<double>(parameters);
  if (p >= 1e9) {
    std::snprintf(buf, sizeof buf, ", %.1fB params", p / 1e9);
  } else if (p >= 1e6) {
    std::snprintf(buf, sizeof buf, ", %.0fM params", p / 1e6);
  } else {
    std::snprintf(buf, sizeof buf, ", %.0fk params", p / 1e3);
  }
  return s + buf;
}

std::string joined(const std::vector<std::string>& v, const char* sep) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : sep) + x;
  return s;
}

nlohmann::json to_json(const mt::ModelEntry& m, const std::string& source) {
  return {{"id", m.id},
          {"dir", m.dir},
          {"source", source},
          {"model_type", m.model_type},
          {"architecture", m.architecture},
          {"classes", m.classes},
          {"labels", m.labels},
          {"heads", m.heads},
          {"weight_bytes", m.weight_bytes},
          {"parameters", m.parameters},
          {"tokenizer", m.tokenizer},
          {"runnable", m.runnable},
          {"reason", m.reason}};
}

int run_models(const ModelsArgs& args) {
  std::vector<std::pair<mt::ModelEntry, std::string>> found;
  std::vector<std::string> searched;
  if (!args.no_cache) {
    const std::string cache = args.cache.empty() ? mt::hub_cache_dir() : args.cache;
    searched.push_back(cache + " (Hugging Face cache)");
    for (auto& m : mt::list_cached_models(cache)) found.emplace_back(std::move(m), "cache");
  }
  for (const std::string& dir : args.model_dirs) {
    searched.push_back(dir);
    try {
      for (auto& m : mt::list_model_dirs(dir)) found.emplace_back(std::move(m), "dir");
    } catch (const host::ValueError& e) {
      throw UsageError(e.what());
    }
  }
  if (args.json) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& [m, source] : found) out.push_back(to_json(m, source));
    write_stdout(out.dump(2) + "\n");
    return kExitOk;
  }
  if (found.empty()) {
    write_stdout("No models found in " + joined(searched, ", ") + ".\n");
    return kExitOk;
  }
  std::ostringstream list;
  for (const auto& [m, source] : found) {
    list << m.id << '\n';
    if (m.id != m.dir) list << "  dir:          " << m.dir << '\n';
    list << "  architecture: " << (m.architecture.empty() ? (m.model_type.empty() ? "-" : m.model_type) : m.architecture);
    if (!m.classes.empty()) list << " (" << joined(m.classes, ", ") << ")";
    list << '\n';
    list << "  size:         " << human_size(m.weight_bytes, m.parameters) << '\n';
    list << "  labels:       " << (m.labels.empty() ? "-" : joined(m.labels, ", ")) << '\n';
    if (!m.heads.empty()) list << "  heads:        " << joined(m.heads, ", ") << '\n';
    list << "  runs here:    " << (m.runnable ? "yes" : "no: " + m.reason) << '\n';
  }
  write_stdout(list.str());
  return kExitOk;
}
#else
int run_models(const ModelsArgs&) {
  throw UsageError("this build of llm-metrics has no transformer engine (configure with LLM_METRICS_WITH_TRANSFORMER=ON)");
}
#endif

}  // namespace

Runner add_models_command(CLI::App& app) {
  auto args = std::make_shared<ModelsArgs>();
  CLI::App* cmd = app.add_subcommand(
      "models", "List the model directories and cached Hugging Face models found here, and whether they run");
  cmd->add_option("--model-dir", args->model_dirs,
                  "A model directory, or a folder of model directories, to list besides the cache (repeatable)")
      ->check(CLI::ExistingDirectory);
  cmd->add_option("--cache", args->cache,
                  "The Hugging Face hub cache to list (default: $HF_HUB_CACHE, $HF_HOME/hub, "
                  "~/.cache/huggingface/hub)");
  cmd->add_flag("--no-cache", args->no_cache, "List only the --model-dir folders");
  cmd->add_flag("--json", args->json, "Write the list as JSON (one object per model)");
  return [args] { return run_models(*args); };
}

}  // namespace app
