/*
 * Assembles the output heads from named tensors in the model's weights. The classification head is
 * two linear layers with an activation between them, under names the caller supplies. The
 * masked-LM head instead finds its naming scheme by probing for known tensors, then settles where
 * its output matrix and bias come from. That matrix may be the encoder's own word embedding table,
 * so the encoder parts must be built before the head is loaded.
 */
#include "encoder/heads.hpp"

#include "config.hpp"
#include "host/errors.hpp"

namespace models::transformer {

ClassificationHead load_classification_head(Weights& w, const std::string& pool, int pool_width,
                                            ops::Activation act, const std::string& classifier, int hidden,
                                            int num_labels) {
  ClassificationHead head;
  head.pool = w.linear(pool, pool_width, hidden, true, /*view=*/true);
  head.act = act;
  head.classifier = w.linear(classifier, num_labels, pool_width, true, /*view=*/true);
  return head;
}

MlmHead load_mlm_head(Weights& w, const ModelConfig& c, const EncoderParts& parts, const std::string& architectures) {
  const int h = c.hidden_size;
  MlmHead head;
  std::string base;
  std::string norm_name;
  std::string bias_name;
  // The first scheme whose dense weight exists wins, and it fixes the names, the activation and
  // whether a separate decoder matrix is looked for.
  if (w.contains("cls.predictions.transform.dense.weight")) {
    base = "cls.predictions.transform.dense";
    norm_name = "cls.predictions.transform.LayerNorm";
    bias_name = "cls.predictions.bias";
    head.act = c.hidden_act;
    head.decoder.w = w.optional_tensor("cls.predictions.decoder.weight", {c.vocab_size, h});
  } else if (w.contains("lm_head.dense.weight")) {
    base = "lm_head.dense";
    norm_name = "lm_head.layer_norm";
    bias_name = "lm_head.bias";
    head.act = ops::Activation::kGeluErf;
    head.decoder.w = w.optional_tensor("lm_head.decoder.weight", {c.vocab_size, h});
  } else if (w.contains("lm_predictions.lm_head.dense.weight")) {
    // No decoder matrix is looked up for this scheme, so it always takes the tied path below.
    base = "lm_predictions.lm_head.dense";
    norm_name = "lm_predictions.lm_head.LayerNorm";
    bias_name = "lm_predictions.lm_head.bias";
    head.act = c.hidden_act;
  } else if (w.contains("vocab_transform.weight")) {  // DistilBERT
    base = "vocab_transform";
    norm_name = "vocab_layer_norm";
    bias_name = "vocab_projector.bias";
    head.act = c.hidden_act;
    head.decoder.w = w.optional_tensor("vocab_projector.weight", {c.vocab_size, h});
  } else {
    throw host::ValueError("model weights '" + w.label() + "' have no masked-LM head (architectures: " +
                           architectures + ")");
  }
  head.dense = w.linear(base, h, h, true, /*view=*/true);
  head.norm = w.norm(norm_name, h);
  if (head.decoder.w == nullptr) {  // tied to the input embeddings
    // The output layer reads rows of h values, so a table 128 wide cannot serve hidden states of
    // 256.
    if (parts.embedding_width != h) {
      throw host::ValueError("masked-LM head of '" + w.label() + "' is tied to embeddings of a different width");
    }
    head.decoder.w = parts.word_embeddings;
  }
  head.decoder.out = c.vocab_size;
  head.decoder.in = h;
  head.decoder.b = w.optional_tensor(bias_name, {c.vocab_size});
  if (head.decoder.b == nullptr) {
    // Second place to look for the bias: "lm_head.dense" is cut at its last dot, giving
    // "lm_head.decoder.bias". If that is absent too, b stays null.
    head.decoder.b = w.optional_tensor(base.substr(0, base.rfind('.')) + ".decoder.bias", {c.vocab_size});
  }
  return head;
}

}  // namespace models::transformer
