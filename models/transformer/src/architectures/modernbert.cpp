// ModernBERT (model_type "modernbert"): token embeddings and a norm (no positions, no token
// types); pre-LN layers, the first without a norm before its attention; query, key and value
// packed in Wqkv; rotary positions, with global_rope_theta on every global_attn_every_n_layers-th
// layer (from the first) and local_rope_theta on the others, which also see only the tokens
// within local_attention / 2 on either side; a gated GELU unit (Wi gives input and gate side by
// side); a final norm. Norms and dense layers have biases only where the config says so
// (norm_bias, attention_bias, mlp_bias, classifier_bias). The classifier pools the first token
// or the mean of the real ones (classifier_pooling), then head.dense -> activation -> head.norm
// -> classifier.
#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "config.hpp"
#include "architectures/architecture.hpp"
#include "layers/self_attention.hpp"
#include "layers/table_embeddings.hpp"
#include "host/errors.hpp"

namespace models::transformer {

namespace {

// Self-attention with rotary positions (the halves of each head's dimensions rotated as
// pairs, GPT-NeoX style) and, on local layers, a window of `half_window` tokens either side.
class RotaryAttention final : public Attention {
 public:
  RotaryAttention(const ModelConfig& c, Linear qkv, double theta, int half_window, int max_tokens)
      : qkv_(qkv), heads_(c.num_heads), dh_(c.hidden_size / c.num_heads), half_window_(half_window) {
    scale_ = 1.0f / std::sqrt(static_cast<float>(dh_));
    const int half = dh_ / 2;
    cos_.resize(static_cast<std::size_t>(max_tokens) * half);
    sin_.resize(cos_.size());
    for (int p = 0; p < max_tokens; ++p) {
      for (int i = 0; i < half; ++i) {
        const double angle = p * std::pow(theta, -2.0 * i / dh_);
        cos_[static_cast<std::size_t>(p) * half + i] = static_cast<float>(std::cos(angle));
        sin_[static_cast<std::size_t>(p) * half + i] = static_cast<float>(std::sin(angle));
      }
    }
  }

  void forward(const float* x, float* ctx, const Pass& pass) const override {
    run_attention_heads(qkv_, heads_, x, ctx, pass, [&](const HeadTask& t) {
      // Rotated copies of the head's queries and keys, after the n x n scores in the scratch.
      float* q = t.extra;
      float* k = t.extra + static_cast<long>(t.n) * dh_;
      rotate(t.q, t.ld, t.n, q);
      rotate(t.k, t.ld, t.n, k);
      ops::sgemm(false, true, t.n, t.n, dh_, 1.0f, q, dh_, k, dh_, 0.0f, t.scores, t.n);
      if (half_window_ >= 0) {
        for (int i = 0; i < t.n; ++i) {
          float* row = t.scores + static_cast<long>(i) * t.n;
          for (int j = 0; j < t.n; ++j) {
            if (j < i - half_window_ || j > i + half_window_) row[j] = -1e30f;
          }
        }
      }
      finish_head(t, scale_);
    });
  }

  int scratch_floats(int max_tokens) const override { return max_tokens * max_tokens + 2 * max_tokens * dh_; }

 private:
  void rotate(const float* src, int ld, int n, float* dst) const {
    const int half = dh_ / 2;
    for (int p = 0; p < n; ++p) {
      const float* s = src + static_cast<long>(p) * ld;
      float* d = dst + static_cast<long>(p) * dh_;
      const float* cs = cos_.data() + static_cast<long>(p) * half;
      const float* sn = sin_.data() + static_cast<long>(p) * half;
      for (int i = 0; i < half; ++i) {
        d[i] = s[i] * cs[i] - s[i + half] * sn[i];
        d[i + half] = s[i + half] * cs[i] + s[i] * sn[i];
      }
    }
  }

