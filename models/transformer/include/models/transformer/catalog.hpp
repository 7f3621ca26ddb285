// What models a machine holds and whether the engine runs them: the snapshots of the local
// Hugging Face cache and model directories in given folders, each described from its files
// (config.json, the safetensors header, the tokenizer) without loading its weights.
//
//   for (const auto& m : models::transformer::list_cached_models(models::transformer::hub_cache_dir()))
//     std::cout << m.id << ' ' << m.architecture << ' ' << (m.runnable ? "yes" : m.reason) << '\n';
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

namespace models::transformer {

struct ModelEntry {
  std::string id;                       // "org/name" (cached, "@<commit>" when not the main ref) or the directory
  std::string dir;                      // the directory holding config.json
  std::string model_type;               // config.json model_type, "" when absent
  std::string architecture;             // the engine's architecture running it, "" when none
  std::vector<std::string> classes;     // config.json architectures ("BartForSequenceClassification")
  std::vector<std::string> labels;      // id2label in index order
  std::vector<std::string> heads;       // heads present in the weights: "sequence-classification", "masked-lm", "seq2seq-lm"
  std::int64_t weight_bytes = 0;        // size of model.safetensors or its shards' tensors (0 when absent)
  std::int64_t parameters = 0;          // elements of its tensors
  std::string tokenizer;                // the tokenizer file the engine would read, "" when none
  std::string revision;                 // the snapshot's commit (cached models), "" for directories
  std::vector<std::string> refs;        // the branches and tags naming that commit ("main")
  std::int64_t disk_bytes = 0;          // the snapshot's files (cached models)
  bool runnable = false;                // the engine can load it with one of its heads
  std::string reason;                   // why not, when !runnable
};

// The hub cache that resolve_model_dir() reads and fills: $HF_HUB_CACHE, else $HF_HOME/hub,
// else $XDG_CACHE_HOME/huggingface/hub, else ~/.cache/huggingface/hub (it may not exist).
std::string hub_cache_dir();

// The checkpoints the project recommends, by the plain names --nli-model takes for them
// ("recommended", ...), each pinned to a commit so that a result names what scored it; the
// figures behind each choice are in the README ("Which scorer?") and bench/expected-models/.
struct Recommendation {
  const char* name;  // "recommended"
  const char* id;    // "org/name@<commit>"
  const char* for_what;
};
const std::vector<Recommendation>& recommendations();
// The pinned id of a recommendation name; std::nullopt for any other text.
std::optional<std::string> recommended_model(std::string_view name);

// One model directory. Never throws for a bad model: the reason says what is wrong.
ModelEntry inspect_model_dir(const std::string& dir);

// Every snapshot of every cached model (models--<org>--<name>/snapshots/<commit>), sorted by
// id; empty when the cache does not exist.
std::vector<ModelEntry> list_cached_models(const std::string& cache_dir);

// `folder` itself when it holds config.json, else each of its sub-directories that does,
// sorted by name. host::ValueError when `folder` is not a directory.
std::vector<ModelEntry> list_model_dirs(const std::string& folder);

}  // namespace models::transformer
