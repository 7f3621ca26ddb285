// The part of a Hugging Face config.json that the encoders read.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "ops/kernels.hpp"

namespace models::transformer {

struct Architecture;  // encoder/architecture.hpp

struct ModelConfig {
  const Architecture* architecture = nullptr;  // never null once read
  std::string model_type;                  // as written: "bert", "roberta", "deberta-v2", ...
  std::vector<std::string> architectures;  // "BertForMaskedLM", ...
  int hidden_size = 0;
  int num_layers = 0;
  int num_heads = 0;
  int intermediate_size = 0;
  int vocab_size = 0;
  int max_position_embeddings = 512;
  int type_vocab_size = 2;
  int pad_token_id = 0;
  float layer_norm_eps = 1e-12f;
  ops::Activation hidden_act = ops::Activation::kGeluErf;
  std::vector<std::string> id2label;       // index -> label name; empty when absent

  // DeBERTa-v2/v3 (read by deberta_v2.cpp).
  bool relative_attention = false;
  int position_buckets = -1;
  int max_relative_positions = -1;
  bool c2p = false;
  bool p2c = false;
  bool share_att_key = false;
  bool position_biased_input = true;
  bool norm_rel_ebd_layer_norm = false;
  int embedding_size = 0;                  // 0: same as hidden_size (also ELECTRA, ALBERT)
  int conv_kernel_size = 0;
  ops::Activation pooler_act = ops::Activation::kGeluErf;
  int pooler_hidden_size = 0;

  // ModernBERT (modernbert.cpp; intermediate_size is twice the config's: input and gate).
  double global_rope_theta = 160000.0;
  double local_rope_theta = 10000.0;
  int global_attn_every_n_layers = 1;
  int local_attention = 128;
  bool mean_pooling = false;  // classifier_pooling "mean"

  // BART (bart.cpp; intermediate_size is the larger of the two feed-forward widths).
  int encoder_ffn_dim = 0;
  int decoder_layers = 0;
  int decoder_attention_heads = 0;
  int decoder_ffn_dim = 0;
  int decoder_start_token_id = 2;
  int eos_token_id = 2;
  bool scale_embedding = false;

  // T5 (t5.cpp; decoder_layers, decoder_start_token_id and eos_token_id above too). The heads'
  // total width (num_heads x d_kv), which may differ from hidden_size; 0: hidden_size.
  int attention_width = 0;
  int relative_buckets = 32;
  int relative_max_distance = 128;
  bool gated_ffn = false;   // v1.1 / Flan: act(wi_0 x) * wi_1 x; intermediate_size holds both halves
  int ffn_width = 0;        // d_ff
  bool tie_word_embeddings = true;

  // ALBERT (albert.cpp; embedding_size above too): layer groups and layers per group.
  int num_hidden_groups = 1;
  int inner_group_num = 1;

  // Reads config.json; throws host::ValueError for a malformed file, a missing size, or an
  // architecture the engine does not run (naming it).
  static ModelConfig from_file(const std::string& path);
  static ModelConfig from_json_text(const std::string& text, const std::string& label);
};

// An integer key of a config object, checked (host::ValueError naming `label` and the key);
// `fallback` when absent or null, unless `required`.
int config_int(const nlohmann::json& j, const char* key, int fallback, const std::string& label,
               bool required = false);

}  // namespace models::transformer