  Linear qkv_;
  int heads_, dh_, half_window_;
  float scale_;
  std::vector<float> cos_, sin_;  // [max_tokens x dh / 2]
};

// x += Wo attention(norm(x)); x += Wo' (act(input) * gate) of Wi norm(x).
class PreLnGatedLayer final : public Layer {
 public:
  struct Weights {
    std::unique_ptr<Attention> attention;
    bool attn_norm = true;  // false on the first layer
    Norm attn_norm_weights, mlp_norm;
    Linear attn_out, wi, wo;
  };
  PreLnGatedLayer(const ModelConfig& c, Weights w)
      : w_(std::move(w)), hidden_(c.hidden_size), inter_(c.intermediate_size / 2), eps_(c.layer_norm_eps),
        act_(c.hidden_act) {}

  void forward(const Pass& pass) const override {
    Workspace& ws = *pass.ws;
    const int n = pass.rows();
    const int h = hidden_;
    const auto cells = static_cast<long>(n) * h;
    float* x = ws.hidden.data();
    const float* attn_in = x;
    if (w_.attn_norm) {
      std::copy_n(x, cells, ws.attn.data());
      ops::bias_residual_layernorm(ws.attn.data(), nullptr, nullptr, w_.attn_norm_weights.gamma,
                                   w_.attn_norm_weights.beta, n, h, eps_);
      attn_in = ws.attn.data();
    }
    w_.attention->forward(attn_in, ws.ctx.data(), pass);
    dense(w_.attn_out, ws.ctx.data(), n, ws.attn.data(), pass.team());
    add_bias_residual(x, ws.attn.data(), w_.attn_out.b, n, h);

    std::copy_n(x, cells, ws.attn.data());
    ops::bias_residual_layernorm(ws.attn.data(), nullptr, nullptr, w_.mlp_norm.gamma, w_.mlp_norm.beta, n, h, eps_);
    float* u = ws.inter.data();
    dense(w_.wi, ws.attn.data(), n, u, pass.team());
    ops::bias_activation(u, w_.wi.b, n, 2 * inter_, ops::Activation::kIdentity);
    // act(input) * gate, packed in place to [n x inter]: row r's results land at or before
    // where its own inputs were read, never on a row still to be read.
    for (long r = 0; r < n; ++r) {
      float* in = u + r * 2 * inter_;
      ops::bias_activation(in, nullptr, 1, inter_, act_);
      float* out = u + r * inter_;
      for (int j = 0; j < inter_; ++j) out[j] = in[j] * in[inter_ + j];
    }
    dense(w_.wo, u, n, ws.attn.data(), pass.team());
    add_bias_residual(x, ws.attn.data(), w_.wo.b, n, h);
  }

  int scratch_floats(int max_tokens) const override { return w_.attention->scratch_floats(max_tokens); }

 private:
  static void add_bias_residual(float* x, const float* y, const float* bias, int rows, int cols) {
    for (long r = 0; r < rows; ++r) {
      float* xr = x + r * cols;
      const float* yr = y + r * cols;
      if (bias != nullptr) {
        for (int c = 0; c < cols; ++c) xr[c] += yr[c] + bias[c];
      } else {
        for (int c = 0; c < cols; ++c) xr[c] += yr[c];
      }
    }
  }

  Weights w_;
  int hidden_, inter_;
  float eps_;
  ops::Activation act_;
};

// The norm after the last layer, so that the hidden states are the model's last_hidden_state.
class FinalNorm final : public Layer {
 public:
  FinalNorm(Norm norm, int hidden, float eps) : norm_(norm), hidden_(hidden), eps_(eps) {}
  void forward(const Pass& pass) const override {
    ops::bias_residual_layernorm(pass.ws->hidden.data(), nullptr, nullptr, norm_.gamma, norm_.beta, pass.rows(),
                                 hidden_, eps_);
  }
  int scratch_floats(int) const override { return 0; }

