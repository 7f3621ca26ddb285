// ALBERT (model_type "albert"): factorised embeddings (width embedding_size, normalised, then
// embedding_hidden_mapping_in to the hidden width) and num_hidden_groups groups of
// inner_group_num post-LN layers, whose weights the num_hidden_layers applications share:
// application i runs group i / (num_hidden_layers / num_hidden_groups). A tanh pooler under
// the classifier, as BERT.
#include <nlohmann/json.hpp>

#include "config.hpp"
#include "architectures/bert.hpp"
#include "layers/heads.hpp"
#include "layers/post_ln_layer.hpp"
#include "layers/projected_embeddings.hpp"
#include "layers/self_attention.hpp"
#include "host/errors.hpp"

namespace models::transformer {

namespace {

// One application of a layer whose weights (and fused copies) are loaded once.
class SharedLayer final : public Layer {
 public:
  // EncoderParts owns its layers by unique_ptr, yet one ALBERT layer runs many times, so each
  // application gets its own thin wrapper and the wrappers share ownership of the weights.
  explicit SharedLayer(std::shared_ptr<const Layer> layer) : layer_(std::move(layer)) {}
  void forward(const Pass& pass) const override { layer_->forward(pass); }
  int scratch_floats(int max_tokens) const override { return layer_->scratch_floats(max_tokens); }

 private:
  std::shared_ptr<const Layer> layer_;
};

// Loads each group's layers once, then lays out the run order as wrappers around them, so more
// applications add wrappers, not weights.
EncoderParts build_albert(Weights& w, const ModelConfig& c) {
  const int h = c.hidden_size;
  const int e = c.embedding_size;
  EncoderParts parts;
  // The tables are read at width e, not h; the mapping from e to h must be set on t before t goes
  // to ProjectedEmbeddings.
  auto t = load_bert_tables<ProjectedEmbeddings::Tables>(w, c, e);
  // ALBERT maps even when the widths agree.
  t.projection = w.linear("encoder.embedding_hidden_mapping_in", h, e);
  parts.word_embeddings = t.word;
  parts.embedding_width = e;
  parts.embeddings = std::make_unique<ProjectedEmbeddings>(c, t, e);

  std::vector<std::vector<std::shared_ptr<const Layer>>> groups(static_cast<std::size_t>(c.num_hidden_groups));
  for (int g = 0; g < c.num_hidden_groups; ++g) {
    for (int j = 0; j < c.inner_group_num; ++j) {
      const std::string p =
          "encoder.albert_layer_groups." + std::to_string(g) + ".albert_layers." + std::to_string(j) + ".";
      // The three projections are read as views because fuse_linears joins them into one; keep the
      // order query, key, value.
      const Linear q = w.linear(p + "attention.query", h, h, true, /*view=*/true);
      const Linear k = w.linear(p + "attention.key", h, h, true, /*view=*/true);
      const Linear v = w.linear(p + "attention.value", h, h, true, /*view=*/true);
      PostLnLayer::Weights lw;
      lw.attention = std::make_unique<SelfAttention>(c, fuse_linears(w, {q, k, v}));
      lw.attn_out = w.layer_linear(p + "attention.dense", h, h);
      lw.attn_norm = w.norm(p + "attention.LayerNorm", h);
      lw.inter = w.layer_linear(p + "ffn", c.intermediate_size, h);
      lw.out = w.layer_linear(p + "ffn_output", h, c.intermediate_size);
      lw.out_norm = w.norm(p + "full_layer_layer_norm", h);
      groups[static_cast<std::size_t>(g)].push_back(std::make_shared<PostLnLayer>(c, std::move(lw)));
    }
  }
  // Exact, since read_config rejects a layer count that is not a multiple of the group count. With
  // 12 layers and 3 groups per_group is 4, so application 5 runs group 5 / 4 = 1 and application
  // 11 runs group 2.
  const int per_group = c.num_layers / c.num_hidden_groups;
  for (int i = 0; i < c.num_layers; ++i) {
    // An application runs its whole group in inner order, so parts.layers ends up with num_layers
    // * inner_group_num entries: 12 layers with inner_group_num 2 give 24.
    for (const auto& layer : groups[static_cast<std::size_t>(i / per_group)]) {
      parts.layers.push_back(std::make_unique<SharedLayer>(layer));
    }
  }
  return parts;
}

}  // namespace

const Architecture& albert_architecture() {
  static const Architecture a = [] {
    Architecture a;
    a.name = "albert";
    a.model_types = {"albert"};
    a.layer_norm_eps = 1e-12f;
    a.pad_token_id = 0;
    a.token_types = true;
    // Runs after the common keys, so c.num_layers is already set for the check below.
    a.read_config = [](const nlohmann::json& j, ModelConfig& c, const std::string& label) {
      c.embedding_size = config_int(j, "embedding_size", 128, label);
      c.num_hidden_groups = config_int(j, "num_hidden_groups", 1, label);
      c.inner_group_num = config_int(j, "inner_group_num", 1, label);
      // The sign checks come first: || stops at them, so the remainder is never taken by zero. 12
      // layers with 5 groups are refused because per_group would be 2 and application 11 would
      // index group 5, past the last one, 4.
      if (c.embedding_size <= 0 || c.num_hidden_groups <= 0 || c.inner_group_num <= 0 ||
          c.num_layers % c.num_hidden_groups != 0) {
        throw host::ValueError("model config '" + label +
                               "': embedding_size, num_hidden_groups and inner_group_num must be positive and "
                               "num_hidden_layers a multiple of num_hidden_groups");
      }
    };
    a.max_positions = [](const ModelConfig& c) { return c.max_position_embeddings; };
    a.build = [](Weights& w, const ModelConfig& c, int) { return build_albert(w, c); };
    a.classifier_name = "classifier";
    a.classification_head = [](Weights& w, const ModelConfig& c, int labels) {
      return load_classification_head(w, "pooler", c.hidden_size, ops::Activation::kTanh, "classifier",
                                      c.hidden_size, labels);
    };
    return a;
  }();
  return a;
}

}  // namespace models::transformer
