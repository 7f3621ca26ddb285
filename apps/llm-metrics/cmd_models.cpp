// llm-metrics models: the models this machine holds and whether they run here, and
// `models download`, which fetches one into the Hugging Face cache ahead of a run.
//
//   llm-metrics models                      (the local Hugging Face cache)
//   llm-metrics models --model-dir ~/models --json
//   llm-metrics models download cross-encoder/nli-deberta-v3-base [--revision R]
//
// Each model directory is described from its files (config.json, the safetensors header, the
// tokenizer) without loading its weights: architecture, size, labels, and whether the engine
// runs it, or exactly why not.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "commands.hpp"
#include "host/errors.hpp"
#include "progress.hpp"
#include "run_common.hpp"

#ifdef LLM_METRICS_HAS_TRANSFORMER_ENGINE
#include "models/hub/hub.hpp"
#include "models/transformer/catalog.hpp"
#endif

namespace app {

namespace {

// Options of the listing, filled by CLI11 through references during parsing and read afterwards by
// run_models. An empty cache means that --cache was not given, and no_cache wins over it, since
// run_models tests no_cache first.
struct ModelsArgs {
  std::vector<std::string> model_dirs;
  std::string cache;
  bool no_cache = false;
  bool json = false;
};

// Options of `models download`. The revision stays empty unless --revision is given, which lets
// run_download notice one stated twice. The progress mode is kept as text and parsed only when the
// command runs.
struct DownloadArgs {
  std::string id;
  std::string revision;
  std::string progress = "auto";
  bool refresh = false;
};

#ifdef LLM_METRICS_HAS_TRANSFORMER_ENGINE
namespace mt = models::transformer;

// Uses decimal units, so 1 MB is 1,000,000 bytes: 438,000,000 bytes print as "438 MB",
// 1,340,000,000 as "1.3 GB" and 52,000 as "52 kB".
std::string human_bytes(std::int64_t bytes) {
  char buf[64];
  const double mb = static_cast<double>(bytes) / 1e6;
  if (mb >= 1000) {
    std::snprintf(buf, sizeof buf, "%.1f GB", mb / 1000);
  } else if (mb >= 1) {
    std::snprintf(buf, sizeof buf, "%.0f MB", mb);
  } else {
    std::snprintf(buf, sizeof buf, "%.0f kB", static_cast<double>(bytes) / 1e3);
  }
  return buf;
}

// Joins the weight size and the parameter count for the listing. The count is scaled in steps of a
// thousand and carries its own leading comma, so 184,000,000 parameters add ", 184M params" to
// what human_bytes returns. Zero bytes give a dash and the count is left out.
std::string human_size(std::int64_t bytes, std::int64_t parameters) {
  if (bytes == 0) return "-";
  char buf[64];
  const double p = static_cast<double>(parameters);
  if (p >= 1e9) {
    std::snprintf(buf, sizeof buf, ", %.1fB params", p / 1e9);
  } else if (p >= 1e6) {
    std::snprintf(buf, sizeof buf, ", %.0fM params", p / 1e6);
  } else {
    std::snprintf(buf, sizeof buf, ", %.0fk params", p / 1e3);
  }
  return human_bytes(bytes) + buf;
}

std::string joined(const std::vector<std::string>& v, const char* sep) {
  std::string s;
  // The separator goes in front of an element once s holds text, so "a" and "b" with ", " give "a,
  // b", and an empty vector gives an empty string.
  for (const auto& x : v) s += (s.empty() ? "" : sep) + x;
  return s;
}

nlohmann::json to_json(const mt::ModelEntry& m, const std::string& source) {
  // nlohmann::json turns a braced list into an object when each element is a pair that starts with
  // a string. An entry that broke this shape would turn the whole result into an array.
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
          {"revision", m.revision},
          {"refs", m.refs},
          {"disk_bytes", m.disk_bytes},
          {"runnable", m.runnable},
          {"reason", m.reason}};
}

// Why `folder` (a --model-dir) and the folders in it that the listing passes over are not
// model directories: one "<path>: <why>" each.
std::vector<std::string> why_not_models(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // A folder with its own config.json counts as a model directory, and a path that is not a
  // directory has no contents to describe; both give an empty list.
  if (!fs::is_directory(folder, ec) || fs::is_regular_file(fs::path(folder) / "config.json", ec))
    return {};
  // Builds the reason for one directory from the names directly inside it; nothing is opened and
  // subfolders are not entered.
  auto why = [&](const fs::path& dir) {
    std::vector<std::string> files;
    bool weights = false, cache = false;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      const std::string name = e.path().filename().string();
      // The slash marks subfolders in the message, so a reader can tell a nested model folder from
      // a file.
      files.push_back(name + (e.is_directory(ec) ? "/" : ""));
      weights = weights || name == "model.safetensors" || name == "pytorch_model.bin" ||
                name.ends_with(".safetensors") || name.ends_with(".bin");
      cache = cache || name.starts_with("models--");
    }
    // Directory iteration has no defined order; sorting keeps the message the same from run to run
    // and fixes which names are shown first.
    std::sort(files.begin(), files.end());
    std::string reason = "no config.json";
    // The cache hint comes before the weights hint because such a folder has to be passed through
    // another option, whatever else it holds.
    if (cache)
      reason += "; it looks like a Hugging Face cache (models--*): give it as --cache";
    else if (weights)
      reason += " beside the weights (a model directory needs config.json, model.safetensors "
                "and a tokenizer file)";
    if (files.empty()) return reason + " (the folder is empty)";
    std::string held;
    // Names at most six entries: with eight files the text holds the first six in sorted order,
    // followed by ", ...".
    for (size_t k = 0; k < files.size() && k < 6; ++k) held += (k == 0 ? "" : ", ") + files[k];
    if (files.size() > 6) held += ", ...";
    return reason + " (it holds " + held + ")";
  };
  // The folder itself is the first entry, and its subfolders without a config.json follow in path
  // order. Subfolders that do have one are left out.
  std::vector<std::string> out{folder + ": " + why(folder)};
  std::vector<fs::path> subs;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.is_directory(ec) && !fs::is_regular_file(e.path() / "config.json", ec)) subs.push_back(e.path());
  std::sort(subs.begin(), subs.end());
  for (const fs::path& sub : subs) out.push_back(sub.string() + ": " + why(sub));
  return out;
}

