/*
 * Judges from the files alone whether a model directory can be run, without building an encoder.
 * inspect_model_dir reads the config, then the tensor names and sizes, then the tokenizer, and
 * gathers what it learns in one ModelEntry. A problem it recognises is recorded in the entry as a
 * reason, so one bad model does not spoil a listing. The two list functions find candidate
 * directories, in the hub cache or in a plain folder, inspect them one by one and sort the entries
 * by id.
 */
#include "models/transformer/catalog.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "config.hpp"
#include "architectures/architecture.hpp"
#include "weights.hpp"
#include "host/errors.hpp"
#include "models/hub/hub.hpp"
#include "models/transformer/safetensors.hpp"
#include "models/transformer/tokenizer.hpp"

namespace models::transformer {

namespace fs = std::filesystem;

namespace {

// The tokenizer file Tokenizer::from_directory reads first.
std::string tokenizer_file(const fs::path& dir) {
  for (const char* f : {"tokenizer.json", "spm.model", "sentencepiece.bpe.model", "spiece.model", "vocab.txt"}) {
    if (fs::is_regular_file(dir / f)) return f;
  }
  return {};
}

// Only the first failure keeps its reason; later ones leave it alone. The order of the checks in
// inspect_model_dir therefore decides what the user is told: config, then weights, then tokenizer.
void fail(ModelEntry& m, std::string reason) {
  m.runnable = false;
  if (m.reason.empty()) m.reason = std::move(reason);
}

}  // namespace

std::string hub_cache_dir() { return hub::default_cache_dir(); }

// The list is built on the first call and lives until the program ends, so callers may hold the
// reference.
const std::vector<Recommendation>& recommendations() {
  static const std::vector<Recommendation> list = {
      {"recommended", "MoritzLaurer/DeBERTa-v3-base-mnli-fever-anli@6f5cf0a2b59cabb106aca4c287eed12e357e90eb", "English"},
      {"recommended-multilingual", "MoritzLaurer/mDeBERTa-v3-base-xnli-multilingual-nli-2mil7@b5113eb38ab63efdd7f280f8c144ea8b13f978ce", "other languages"},
  };
  return list;
}

// The match is exact, and nullopt tells the caller that the name is not one of these aliases.
std::optional<std::string> recommended_model(std::string_view name) {
  for (const auto& r : recommendations())
    if (name == r.name) return std::string(r.id);
  return std::nullopt;
}

// Starts as runnable, and each check can only take that away. Only an unusable config.json ends
// the inspection early; after other failures it goes on, so that a model that cannot run still
// shows its labels, size and tokenizer.
ModelEntry inspect_model_dir(const std::string& dir) {
  ModelEntry m;
  m.id = dir;
  m.dir = dir;
  m.runnable = true;
  const fs::path d(dir);
  std::error_code ec;
  nlohmann::json j;
  {
    std::ifstream in(d / "config.json", std::ios::binary);
    if (!in) {
      fail(m, "no config.json");
      return m;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    try {
      j = nlohmann::json::parse(ss.str());
    } catch (const nlohmann::json::exception&) {
      fail(m, "config.json is not valid JSON");
      return m;
    }
  }
  // Valid JSON may also be an array or a number, on which the value() call below would throw.
  if (!j.is_object()) {
    fail(m, "config.json is not a JSON object");
    return m;
  }
  m.model_type = j.value("model_type", std::string());
  if (auto a = j.find("architectures"); a != j.end() && a->is_array()) {
    for (const auto& v : *a) {
      if (v.is_string()) m.classes.push_back(v.get<std::string>());
    }
  }
  const Architecture* arch = find_architecture(m.model_type);
  if (arch != nullptr) m.architecture = arch->name;

  std::shared_ptr<ModelConfig> config;
  if (arch == nullptr) {
    if (j.contains("auto_map")) {
      fail(m, "custom code (config.json auto_map; model_type '" + m.model_type + "')");
    } else {
      fail(m, m.model_type.empty() ? "config.json has no model_type"
                                   : "unknown architecture '" + m.model_type + "' (runs: " + supported_architectures() + ")");
    }
  } else {
    try {
      // Applies the same config checks as a real load. The parsed object is dumped back to text,
      // so the file is not read a second time.
      config = std::make_shared<ModelConfig>(ModelConfig::from_json_text(j.dump(), (d / "config.json").string()));
      m.labels = config->id2label;
    } catch (const host::Error& e) {
      fail(m, e.what());
    }
  }
  // Reached with no labels when the architecture is unknown or its config was refused; the raw map
  // still gives something to show.
  if (m.labels.empty()) {
    if (auto l = j.find("id2label"); l != j.end() && l->is_object()) {
      for (const auto& [k, v] : l->items()) {
        if (v.is_string()) m.labels.push_back(v.get<std::string>());
      }
    }
  }

  const fs::path weights = d / "model.safetensors";
  const fs::path index = d / "model.safetensors.index.json";
  // A single model.safetensors wins over an index when both exist, as in Encoder::load, so the
  // entry describes the weights that would be loaded.
  const bool sharded = !fs::is_regular_file(weights, ec) && fs::is_regular_file(index, ec);
  if (!fs::is_regular_file(weights, ec) && !sharded) {
    if (fs::is_regular_file(d / "pytorch_model.bin", ec)) {
      fail(m, "missing safetensors: only pytorch_model.bin, a pickle that is not read (convert it to "
              "model.safetensors)");
    } else {
      fail(m, "missing safetensors: no model.safetensors");
    }
  } else {
    try {
      SafeTensors file = sharded ? SafeTensors::open_sharded(index.string()) : SafeTensors::open(weights.string());
      // Of shards, the bytes of their tensors (their headers are a few kilobytes).
      if (!sharded) m.weight_bytes = static_cast<std::int64_t>(fs::file_size(weights, ec));
      // A 2 x 3 tensor of 32-bit floats adds 6 parameters and, in a sharded model, 24 bytes. This
      // loop must come before the file is moved into Weights below.
      for (const auto& [name, info] : file.tensors()) {
        m.parameters += static_cast<std::int64_t>(info.element_count());
        if (sharded) m.weight_bytes += static_cast<std::int64_t>(info.end - info.begin);
      }
      Weights w(std::move(file));
      if (arch != nullptr) {
        if (w.contains(arch->classifier_name + ".weight")) m.heads.push_back("sequence-classification");
        // These are alternative names for one kind of head, so the first hit ends the search and
        // masked-lm is listed once.
        for (const char* mlm : {"cls.predictions.transform.dense.weight", "lm_head.dense.weight",
                                "lm_predictions.lm_head.dense.weight", "vocab_transform.weight"}) {
          if (w.contains(mlm)) {
            m.heads.push_back("masked-lm");
            break;
          }
        }
        // Counts only while no other head has been found: with a classifier present, this tensor
        // is not taken as a sign of a masked-LM head.
        if (arch->name == "modernbert" && m.heads.empty() && w.contains("head.dense.weight")) {
          m.heads.push_back("masked-lm");
        }
        // An encoder-decoder's output layer over its decoder (T5ForConditionalGeneration), which
        // NliModel runs as a seq2seq detector.
        if (arch->lm_head != nullptr && w.contains("decoder.final_layer_norm.weight")) m.heads.push_back("seq2seq-lm");
        if (m.heads.empty()) fail(m, "no sequence-classification, masked-LM or seq2seq head in the weights");
      }
    } catch (const host::Error& e) {
      // A weights file that cannot be opened or read becomes this entry's reason instead of ending
      // the whole listing.
      fail(m, e.what());
    }
  }

  m.tokenizer = tokenizer_file(d);
  if (m.tokenizer.empty()) {
    fail(m, "no tokenizer (tokenizer.json, spm.model, sentencepiece.bpe.model, spiece.model or vocab.txt)");
  } else if (m.runnable) {
    // The tokenizer is built and thrown away; only whether it throws matters. Entries that have
    // already failed skip this work.
    try {
      (void)Tokenizer::from_directory(dir);
    } catch (const host::Error& e) {
      fail(m, e.what());
    }
  }
  if (m.runnable) m.reason.clear();
  return m;
}

// Gives one entry per cached revision, not per model, including those that cannot run.
std::vector<ModelEntry> list_cached_models(const std::string& cache_dir) {
  std::vector<ModelEntry> out;
  for (const hub::CachedModel& model : hub::list_cache(cache_dir)) {
    for (const hub::CachedRevision& r : model.revisions) {
      ModelEntry m = inspect_model_dir(r.dir);
      const bool main = std::find(r.refs.begin(), r.refs.end(), "main") != r.refs.end();
      // Replaces the directory path that inspect_model_dir put in id. If org/m has revision a1
      // under the ref main and also b2, the entries are "org/m" and "org/m@b2".
      m.id = main ? model.id : model.id + "@" + r.commit;
      m.revision = r.commit;
      m.refs = r.refs;
      m.disk_bytes = r.bytes;
      out.push_back(std::move(m));
    }
  }
  std::sort(out.begin(), out.end(), [](const ModelEntry& a, const ModelEntry& b) { return a.id < b.id; });
  return out;
}

// Accepts either a model directory itself or a folder of them. Unlike a failed inspection, a path
// that is not a directory throws.
std::vector<ModelEntry> list_model_dirs(const std::string& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) throw host::ValueError("model folder '" + folder + "' is not a directory");
  // A config.json here makes the folder itself the one result, and its subfolders are not
  // searched.
  if (fs::is_regular_file(fs::path(folder) / "config.json", ec)) return {inspect_model_dir(folder)};
  std::vector<ModelEntry> out;
  for (const auto& sub : fs::directory_iterator(folder, ec)) {
    // Looks one level down only. Subfolders without a config.json are passed over silently, not
    // listed as failures.
    if (sub.is_directory(ec) && fs::is_regular_file(sub.path() / "config.json", ec)) {
      out.push_back(inspect_model_dir(sub.path().string()));
    }
  }
  // Directory iteration has no defined order, so sorting keeps the listing the same from run to
  // run.
  std::sort(out.begin(), out.end(), [](const ModelEntry& a, const ModelEntry& b) { return a.id < b.id; });
  return out;
}

}  // namespace models::transformer
