#include "models/model_identity.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/errors.hpp"
#include "host/digest.hpp"
#include "models/builtin_masked_lm.hpp"
#include "models/model_cache.hpp"
#include "models/builtin_scorer.hpp"
#include "models/builtin_scorer.hpp"
#include "transformer_backend.hpp"

namespace models {

namespace {

// Headers of real checkpoints are kilobytes to a few megabytes; more is a corrupt length.
constexpr uint64_t kMaxHeaderBytes = uint64_t{100} << 20;

// The 8-byte little-endian length and the JSON header that starts every safetensors file.
std::string file_header_sha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw host::ValueError("cannot read the weights file '" + path + "'");
  unsigned char length_bytes[8] = {};
  in.read(reinterpret_cast<char*>(length_bytes), 8);
  uint64_t length = 0;
  for (int i = 7; i >= 0; --i) length = (length << 8) | length_bytes[i];
  if (!in || length == 0 || length > kMaxHeaderBytes)
    throw host::ValueError("'" + path + "' does not start with a safetensors header");
  std::string header(static_cast<size_t>(length), '\0');
  in.read(header.data(), static_cast<std::streamsize>(length));
  if (!in) throw host::ValueError("'" + path + "': safetensors header cut short");
  host::Sha256 h;
  h.update(std::string_view(reinterpret_cast<const char*>(length_bytes), 8));
  h.update(header);
  return h.hex();
}

// model.safetensors's header; of a checkpoint in shards, its index, then each shard's name and
// header in the order of their names.
std::string weights_header_sha256(const std::string& dir) {
  if (std::filesystem::exists(dir + "/model.safetensors") || !std::filesystem::exists(dir + "/model.safetensors.index.json")) {
    return file_header_sha256(dir + "/model.safetensors");
  }
  const std::string index = dir + "/model.safetensors.index.json";
  std::ifstream in(index, std::ios::binary);
  if (!in) throw host::ValueError("cannot read the weights index '" + index + "'");
  std::stringstream text;
  text << in.rdbuf();
  host::Sha256 h;
  h.update(text.str());
  std::vector<std::string> shards;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().extension() == ".safetensors") shards.push_back(entry.path().filename().string());
  }
  std::sort(shards.begin(), shards.end());
  for (const auto& shard : shards) {
    h.update(shard);
    h.update(file_header_sha256(dir + "/" + shard));
  }
  return h.hex();
}

// "transformer <model_type>", as the loaded model names itself (without its directory,
// which the identity has on its own).
std::string transformer_name(const std::string& dir) {
  std::ifstream in(dir + "/config.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  try {
    const host::Value config = host::Value::parse(text.str());
    const host::Value type = config.is_map() ? config.get("model_type") : host::Value();
    if (type.is_text()) return "transformer " + type.as_text();
  } catch (const host::Error&) {
    // The loader reports a bad config.json; the identity only names what it can.
  }
  return "transformer";
}

ModelIdentity directory_identity(const std::string& choice, Precision precision = Precision::fp32) {
  // Absolute, so that a result says where the model was whatever folder the run started in.
  std::error_code ec;
  const std::filesystem::path resolved = detail::resolve_model_dir(choice);
  std::filesystem::path absolute = std::filesystem::weakly_canonical(resolved, ec);
  if (ec) absolute = std::filesystem::absolute(resolved);
  const std::string dir = absolute.string();
  // A model named by id (or by an alias of one) says which repository and commit it was.
  std::string model_id;
  if (!std::filesystem::is_directory(choice, ec)) {
    const std::filesystem::path snapshot = resolved;
    const std::string folder = snapshot.parent_path().parent_path().filename().string();
    if (snapshot.parent_path().filename() == "snapshots" && folder.rfind("models--", 0) == 0) {
      std::string id = folder.substr(8);
      if (auto p = id.find("--"); p != std::string::npos) id.replace(p, 2, "/");
      model_id = id + "@" + snapshot.filename().string();
    }
  }
  return {.name = transformer_name(dir) + (precision == Precision::int8 ? " int8" : ""), .path = dir,
          .weights_header_sha256 = weights_header_sha256(dir), .model_id = model_id};
}

}  // namespace

host::Value ModelIdentity::to_value() const {
  host::Value v = host::Value::map({{"name", name}});
  if (!path.empty()) v["path"] = path;
  if (!weights_header_sha256.empty()) v["weights_header_sha256"] = weights_header_sha256;
  if (!model_id.empty()) v["model_id"] = model_id;
  return v;
}

ModelIdentity model_identity(const ModelSettings& settings) {
  const std::string& choice = settings.nli_model;
  // The builtin scorers by the names their results carry (builtin-v2's names its weights).
  if (choice.empty() || choice.starts_with("builtin")) return {.name = shared_backend(settings)->name()};
  if (choice.starts_with("table:")) return {.name = choice};
  return directory_identity(choice, settings.precision);
}

ModelIdentity masked_lm_identity(const ModelSettings& settings) {
  const std::string& choice = settings.masked_lm;
  if (choice.empty() || choice == "builtin") return {.name = std::string(BuiltinMaskedLm::kName)};
  return directory_identity(choice);
}

namespace {

namespace fs = std::filesystem;

bool add_file(host::Sha256& h, const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    h.update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  }
  return true;
}

// The 8-byte little-endian header length and the JSON header of a safetensors file.
void add_safetensors_header(host::Sha256& h, const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char len[8];
  if (!in.read(reinterpret_cast<char*>(len), 8)) return;
  uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | len[i];
  n = std::min<uint64_t>(n, 100u << 20);  // a header is kilobytes; a bad one is not read whole
  std::string header(static_cast<size_t>(n), '\0');
  in.read(header.data(), static_cast<std::streamsize>(n));
  h.update(path.filename().string());
  h.update(std::string_view(reinterpret_cast<const char*>(len), 8));
  h.update(std::string_view(header.data(), static_cast<size_t>(in.gcount())));
}

}  // namespace

std::string model_fingerprint(const std::string& choice) {
  // builtin-v1 keeps the text of the days it was the default, so that a run stored then
  // resumes under --nli-model builtin-v1 (and under builtin in another language than English).
  if (choice.empty() || choice == "builtin" || choice == "builtin-v1") return "builtin";
  // The learned scorer is its weights: a run stored with other weights must not resume.
  if (choice == "builtin-v2") {
    try {
      return choice + " weights " + AlignmentScorer::shipped()->weights().hash();
    } catch (const host::Error&) {
      return choice;  // the run itself reports the missing file
    }
  }
  host::Sha256 h;
  if (choice.rfind("table:", 0) == 0) {
    if (!add_file(h, choice.substr(6))) return choice;
    return choice + " sha256:" + h.hex();
  }
  std::string dir;
  try {
    dir = detail::resolve_model_dir(choice);
  } catch (const host::Error&) {
    return choice;
  }
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return choice;
  h.update("config.json\n");
  add_file(h, fs::path(dir) / "config.json");
  std::vector<fs::path> tensors;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.path().extension() == ".safetensors") tensors.push_back(entry.path());
  std::sort(tensors.begin(), tensors.end());
  for (const fs::path& t : tensors) add_safetensors_header(h, t);
  return choice + " sha256:" + h.hex();
}

}  // namespace models