// Gathers the entries first, cache before --model-dir folders, and only then prints them, as JSON
// or as text. Each entry keeps a source word, "cache" or "dir", which only the JSON form shows.
// Finding no model is still a success.
int run_models(const ModelsArgs& args) {
  std::vector<std::pair<mt::ModelEntry, std::string>> found;
  std::vector<std::string> searched;
  if (!args.no_cache) {
    // An explicit --cache replaces the default location; the two are not merged.
    const std::string cache = args.cache.empty() ? mt::hub_cache_dir() : args.cache;
    searched.push_back(cache + " (Hugging Face cache)");
    for (auto& m : mt::list_cached_models(cache)) found.emplace_back(std::move(m), "cache");
  }
  std::vector<std::string> not_models;  // "<folder>: why it is not a model"
  for (const std::string& dir : args.model_dirs) {
    searched.push_back(dir);
    try {
      for (auto& m : mt::list_model_dirs(dir)) found.emplace_back(std::move(m), "dir");
    } catch (const host::ValueError& e) {
      // A folder that list_model_dirs rejects is bad input, so its ValueError becomes a UsageError
      // and the command exits with 2 instead of 1.
      throw UsageError(e.what());
    }
    // Runs for each --model-dir, even when models were found in it, so a mixed folder still gets
    // its other subfolders explained.
    for (std::string& why : why_not_models(dir)) not_models.push_back(std::move(why));
  }
  // What was passed over, so that a folder that is not a model says why instead of nothing.
  auto explain = [&](std::ostream& out) {
    // With nothing passed over, not even the heading is written.
    if (not_models.empty()) return;
    out << "Not models:\n";
    for (const std::string& why : not_models) out << "  " << why << '\n';
  };
  if (args.json) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& [m, source] : found) out.push_back(to_json(m, source));
    write_stdout(out.dump(2) + "\n");
    // The explanation goes to standard error here, so that standard output holds the JSON array
    // and nothing else. An empty result prints [] with exit code 0.
    explain(std::cerr);
    return kExitOk;
  }
  if (found.empty()) {
    std::ostringstream text;
    text << "No models found in " << joined(searched, ", ") << ".\n";
    // In text form the explanation belongs to the answer itself, so it is put in the same buffer
    // and written to standard output.
    explain(text);
    write_stdout(text.str());
    return kExitOk;
  }
  std::ostringstream list;
  for (const auto& [m, source] : found) {
    list << m.id << '\n';
    // The directory is printed only when it differs from the id, which would otherwise show the
    // same path twice.
    if (m.id != m.dir) list << "  dir:          " << m.dir << '\n';
    // Falls back from the architecture to the model type, and to a dash when both are empty.
    list << "  architecture: " << (m.architecture.empty() ? (m.model_type.empty() ? "-" : m.model_type) : m.architecture);
    if (!m.classes.empty()) list << " (" << joined(m.classes, ", ") << ")";
    list << '\n';
    if (!m.revision.empty()) {
      list << "  revision:     " << m.revision;
      if (!m.refs.empty()) list << " (" << joined(m.refs, ", ") << ")";
      list << '\n';
    }
    list << "  size:         " << human_size(m.weight_bytes, m.parameters);
    // The disk size is a separate figure from the weight size before it and is left out when it is
    // not positive.
    if (m.disk_bytes > 0) list << "; " << human_bytes(m.disk_bytes) << " on disk";
    list << '\n';
    list << "  labels:       " << (m.labels.empty() ? "-" : joined(m.labels, ", ")) << '\n';
    if (!m.heads.empty()) list << "  heads:        " << joined(m.heads, ", ") << '\n';
    list << "  runs here:    " << (m.runnable ? "yes" : "no: " + m.reason) << '\n';
  }
  explain(list);
  write_stdout(list.str());
  return kExitOk;
}
// Checks the id, the environment settings and the progress mode before fetching, so that a typing
// mistake is reported before any download starts. Standard output receives just the snapshot
// folder.
int run_download(const DownloadArgs& args) {
  namespace hub = models::hub;
  hub::ModelRef ref;
  hub::Settings settings;
  try {
    ref = hub::parse_model_ref(args.id);
    settings = hub::Settings::from_environment();
  } catch (const host::ValueError& e) {
    throw UsageError(e.what());
  }
  // An id such as org/name@v1 already carries a revision. Giving --revision as well is refused
  // even if both name the same one, so neither has to win silently.
  if (!args.revision.empty() && args.id.find('@') != std::string::npos) {
    throw UsageError("give the revision once: in the id ('" + args.id + "') or with --revision, not both");
  }
  ProgressMode mode;
  try {
    mode = parse_progress_mode(args.progress);
  } catch (const host::ValueError& e) {
    throw UsageError(e.what());
  }
  hub::Snapshot snap;
  try {
    // An empty revision is passed on as it is when --revision was not given; one written in the id
    // travels inside ref.
    snap = hub::fetch(ref, settings,
                      {.revision = args.revision,
                       .progress = hub_progress(mode),
                       .refresh = args.refresh});
  } catch (const host::ValueError& e) {
    // An id, revision or repository the hub does not serve is bad input; a network, disk or
    // checksum failure stays a failure (exit 1).
    throw UsageError(e.what());
  }
  // The snapshot folder, as huggingface-cli download prints it, so that scripts can use it.
  write_stdout(snap.dir + "\n");
  return kExitOk;
}
#else
// Without the transformer engine both commands stay registered and keep their help, but running
// either one ends in a usage error that names the build option.
int run_download(const DownloadArgs&) {
  throw UsageError("this build of llm-metrics has no transformer engine (configure with LLM_METRICS_WITH_TRANSFORMER=ON)");
}
int run_models(const ModelsArgs&) {
  throw UsageError("this build of llm-metrics has no transformer engine (configure with LLM_METRICS_WITH_TRANSFORMER=ON)");
}
#endif

}  // namespace

