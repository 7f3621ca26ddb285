/*
 * Turns the text of a config.json into a ModelConfig whose basic sizes have been checked. The
 * architecture is looked up first, because it supplies the key aliases, the defaults and the final
 * read_config hook that the later steps depend on. Its aliases are then applied to the parsed
 * JSON, the common fields are read and checked, and the hook runs last. The errors raised here
 * carry the caller's label, so that a message names the config it concerns.
 */
#include "config.hpp"

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "architectures/architecture.hpp"
#include "host/errors.hpp"
#include "host/json.hpp"

namespace models::transformer {

// Null is treated like an absent key. The fallback is returned as it is, without the type and
// range checks below.
int config_int(const nlohmann::json& j, const char* key, int fallback, const std::string& label,
            bool required) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    if (required) throw host::ValueError("config '" + label + "' has no '" + key + "'");
    return fallback;
  }
  // A number written as 768.0 is refused too, since JSON parsing makes it a float.
  if (!it->is_number_integer()) {
    throw host::ValueError("config '" + label + "': '" + key + "' is not an integer");
  }
  const auto v = it->get<long long>();
  // Both bounds, plus and minus 1073741824, fit in an int, so the cast below keeps the value.
  if (v < -(1LL << 30) || v > (1LL << 30)) {
    throw host::ValueError("config '" + label + "': '" + key + "' is out of range");
  }
  return static_cast<int>(v);
}

ModelConfig ModelConfig::from_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw host::ValueError("cannot read model config '" + path + "'");
  std::stringstream ss;
  ss << in.rdbuf();
  return from_json_text(ss.str(), path);
}

ModelConfig ModelConfig::from_json_text(const std::string& text, const std::string& label) {
  host::check_json_depth(text, "model config '" + label + "'");
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw host::ValueError("model config '" + label + "' is not valid JSON: " + e.what());
  }
  if (!j.is_object()) throw host::ValueError("model config '" + label + "' is not a JSON object");
  ModelConfig c;
  c.model_type = j.value("model_type", std::string());
  if (auto a = j.find("architectures"); a != j.end() && a->is_array()) {
    for (const auto& v : *a) {
      if (v.is_string()) c.architectures.push_back(v.get<std::string>());
    }
  }
  // Everything after this reads through the pointer, so an unknown model type has to stop here.
  c.architecture = find_architecture(c.model_type);
  if (c.architecture == nullptr) {
    std::string names;
    for (const auto& a : c.architectures) names += (names.empty() ? "" : ", ") + a;
    throw host::ValueError("unsupported model architecture: model_type '" + c.model_type + "'" +
                           (names.empty() ? "" : " (" + names + ")") + " in '" + label +
                           "'; supported: " + supported_architectures());
  }
  // Copies a model's own key to the common name, so the reads below need only one spelling. If a
  // pair maps hidden_size to d_model, a config with only d_model 768 reads as hidden_size 768; a
  // hidden_size already present wins.
  for (const auto& [common, own] : c.architecture->config_aliases) {
    if (!j.contains(common) && j.contains(own)) j[common] = j[own];
  }
  c.hidden_size = config_int(j, "hidden_size", 0, label, true);
  c.num_layers = config_int(j, "num_hidden_layers", 0, label, true);
  c.num_heads = config_int(j, "num_attention_heads", 0, label, true);
  c.intermediate_size = config_int(j, "intermediate_size", 0, label, true);
  c.vocab_size = config_int(j, "vocab_size", 0, label, true);
  c.max_position_embeddings = config_int(j, "max_position_embeddings", 512, label);
  c.type_vocab_size = config_int(j, "type_vocab_size", 2, label);
  // Not compared with the vocabulary here; Encoder::forward_batch pads with token 0 when this id
  // lies outside it.
  c.pad_token_id = config_int(j, "pad_token_id", c.architecture->pad_token_id, label);
  // Heads that split the hidden size need an even share: 768 over 12 heads gives 64 each, while
  // 770 leaves 2 and is refused. The test for positive num_heads comes earlier in the chain, so
  // the remainder never divides by zero. A type_vocab_size of 0 is allowed.
  if (c.hidden_size <= 0 || c.num_layers <= 0 || c.num_heads <= 0 || c.intermediate_size <= 0 ||
      c.vocab_size <= 0 || c.max_position_embeddings <= 0 || c.type_vocab_size < 0 ||
      (c.architecture->heads_split_hidden && c.hidden_size % c.num_heads != 0)) {
    throw host::ValueError("model config '" + label +
                           "' has inconsistent sizes (hidden_size must be a positive multiple of "
                           "num_attention_heads, all sizes positive)");
  }
  if (auto e = j.find("layer_norm_eps"); e != j.end() && !e->is_null()) {
    // The epsilon under a square root: zero, negative or beyond float makes every score NaN.
    c.layer_norm_eps = e->is_number() ? e->get<float>() : 0.0f;
    // A value that is not a number was turned into 0 above and fails here as well. Writing the
    // test as a negated comparison also catches NaN.
    if (!(c.layer_norm_eps > 0.0f) || !std::isfinite(c.layer_norm_eps))
      throw host::ValueError("model config '" + label +
                             "': layer_norm_eps must be a positive finite number, got " +
                             e->dump());
  } else {
    c.layer_norm_eps = c.architecture->layer_norm_eps;
  }
  c.hidden_act = ops::activation_from_name(j.value("hidden_act", std::string("gelu")));
  if (j.value("position_embedding_type", std::string("absolute")) != "absolute") {
    throw host::ValueError("model config '" + label + "': position_embedding_type '" +
                           j.value("position_embedding_type", std::string()) +
                           "' is not supported (only absolute)");
  }

  if (auto m = j.find("id2label"); m != j.end() && m->is_object()) {
    // With n entries, the keys must be indices from 0 to n - 1. Keys "0" and "2" alone are
    // refused, because 2 is not below the size of 2.
    c.id2label.assign(m->size(), std::string());
    for (const auto& [k, v] : m->items()) {
      std::size_t pos = 0;
      long idx = -1;
      try {
        idx = std::stol(k, &pos);
      } catch (const std::exception&) {
        pos = 0;
      }
      // The whole key must have been read as a number: "1x" stops at position 1 of 2. An empty key
      // passes that comparison, but idx is still -1 and rejects it.
      if (pos != k.size() || idx < 0 || idx >= static_cast<long>(c.id2label.size()) || !v.is_string()) {
        throw host::ValueError("model config '" + label + "': malformed id2label entry '" + k + "'");
      }
      c.id2label[static_cast<std::size_t>(idx)] = v.get<std::string>();
    }
  }

  // Runs last so that the hook sees the aliased JSON and the filled fields, and may replace them.
  // What it changes does not go through the size checks above again.
  if (c.architecture->read_config != nullptr) c.architecture->read_config(j, c, label);
  return c;
}

}  // namespace models::transformer
