// ELECTRA (model_type "electra"): BERT's post-LN blocks over embeddings that may be narrower
// than the hidden states (embedding_size, normalised, then embeddings_project), token types,
// and a classifier of its own on the first token: classifier.dense, GELU, classifier.out_proj.
#include <nlohmann/json.hpp>

#include "config.hpp"
#include "architectures/bert.hpp"
#include "layers/heads.hpp"
#include "layers/projected_embeddings.hpp"
#include "host/errors.hpp"

namespace models::transformer {

namespace {

EncoderParts build_electra(Weights& w, const ModelConfig& c) {
  const int h = c.hidden_size;
  const int e = c.embedding_size > 0 ? c.embedding_size : h;
  EncoderParts parts;
  auto t = load_bert_tables<ProjectedEmbeddings::Tables>(w, c, e);
  if (e != h) t.projection = w.linear("embeddings_project", h, e);
  parts.word_embeddings = t.word;
  parts.embedding_width = e;
  parts.embeddings = std::make_unique<ProjectedEmbeddings>(c, t, e);
  add_bert_layers(w, c, parts);
  return parts;
}

}  // namespace

const Architecture& electra_architecture() {
  static const Architecture a = [] {
    Architecture a;
    a.name = "electra";
    a.model_types = {"electra"};
    a.layer_norm_eps = 1e-12f;
    a.pad_token_id = 0;
    a.token_types = true;
    a.read_config = [](const nlohmann::json& j, ModelConfig& c, const std::string& label) {
      c.embedding_size = config_int(j, "embedding_size", c.hidden_size, label);
      if (c.embedding_size <= 0) throw host::ValueError("model config '" + label + "': embedding_size must be positive");
    };
    a.max_positions = [](const ModelConfig& c) { return c.max_position_embeddings; };
    a.build = [](Weights& w, const ModelConfig& c, int) { return build_electra(w, c); };
    a.classifier_name = "classifier.out_proj";
    a.classification_head = [](Weights& w, const ModelConfig& c, int labels) {
      return load_out_proj_head(w, "classifier", ops::Activation::kGeluErf, c.hidden_size, labels);
    };
    return a;
  }();
  return a;
}

}  // namespace models::transformer
