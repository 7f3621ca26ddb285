// RoBERTa (model_type "roberta", "xlm-roberta", "camembert"): BERT's encoder with positions
// counted after the padding index, and a classifier of its own (dense, tanh, out_proj) on <s>.
#include "config.hpp"
#include "architectures/bert.hpp"
#include "layers/heads.hpp"

namespace models::transformer {

const Architecture& roberta_architecture() {
  static const Architecture a = [] {
    Architecture a;
    a.name = "roberta";
    a.model_types = {"roberta", "xlm-roberta", "camembert"};
    a.layer_norm_eps = 1e-5f;
    a.pad_token_id = 1;
    // The checkpoints have one token type; pairs are told apart by the separators alone.
    a.token_types = false;
    a.max_positions = [](const ModelConfig& c) { return c.max_position_embeddings - c.pad_token_id - 1; };
    a.build = [](Weights& w, const ModelConfig& c, int) {
      return build_bert_encoder(w, c, TableEmbeddings::Positions::kAfterPadding);
    };
    a.classifier_name = "classifier.out_proj";
    a.classification_head = [](Weights& w, const ModelConfig& c, int labels) {
      return load_out_proj_head(w, "classifier", ops::Activation::kTanh, c.hidden_size, labels);
    };
    return a;
  }();
  return a;
}

}  // namespace models::transformer