Runner add_models_command(CLI::App& app) {
  // CLI11 stores references to these fields and writes to them while parsing, after this function
  // has returned. The shared pointer captured by the runner keeps them alive until then.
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

  auto dl = std::make_shared<DownloadArgs>();
  CLI::App* download = cmd->add_subcommand(
      "download",
      "Fetch a Hugging Face model into the hub cache ahead of a run (only the files the engine reads: "
      "config.json, safetensors weights, tokenizer files) and print its snapshot folder. A model already "
      "there is not fetched again. Honours $HF_ENDPOINT, $HF_TOKEN, $HF_HUB_CACHE, $HF_HOME, "
      "$HF_HUB_OFFLINE, $HF_HUB_DOWNLOAD_TIMEOUT and $HF_HUB_ETAG_TIMEOUT as huggingface_hub does");
  download->add_option("id", dl->id, "The model id: org/name, optionally @<branch, tag or commit>")->required();
  download->add_option("--revision", dl->revision, "A branch, tag or commit (default: main)");
  download->add_option("--progress", dl->progress, "The progress line on standard error: auto (on a terminal), always or never")
      ->capture_default_str();
  download->add_flag("--refresh", dl->refresh,
                     "Ask the hub for the revision's commit even when the cache has it (a branch that moved)");
  // One runner serves both forms: a parsed `download` subcommand selects the fetch, and plain
  // `models` selects the listing. The subcommand pointer is owned by the CLI11 application, which
  // must therefore outlive the runner.
  return [args, dl, download] { return download->parsed() ? run_download(*dl) : run_models(*args); };
}

}  // namespace app
