// Random-weight models of the real base shapes (BERT-base, DeBERTa-v3-base: 12 layers, 768
// wide, 3072 inner), shared by the benchmarks: the tensors an encoder asks for, its
// config.json and the values filling them (the timing does not depend on the values).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace bench {

using Shapes = std::map<std::string, std::vector<std::int64_t>>;

inline Shapes base_model_shapes(bool deberta) {
  const int h = 768, layers = 12, inter = 3072;
  const int vocab = deberta ? 128100 : 30522;
  Shapes s;
  s["embeddings.word_embeddings.weight"] = {vocab, h};
  if (!deberta) {
    s["embeddings.position_embeddings.weight"] = {512, h};
    s["embeddings.token_type_embeddings.weight"] = {2, h};
  } else {
    s["encoder.rel_embeddings.weight"] = {512, h};
    s["encoder.LayerNorm.weight"] = {h};
    s["encoder.LayerNorm.bias"] = {h};
  }
  s["embeddings.LayerNorm.weight"] = {h};
  s["embeddings.LayerNorm.bias"] = {h};
  for (int i = 0; i < layers; ++i) {
    const std::string p = "encoder.layer." + std::to_string(i) + ".";
    for (const char* n : {"query", "key", "value"}) {
      const std::string name = p + "attention.self." + n + (deberta ? "_proj" : "");
      s[name + ".weight"] = {h, h};
      s[name + ".bias"] = {h};
    }
    s[p + "attention.output.dense.weight"] = {h, h};
    s[p + "attention.output.dense.bias"] = {h};
    s[p + "intermediate.dense.weight"] = {inter, h};
    s[p + "intermediate.dense.bias"] = {inter};
    s[p + "output.dense.weight"] = {h, inter};
    s[p + "output.dense.bias"] = {h};
    for (const char* n : {"attention.output.LayerNorm", "output.LayerNorm"}) {
      s[p + n + ".weight"] = {h};
      s[p + n + ".bias"] = {h};
    }
  }
  s["pooler.dense.weight"] = {h, h};
  s["pooler.dense.bias"] = {h};
  s["classifier.weight"] = {3, h};
  s["classifier.bias"] = {3};
  return s;
}

// An NLI cross-encoder's config.json for those shapes.
inline nlohmann::json base_model_config(bool deberta) {
  nlohmann::json cfg = {{"model_type", deberta ? "deberta-v2" : "bert"}, {"hidden_size", 768},
                        {"num_hidden_layers", 12}, {"num_attention_heads", 12},
                        {"intermediate_size", 3072}, {"vocab_size", deberta ? 128100 : 30522},
                        {"max_position_embeddings", 512}, {"hidden_act", "gelu"},
                        {"id2label", {{"0", "entailment"}, {"1", "neutral"}, {"2", "contradiction"}}}};
  if (deberta) {
    cfg.update({{"type_vocab_size", 0}, {"relative_attention", true}, {"position_buckets", 256},
                {"max_relative_positions", -1}, {"pos_att_type", "p2c|c2p"}, {"share_att_key", true},
                {"position_biased_input", false}, {"norm_rel_ebd", "layer_norm"}, {"layer_norm_eps", 1e-7},
                {"pooler_hidden_act", "gelu"}});
  } else {
    cfg["type_vocab_size"] = 2;
  }
  return cfg;
}

// The safetensors header of `shapes` (F32, in name order), padded to 8 bytes, and the number
// of data bytes behind it.
inline std::string safetensors_header(const Shapes& shapes, std::size_t& data_bytes) {
  nlohmann::json header = nlohmann::json::object();
  std::size_t offset = 0;
  for (const auto& [name, shape] : shapes) {
    std::size_t n = 4;
    for (auto d : shape) n *= static_cast<std::size_t>(d);
    header[name] = {{"dtype", "F32"}, {"shape", shape}, {"data_offsets", {offset, offset + n}}};
    offset += n;
  }
  std::string h = header.dump();
  while ((8 + h.size()) % 8 != 0) h.push_back(' ');
  data_bytes = offset;
  return h;
}

// Small pseudo-random weights, the same sequence every run (`state` carries it on).
inline void fill_random(float* out, std::size_t n, std::uint32_t& state) {
  for (std::size_t i = 0; i < n; ++i) {
    state = state * 1664525u + 1013904223u;
    out[i] = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.05f;
  }
}

// A model.safetensors of `shapes` holding fill_random's values, written to `path`.
inline void write_random_safetensors(const std::string& path, const Shapes& shapes) {
  std::size_t data_bytes = 0;
  const std::string h = safetensors_header(shapes, data_bytes);
  std::ofstream out(path, std::ios::binary);
  const std::uint64_t len = h.size();
  out.write(reinterpret_cast<const char*>(&len), 8);
  out.write(h.data(), static_cast<std::streamsize>(h.size()));
  std::vector<float> block(1 << 20);
  std::uint32_t state = 1;
  for (std::size_t done = 0; done < data_bytes / 4;) {
    const std::size_t n = std::min(block.size(), data_bytes / 4 - done);
    fill_random(block.data(), n, state);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n * 4));
    done += n;
  }
}

}  // namespace bench
