// DistilBERT (model_type "distilbert"): BERT's post-LN blocks under other names, word and
// position embeddings without token types, and a classifier of pre_classifier, ReLU and
// classifier on [CLS]. Its config.json names the sizes dim / n_layers / n_heads / hidden_dim.
#include "config.hpp"
#include "architectures/architecture.hpp"
#include "layers/heads.hpp"
#include "layers/post_ln_layer.hpp"
#include "layers/self_attention.hpp"
#include "layers/table_embeddings.hpp"

namespace models::transformer {

namespace {

// Builds the encoder from a checkpoint's tensors and describes the architecture to the rest of the
// program. The builder loads the embedding tables, then for each layer fuses the three attention
// projections and gathers the remaining weights into one struct that is moved into a PostLnLayer.
// The record below supplies the config key aliases, the fixed config values and the classification
// head that go with it.
EncoderParts build_distilbert(Weights& w, const ModelConfig& c) {
  const int h = c.hidden_size;
  EncoderParts parts;
  TableEmbeddings::Tables t;
  t.word = w.tensor("embeddings.word_embeddings.weight", {c.vocab_size, h});
  t.position = w.tensor("embeddings.position_embeddings.weight", {c.max_position_embeddings, h});
  t.norm = w.norm("embeddings.LayerNorm", h);
  parts.word_embeddings = t.word;
  parts.embedding_width = h;
  parts.embeddings = std::make_unique<TableEmbeddings>(c, t, h, TableEmbeddings::Positions::kFromZero);
  for (int i = 0; i < c.num_layers; ++i) {
    const std::string p = "transformer.layer." + std::to_string(i) + ".";
    const Linear q = w.linear(p + "attention.q_lin", h, h, true, /*view=*/true);
    const Linear k = w.linear(p + "attention.k_lin", h, h, true, /*view=*/true);
    const Linear v = w.linear(p + "attention.v_lin", h, h, true, /*view=*/true);
    PostLnLayer::Weights lw;
    // Fused in the order query, key, value, the same order the BERT layers use.
    lw.attention = std::make_unique<SelfAttention>(c, fuse_linears(w, {q, k, v}));
    lw.attn_out = w.layer_linear(p + "attention.out_lin", h, h);
    lw.attn_norm = w.norm(p + "sa_layer_norm", h);
    // Shapes are given as outputs, then inputs: with a hidden size of 768 and an intermediate size
    // of 3072, lin1 maps 768 to 3072 and lin2 maps back to 768.
    lw.inter = w.layer_linear(p + "ffn.lin1", c.intermediate_size, h);
    lw.out = w.layer_linear(p + "ffn.lin2", h, c.intermediate_size);
    lw.out_norm = w.norm(p + "output_layer_norm", h);
    // The struct owns the attention through a unique_ptr, so it has to be moved; lw must not be
    // read afterwards.
    parts.layers.push_back(std::make_unique<PostLnLayer>(c, std::move(lw)));
  }
  return parts;
}

}  // namespace

const Architecture& distilbert_architecture() {
  // Built once, on the first call, and kept for the life of the program, so callers may hold the
  // reference.
  static const Architecture a = [] {
    Architecture a;
    a.name = "distilbert";
    a.model_types = {"distilbert"};
    // The checkpoints' norms are built with eps 1e-12 whatever the config says.
    a.layer_norm_eps = 1e-12f;
    a.pad_token_id = 0;
    a.token_types = false;
    // Each pair holds the common config key first and this model's own key second.
    a.config_aliases = {{"hidden_size", "dim"},
                        {"num_hidden_layers", "n_layers"},
                        {"num_attention_heads", "n_heads"},
                        {"intermediate_size", "hidden_dim"},
                        {"hidden_act", "activation"}};
    // Sets both values without looking at the JSON. A type count of 0 matches the builder, which
    // loads no token type table.
    a.read_config = [](const nlohmann::json&, ModelConfig& c, const std::string&) {
      c.type_vocab_size = 0;
      c.layer_norm_eps = 1e-12f;
    };
    a.max_positions = [](const ModelConfig& c) { return c.max_position_embeddings; };
    a.build = [](Weights& w, const ModelConfig& c, int) { return build_distilbert(w, c); };
    a.classifier_name = "classifier";
    a.classification_head = [](Weights& w, const ModelConfig& c, int labels) {
      // The hidden layer before the classifier keeps the hidden size, so the classifier maps
      // hidden_size inputs to one output per label.
      return load_classification_head(w, "pre_classifier", c.hidden_size, ops::Activation::kRelu, "classifier",
                                      c.hidden_size, labels);
    };
    return a;
  }();
  return a;
}

}  // namespace models::transformer
