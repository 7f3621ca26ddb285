// ELECTRA (model_type "electra"): BERT's post-LN blocks over embeddings that may be narrower
// than the hidden states (embedding_size, normalised, then embeddings_project), token types,
// and a classifier of its own on the first token: classifier.dense, GELU, classifier.out_proj.
#include <nlohmann/json.hpp>

#include "config.hpp"
#include "encoder/architecture.hpp"
#include "encoder/heads.hpp"
#include "encoder/post_ln_layer.hpp"
#include "encoder/projected_embeddings.hpp"
#include "encoder/self_attention.hpp"
#include "host/errors.hpp"

namespace models::transformer {

namespace {

// Loads the embedding tables first, then c.num_layers post-LN blocks in index order. Each tensor
// is requested with a shape taken from the config, so the config has to agree with the weights.
EncoderParts build_electra(Weights& w, const ModelConfig& c) {
  const int h = c.hidden_size;
  // A size of 0 or less means the hidden size. With h = 256 and e = 128, the tables and their norm
  // are 128 wide and the projection maps 128 to 256.
  const int e = c.embedding_size > 0 ? c.embedding_size : h;
  EncoderParts parts;
  ProjectedEmbeddings::Tables t;
  t.word = w.tensor("embeddings.word_embeddings.weight", {c.vocab_size, e});
  t.position = w.tensor("embeddings.position_embeddings.weight", {c.max_position_embeddings, e});
  if (c.type_vocab_size > 0) t.token_type = w.tensor("embeddings.token_type_embeddings.weight", {c.type_vocab_size, e});
  t.norm = w.norm("embeddings.LayerNorm", e);
  // With e == h no projection is requested, so such weights need no embeddings_project entry.
  if (e != h) t.projection = w.linear("embeddings_project", h, e);
  // load_mlm_head ties its output layer to this table when it finds no decoder matrix, and uses
  // embedding_width to refuse a table that is not as wide as the hidden states.
  parts.word_embeddings = t.word;
  parts.embedding_width = e;
  parts.embeddings = std::make_unique<ProjectedEmbeddings>(c, t, e);
  for (int i = 0; i < c.num_layers; ++i) {
    // For i = 0 the query is read from "encoder.layer.0.attention.self.query".
    const std::string p = "encoder.layer." + std::to_string(i) + ".";
    const std::string self = p + "attention.self.";
    const Linear q = w.linear(self + "query", h, h, true, /*view=*/true);
    const Linear k = w.linear(self + "key", h, h, true, /*view=*/true);
    const Linear v = w.linear(self + "value", h, h, true, /*view=*/true);
    parts.layers.push_back(PostLnLayer::load(w, c, p, std::make_unique<SelfAttention>(c, fused_qkv(w, q, k, v))));
  }
  return parts;
}

}  // namespace

const Architecture& electra_architecture() {
  // Built once, on the first call; later callers get a reference to the same object.
  static const Architecture a = [] {
    Architecture a;
    a.name = "electra";
    a.model_types = {"electra"};
    a.layer_norm_eps = 1e-12f;
    a.pad_token_id = 0;
    a.token_types = true;
    a.read_config = [](const nlohmann::json& j, ModelConfig& c, const std::string& label) {
      // The hidden size is the fallback, so c.hidden_size has to be filled in before this hook
      // runs.
      c.embedding_size = config_int(j, "embedding_size", c.hidden_size, label);
      if (c.embedding_size <= 0) throw host::ValueError("model config '" + label + "': embedding_size must be positive");
    };
    a.max_positions = [](const ModelConfig& c) { return c.max_position_embeddings; };
    a.build = [](Weights& w, const ModelConfig& c, int) { return build_electra(w, c); };
    a.classifier_name = "classifier.out_proj";
    a.classification_head = [](Weights& w, const ModelConfig& c, int labels) {
      // The pooling layer keeps the hidden width, so out_proj is [labels x hidden_size].
      return load_classification_head(w, "classifier.dense", c.hidden_size, ops::Activation::kGeluErf,
                                      "classifier.out_proj", c.hidden_size, labels);
    };
    return a;
  }();
  return a;
}

}  // namespace models::transformer
