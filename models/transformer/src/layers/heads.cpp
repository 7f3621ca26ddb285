/*
 * Loads the layers that turn an encoder's last hidden states into class or vocabulary scores, and
 * cuts those states down to the one row per sequence that a classifier reads. The masked-LM loader
 * recognises a checkpoint by which tensor names it contains, and falls back to the word embeddings
 * when no decoder matrix is stored. The heads hold raw weight pointers, so the storage behind them
 * has to outlive the head. At run time pool_rows fills a [count x width] buffer, which
 * normalise_pooled later rescales in place.
 */
#include "layers/heads.hpp"

#include <algorithm>

#include "config.hpp"
#include "architectures/architecture.hpp"
#include "host/errors.hpp"

namespace models::transformer {

ClassificationHead load_classification_head(Weights& w, const std::string& pool, int pool_width,
                                            ops::Activation act, const std::string& classifier, int hidden,
                                            int num_labels) {
  ClassificationHead head;
  // Sizes are given output first: pool maps hidden to pool_width, and classifier reads pool_width
  // values, so the two chain.
  head.pool = w.linear(pool, pool_width, hidden, true, /*view=*/true);
  head.act = act;
  head.classifier = w.linear(classifier, num_labels, pool_width, true, /*view=*/true);
  return head;
}

ClassificationHead load_out_proj_head(Weights& w, const std::string& prefix, ops::Activation act, int hidden,
                                      int num_labels) {
  return load_classification_head(w, prefix + ".dense", hidden, act, prefix + ".out_proj", hidden, num_labels);
}

// A pool_token of zero or more takes precedence over mean_pooling; with neither set, the first row
// is copied. The mean divides by lengths[b], so it needs at least one real token.
void pool_rows(const ClassificationHead& head, const float* hidden, const int* ids, int count, int length,
               const int* lengths, int width, float* out) {
  for (int b = 0; b < count; ++b) {
    const float* rows = hidden + static_cast<long>(b) * length * width;
    float* dst = out + static_cast<long>(b) * width;
    if (head.pool_token >= 0) {
      const int* seq = ids + static_cast<long>(b) * length;
      // Starting at the last real token keeps padding out of the search even if its id equals
      // pool_token: with length 6 and lengths[b] 4, it begins at index 3.
      int last = lengths[b] - 1;
      while (last >= 0 && seq[last] != head.pool_token) --last;
      if (last < 0) {
        throw host::ValueError("input has no token " + std::to_string(head.pool_token) +
                               " (end of sequence), whose state the classifier reads");
      }
      std::copy_n(rows + static_cast<long>(last) * width, width, dst);
      continue;
    }
    if (!head.mean_pooling) {
      std::copy_n(rows, width, dst);
      continue;
    }
    const int n = lengths[b];
    std::fill(dst, dst + width, 0.0f);
    for (int i = 0; i < n; ++i) {
      const float* row = rows + static_cast<long>(i) * width;
      for (int j = 0; j < width; ++j) dst[j] += row[j];
    }
    // Dividing by the real length keeps the result independent of padding: 3 tokens padded to 8
    // each weigh 1/3.
    const float inv = 1.0f / static_cast<float>(n);
    for (int j = 0; j < width; ++j) dst[j] *= inv;
  }
}

void normalise_pooled(const ClassificationHead& head, float* pooled, int rows) {
  // A null gamma marks a head without a norm. Otherwise the rows of `pooled` must be contiguous
  // and exactly pool.out wide.
  if (head.norm.gamma == nullptr) return;
  ops::bias_residual_layernorm(pooled, nullptr, nullptr, head.norm.gamma, head.norm.beta, rows, head.pool.out,
                               head.norm_eps);
}

MlmHead load_mlm_head(Weights& w, const ModelConfig& c, const EncoderParts& parts, const std::string& architectures) {
  const int h = c.hidden_size;
  MlmHead head;
  std::string base;
  std::string norm_name;
  std::string bias_name;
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
    base = "lm_predictions.lm_head.dense";
    norm_name = "lm_predictions.lm_head.LayerNorm";
    bias_name = "lm_predictions.lm_head.bias";
    head.act = c.hidden_act;
  } else if (w.contains("head.dense.weight") && c.architecture->name == "modernbert") {
    // Biases only where the config asks for them; the decoder is tied unless stored.
    head.dense = w.linear_optional_bias("head.dense", h, h, /*view=*/true);
    head.norm = w.norm_optional_bias("head.norm", h);
    head.act = c.pooler_act;
    head.decoder.w = w.optional_tensor("decoder.weight", {c.vocab_size, h});
    if (head.decoder.w == nullptr) head.decoder.w = parts.word_embeddings;
    head.decoder.out = c.vocab_size;
    head.decoder.in = h;
    head.decoder.b = w.optional_tensor("decoder.bias", {c.vocab_size});
    // Returns early because the shared tail loads dense and norm through the calls that don't
    // treat the bias as optional.
    return head;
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
    // The decoder reads h floats per vocabulary row. With embeddings 128 wide and h 768, token 1
    // would be read from offset 768 instead of 128, hence the refusal.
    if (parts.embedding_width != h) {
      throw host::ValueError("masked-LM head of '" + w.label() + "' is tied to embeddings of a different width");
    }
    head.decoder.w = parts.word_embeddings;
  }
  head.decoder.out = c.vocab_size;
  head.decoder.in = h;
  head.decoder.b = w.optional_tensor(bias_name, {c.vocab_size});
  // Some checkpoints keep the bias beside the decoder: base "lm_head.dense" gives
  // "lm_head.decoder.bias". If that is absent too, b stays null and the decoder has no bias.
  if (head.decoder.b == nullptr) {
    head.decoder.b = w.optional_tensor(base.substr(0, base.rfind('.')) + ".decoder.bias", {c.vocab_size});
  }
  return head;
}

}  // namespace models::transformer
