#include "config.hpp"

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "host/errors.hpp"
#include "host/json.hpp"

namespace models::transformer {

namespace {

int get_int(const nlohmann::json& j, const char* key, int fallback, const std::string& label,
            bool required = false) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    if (required) throw host::ValueError("config '" + label + "' has no '" + key + "'");
    return fallback;
  }
  if (!it->is_number_integer()) {
    throw host::ValueError("config '" + label + "': '" + key + "' is not an integer");
  }
  const auto v = it->get<long long>();
  if (v < -(1LL << 30) || v > (1LL << 30)) {
    throw host::ValueError("config '" + label + "': '" + key + "' is out of range");
  }
  return static_cast<int>(v);
}

}  // namespace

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
  if (c.model_type == "bert") {
    c.arch = Architecture::kBert;
  } else if (c.model_type == "roberta" || c.model_type == "xlm-roberta" || c.model_type == "camembert") {
    c.arch = Architecture::kRoberta;
  } else if (c.model_type == "deberta-v2") {
    c.arch = Architecture::kDebertaV2;
  } else {
    std::string names;
    for (const auto& a : c.architectures) names += (names.empty() ? "" : ", ") + a;
    throw host::ValueError("unsupported model architecture: model_type '" + c.model_type + "'" +
                           (names.empty() ? "" : " (" + names + ")") + " in '" + label +
                           "'; supported: bert, roberta, deberta-v2");
  }
  c.hidden_size = get_int(j, "hidden_size", 0, label, true);
  c.num_layers = get_int(j, "num_hidden_layers", 0, label, true);
  c.num_heads = get_int(j, "num_attention_heads", 0, label, true);
  c.intermediate_size = get_int(j, "intermediate_size", 0, label, true);
  c.vocab_size = get_int(j, "vocab_size", 0, label, true);
  c.max_position_embeddings = get_int(j, "max_position_embeddings", 512, label);
  c.type_vocab_size = get_int(j, "type_vocab_size", 2, label);
  c.pad_token_id = get_int(j, "pad_token_id", c.arch == Architecture::kRoberta ? 1 : 0, label);
  if (c.hidden_size <= 0 || c.num_layers <= 0 || c.num_heads <= 0 || c.intermediate_size <= 0 ||
      c.vocab_size <= 0 || c.max_position_embeddings <= 0 || c.type_vocab_size < 0 ||
      c.hidden_size % c.num_heads != 0) {
    throw host::ValueError("model config '" + label +
                           "' has inconsistent sizes (hidden_size must be a positive multiple of "
                           "num_attention_heads, all sizes positive)");
  }
  if (auto e = j.find("layer_norm_eps"); e != j.end() && !e->is_null()) {
    // The epsilon under a square root: zero, negative or beyond float makes every score NaN.
    c.layer_norm_eps = e->is_number() ? e->get<float>() : 0.0f;
    if (!(c.layer_norm_eps > 0.0f) || !std::isfinite(c.layer_norm_eps))
      throw host::ValueError("model config '" + label +
                             "': layer_norm_eps must be a positive finite number, got " +
                             e->dump());
  } else {
    c.layer_norm_eps = c.arch == Architecture::kBert ? 1e-12f
                       : c.arch == Architecture::kRoberta ? 1e-5f : 1e-7f;
  }
  c.hidden_act = ops::activation_from_name(j.value("hidden_act", std::string("gelu")));
  if (j.value("position_embedding_type", std::string("absolute")) != "absolute") {
    throw host::ValueError("model config '" + label + "': position_embedding_type '" +
                           j.value("position_embedding_type", std::string()) +
                           "' is not supported (only absolute)");
  }

  if (auto m = j.find("id2label"); m != j.end() && m->is_object()) {
    c.id2label.assign(m->size(), std::string());
    for (const auto& [k, v] : m->items()) {
      std::size_t pos = 0;
      long idx = -1;
      try {
        idx = std::stol(k, &pos);
      } catch (const std::exception&) {
        pos = 0;
      }
      if (pos != k.size() || idx < 0 || idx >= static_cast<long>(c.id2label.size()) || !v.is_string()) {
        throw host::ValueError("model config '" + label + "': malformed id2label entry '" + k + "'");
      }
      c.id2label[static_cast<std::size_t>(idx)] = v.get<std::string>();
    }
  }

  if (c.arch == Architecture::kDebertaV2) {
    c.relative_attention = j.value("relative_attention", false);
    c.position_buckets = get_int(j, "position_buckets", -1, label);
    c.max_relative_positions = get_int(j, "max_relative_positions", -1, label);
    if (c.max_relative_positions < 1) c.max_relative_positions = c.max_position_embeddings;
    std::string types;
    if (auto p = j.find("pos_att_type"); p != j.end()) {
      if (p->is_string()) {
        types = p->get<std::string>();
      } else if (p->is_array()) {
        for (const auto& t : *p) {
          if (t.is_string()) types += t.get<std::string>() + "|";
        }
      }
    }
    for (char& ch : types) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    c.c2p = types.find("c2p") != std::string::npos;
    c.p2c = types.find("p2c") != std::string::npos;
    c.share_att_key = j.value("share_att_key", false);
    c.position_biased_input = j.value("position_biased_input", true);
    c.norm_rel_ebd_layer_norm = j.value("norm_rel_ebd", std::string("none")).find("layer_norm") != std::string::npos;
    c.embedding_size = get_int(j, "embedding_size", c.hidden_size, label);
    c.conv_kernel_size = get_int(j, "conv_kernel_size", 0, label);
    if (c.conv_kernel_size > 0) {
      throw host::ValueError("model config '" + label +
                             "': DeBERTa-v2 convolution layers (conv_kernel_size) are not supported");
    }
    c.pooler_act = ops::activation_from_name(j.value("pooler_hidden_act", std::string("gelu")));
    c.pooler_hidden_size = get_int(j, "pooler_hidden_size", c.hidden_size, label);
    if (c.pooler_hidden_size <= 0 || c.embedding_size <= 0) {
      throw host::ValueError("model config '" + label + "' has a non-positive pooler or embedding size");
    }
    if (c.relative_attention && c.position_buckets <= 0 && c.max_relative_positions <= 0) {
      throw host::ValueError("model config '" + label + "' has relative attention without a span");
    }
  }
  return c;
}

}  // namespace models::transformer