 private:
  Norm norm_;
  int hidden_;
  float eps_;
};

EncoderParts build_modernbert(Weights& w, const ModelConfig& c, int max_tokens) {
  const int h = c.hidden_size;
  EncoderParts parts;
  TableEmbeddings::Tables t;
  t.word = w.tensor("embeddings.tok_embeddings.weight", {c.vocab_size, h});
  t.norm = w.norm_optional_bias("embeddings.norm", h);
  parts.word_embeddings = t.word;
  parts.embedding_width = h;
  parts.embeddings = std::make_unique<TableEmbeddings>(c, t, h, TableEmbeddings::Positions::kFromZero);
  for (int i = 0; i < c.num_layers; ++i) {
    const std::string p = "layers." + std::to_string(i) + ".";
    const bool global = i % c.global_attn_every_n_layers == 0;
    PreLnGatedLayer::Weights lw;
    lw.attention = std::make_unique<RotaryAttention>(c, w.layer_linear_optional_bias(p + "attn.Wqkv", 3 * h, h),
                                                     global ? c.global_rope_theta : c.local_rope_theta,
                                                     global ? -1 : c.local_attention / 2, max_tokens);
    lw.attn_norm = i > 0;
    if (lw.attn_norm) lw.attn_norm_weights = w.norm_optional_bias(p + "attn_norm", h);
    lw.attn_out = w.layer_linear_optional_bias(p + "attn.Wo", h, h);
    lw.mlp_norm = w.norm_optional_bias(p + "mlp_norm", h);
    lw.wi = w.layer_linear_optional_bias(p + "mlp.Wi", c.intermediate_size, h);
    lw.wo = w.layer_linear_optional_bias(p + "mlp.Wo", h, c.intermediate_size / 2);
    parts.layers.push_back(std::make_unique<PreLnGatedLayer>(c, std::move(lw)));
  }
  parts.layers.push_back(std::make_unique<FinalNorm>(w.norm_optional_bias("final_norm", h), h, c.layer_norm_eps));
  return parts;
}

}  // namespace

const Architecture& modernbert_architecture() {
  static const Architecture a = [] {
    Architecture a;
    a.name = "modernbert";
    a.model_types = {"modernbert"};
    a.layer_norm_eps = 1e-5f;
    a.pad_token_id = 50283;
    a.token_types = false;
    a.config_aliases = {{"hidden_act", "hidden_activation"}, {"layer_norm_eps", "norm_eps"}};
    a.read_config = [](const nlohmann::json& j, ModelConfig& c, const std::string& label) {
      c.type_vocab_size = 0;
      // The gated unit's input and gate side by side: the width its buffers need.
      c.intermediate_size *= 2;
      auto number = [&](const char* key, double fallback) {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) return fallback;
        if (!it->is_number() || it->get<double>() <= 0) {
          throw host::ValueError("model config '" + label + "': '" + key + "' is not a positive number");
        }
        return it->get<double>();
      };
      c.global_rope_theta = number("global_rope_theta", 160000.0);
      c.local_rope_theta = number("local_rope_theta", c.global_rope_theta);
      c.global_attn_every_n_layers = config_int(j, "global_attn_every_n_layers", 1, label);
      c.local_attention = config_int(j, "local_attention", 128, label);
      if (c.global_attn_every_n_layers <= 0 || c.local_attention < 0 || (c.hidden_size / c.num_heads) % 2 != 0) {
        throw host::ValueError("model config '" + label +
                               "': global_attn_every_n_layers must be positive, local_attention not negative and "
                               "the head size even");
      }
      const std::string pooling = j.value("classifier_pooling", std::string("cls"));
      if (pooling != "cls" && pooling != "mean") {
        throw host::ValueError("model config '" + label + "': classifier_pooling '" + pooling +
                               "' is not supported (cls or mean)");
      }
      c.mean_pooling = pooling == "mean";
      c.pooler_act = ops::activation_from_name(j.value("classifier_activation", std::string("gelu")));
    };
    a.max_positions = [](const ModelConfig& c) { return c.max_position_embeddings; };
    a.build = build_modernbert;
    a.classifier_name = "classifier";
    a.classification_head = [](Weights& w, const ModelConfig& c, int labels) {
      const int h = c.hidden_size;
      ClassificationHead head;
      head.pool = w.linear_optional_bias("head.dense", h, h, /*view=*/true);
      head.act = c.pooler_act;
      head.norm = w.norm_optional_bias("head.norm", h);
      head.norm_eps = c.layer_norm_eps;
      head.mean_pooling = c.mean_pooling;
      head.classifier = w.linear("classifier", labels, h, true, /*view=*/true);
      return head;
    };
    return a;
  }();
  return a;
}

}  // namespace models::transformer
