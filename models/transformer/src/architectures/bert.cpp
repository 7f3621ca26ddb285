// BERT (model_type "bert"): absolute positions from 0, token types, post-LN blocks, a tanh
// pooler under the classifier.
#include "architectures/bert.hpp"

#include "config.hpp"
#include "layers/heads.hpp"
#include "layers/post_ln_layer.hpp"
#include "layers/projected_embeddings.hpp"
#include "layers/self_attention.hpp"

namespace models::transformer {

// Reads a BERT checkpoint's tensors by name and assembles them into an encoder: embedding tables
// first, then one post-LN layer per config layer. build_bert_encoder runs both steps at the hidden
// width, while the table loader and the layer loop can also be called separately, as the ELECTRA
// builder does with a narrower width and a projection between them. The architecture record at the
// end ties this to the model type with fixed position numbering and its classification head.
template <class Tables>
Tables load_bert_tables(Weights& w, const ModelConfig& c, int width) {
  Tables t;
  t.word = w.tensor("embeddings.word_embeddings.weight", {c.vocab_size, width});
  t.position = w.tensor("embeddings.position_embeddings.weight", {c.max_position_embeddings, width});
  // With a type_vocab_size of 0 the tensor is never requested and token_type keeps its default.
  if (c.type_vocab_size > 0) {
    t.token_type = w.tensor("embeddings.token_type_embeddings.weight", {c.type_vocab_size, width});
  }
  t.norm = w.norm("embeddings.LayerNorm", width);
  return t;
}

// The template body is visible only in this source file, so other files link against these two
// instantiations; a further Tables type needs its own line here.
template TableEmbeddings::Tables load_bert_tables(Weights& w, const ModelConfig& c, int width);
template ProjectedEmbeddings::Tables load_bert_tables(Weights& w, const ModelConfig& c, int width);

void add_bert_layers(Weights& w, const ModelConfig& c, EncoderParts& parts) {
  const int h = c.hidden_size;
  for (int i = 0; i < c.num_layers; ++i) {
    // For i = 0 the query is read from "encoder.layer.0.attention.self.query".
    const std::string p = "encoder.layer." + std::to_string(i) + ".";
    const std::string self = p + "attention.self.";
    const Linear q = w.linear(self + "query", h, h, true, /*view=*/true);
    const Linear k = w.linear(self + "key", h, h, true, /*view=*/true);
    const Linear v = w.linear(self + "value", h, h, true, /*view=*/true);
    // The order q, k, v matters: the three become one product whose output the attention splits by
    // position.
    parts.layers.push_back(PostLnLayer::load(w, c, p, std::make_unique<SelfAttention>(c, fuse_linears(w, {q, k, v}))));
  }
}

EncoderParts build_bert_encoder(Weights& w, const ModelConfig& c, TableEmbeddings::Positions positions) {
  const int h = c.hidden_size;
  EncoderParts parts;
  const auto t = load_bert_tables<TableEmbeddings::Tables>(w, c, h);
  parts.word_embeddings = t.word;
  parts.embedding_width = h;
  parts.embeddings = std::make_unique<TableEmbeddings>(c, t, h, positions);
  add_bert_layers(w, c, parts);
  parts.rows_round_alone = true;  // table embeddings, packed layers, attention per sequence
  return parts;
}

const Architecture& bert_architecture() {
  static const Architecture a = [] {
    Architecture a;
    a.name = "bert";
    a.model_types = {"bert"};
    a.layer_norm_eps = 1e-12f;
    a.pad_token_id = 0;
    a.token_types = true;
    a.max_positions = [](const ModelConfig& c) { return c.max_position_embeddings; };
    // The unnamed int is the token limit, which nothing here needs because the position table is
    // sized by the config.
    a.build = [](Weights& w, const ModelConfig& c, int) {
      return build_bert_encoder(w, c, TableEmbeddings::Positions::kFromZero);
    };
    a.classifier_name = "classifier";
    a.classification_head = [](Weights& w, const ModelConfig& c, int labels) {
      return load_classification_head(w, "pooler.dense", c.hidden_size, ops::Activation::kTanh, "classifier",
                                      c.hidden_size, labels);
    };
    return a;
  }();
  return a;
}

}  // namespace models::transformer
