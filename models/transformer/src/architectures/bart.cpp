// BART (model_type "bart"), the encoder-decoder behind bart-large-mnli. Both stacks are
// post-LN; their token embeddings are one table (stored once as model.shared, or under the
// encoder's or the decoder's embed_tokens), times sqrt(d_model) when scale_embedding; each has
// its own learned positions, offset by 2 rows, and its own layernorm_embedding. The decoder
// reads the input shifted right behind decoder_start_token_id, attends causally to itself and
// to the encoder's states; the classifier (dense, tanh, out_proj) reads the decoder's state at
// the last end-of-sequence token.
//
// As the engine's pieces run in order over one workspace: the embeddings write the encoder's
// input rows and keep the pass's ids in ws.ids; the encoder layers; a DecoderStart piece that
// moves the encoder's states to ws.head and writes the decoder's input rows; the decoder
// layers, whose cross-attention reads ws.head.
#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "config.hpp"
#include "architectures/architecture.hpp"
#include "layers/heads.hpp"
#include "layers/post_ln_layer.hpp"
#include "layers/self_attention.hpp"
#include "host/errors.hpp"

namespace models::transformer {

namespace {

constexpr int kPositionOffset = 2;
constexpr float kMasked = -1e30f;

struct BartTables {
  const float* word = nullptr;
  const float* position = nullptr;  // [max_position_embeddings + 2 x hidden]
  Norm norm;
};

void embed(const BartTables& t, const int* ids, const Pass& pass, int h, float scale, float eps, float* out) {
  for (int b = 0; b < pass.count; ++b) {
    for (int i = 0; i < pass.length; ++i) {
      const long r = static_cast<long>(b) * pass.length + i;
      const float* w = t.word + static_cast<long>(ids[r]) * h;
      const float* p = t.position + static_cast<long>(i + kPositionOffset) * h;
      float* row = out + r * h;
      for (int j = 0; j < h; ++j) row[j] = w[j] * scale + p[j];
    }
  }
  ops::bias_residual_layernorm(out, nullptr, nullptr, t.norm.gamma, t.norm.beta, pass.rows(), h, eps);
}

class BartEmbeddings final : public Embeddings {
 public:
  BartEmbeddings(const ModelConfig& c, BartTables t, float scale)
      : t_(t), h_(c.hidden_size), vocab_(c.vocab_size), scale_(scale), eps_(c.layer_norm_eps) {}

  void forward(std::span<const int> ids, std::span<const int>, const Pass& pass) const override {
    Workspace& ws = *pass.ws;
    // The decoder's input is made from the same ids, after the encoder layers.
    if (ids.data() != ws.ids.data()) std::copy(ids.begin(), ids.end(), ws.ids.begin());
    embed(t_, ws.ids.data(), pass, h_, scale_, eps_, ws.hidden.data());
  }

  void check(std::span<const int> ids, std::span<const int>) const override {
    for (int id : ids) {
      if (id < 0 || id >= vocab_) {
        throw host::IndexError("token id " + std::to_string(id) + " is outside the vocabulary of " +
                               std::to_string(vocab_));
      }
    }
  }

 private:
  BartTables t_;
  int h_, vocab_;
  float scale_, eps_;
};

// Moves the encoder's states to ws.head and embeds the decoder's input: the ids shifted right
// behind the start token (ws.ids, as the embeddings kept them).
class DecoderStart final : public Layer {
 public:
  DecoderStart(const ModelConfig& c, BartTables t, float scale, int start_token)
      : t_(t), h_(c.hidden_size), scale_(scale), eps_(c.layer_norm_eps), start_(start_token) {}

  void forward(const Pass& pass) const override {
    Workspace& ws = *pass.ws;
    std::copy_n(ws.hidden.data(), static_cast<long>(pass.rows()) * h_, ws.head.data());
    // The shifted ids of each sequence go to its rows of ws.type_ids (unused by BART).
    int* shifted = ws.type_ids.data();
    for (int b = 0; b < pass.count; ++b) {
      const int* ids = ws.ids.data() + static_cast<long>(b) * pass.length;
      int* out = shifted + static_cast<long>(b) * pass.length;
      for (int i = pass.length - 1; i > 0; --i) out[i] = ids[i - 1];
      out[0] = start_;
    }
    embed(t_, shifted, pass, h_, scale_, eps_, ws.hidden.data());
  }
  int scratch_floats(int) const override { return 0; }

 private:
  BartTables t_;
  int h_;
  float scale_, eps_;
  int start_;
};

// Self-attention of the decoder: row i sees rows 0..i.
class CausalSelfAttention final : public Attention {
 public:
  CausalSelfAttention(const ModelConfig& c, Linear qkv)
      : qkv_(qkv), heads_(c.num_heads), scale_(1.0f / std::sqrt(static_cast<float>(c.hidden_size / c.num_heads))) {}
  void forward(const float* x, float* ctx, const Pass& pass) const override {
    run_attention_heads(qkv_, heads_, x, ctx, pass, [&](const HeadTask& t) {
      head_scores(t);
      for (int i = 0; i < t.n; ++i) {
        std::fill(t.scores + static_cast<long>(i) * t.n + i + 1, t.scores + static_cast<long>(i + 1) * t.n, kMasked);
      }
      finish_head(t, scale_);
    });
  }
  int scratch_floats(int max_tokens) const override { return max_tokens * max_tokens; }

 private:
  Linear qkv_;
  int heads_;
  float scale_;
};

// x = LN(x + out(self_attn(x))); x = LN(x + out(cross_attn(x, encoder))); x = LN(x + ffn(x)):
// an encoder layer's post-LN block with a cross-attention between its halves.
class BartDecoderLayer final : public Layer {
 public:
  struct Weights {
    PostLnLayer::Weights block;  // causal self-attention and feed-forward
    Linear cross_q, cross_kv, cross_out;
    Norm cross_norm;
  };
  BartDecoderLayer(const ModelConfig& c, Weights w, int heads)
      : w_(std::move(w)), h_(c.hidden_size), heads_(heads), eps_(c.layer_norm_eps), act_(c.hidden_act) {}

  void forward(const Pass& pass) const override {
    Workspace& ws = *pass.ws;
    float* x = ws.hidden.data();
    const PostLnLayer::Weights& block = w_.block;
    block.attention->forward(x, ws.ctx.data(), pass);
    post_ln_attention_output(block.attn_out, block.attn_norm, x, pass, eps_);
    std::copy_n(ws.attn.data(), static_cast<long>(pass.rows()) * h_, x);
    cross_attention(x, ws.ctx.data(), pass);
    post_ln_attention_output(w_.cross_out, w_.cross_norm, x, pass, eps_);
    post_ln_feed_forward(block.inter, block.out, block.out_norm, act_, x, pass, eps_);
  }

  int scratch_floats(int max_tokens) const override { return max_tokens * max_tokens; }

 private:
  // Queries from the decoder's rows x, keys and values from the encoder's (ws.head); a
  // sequence's real rows on both sides.
  void cross_attention(const float* x, float* ctx, const Pass& pass) const {
    Workspace& ws = *pass.ws;
    const int h = h_;
    const int n = pass.rows();
    const int ld = 3 * h;
    float* qkv = ws.qkv.data();
    dense(w_.cross_q, x, n, qkv, ld, pass.team());
    dense(w_.cross_kv, ws.head.data(), n, qkv + h, ld, pass.team());
    for (long r = 0; r < n; ++r) {
      float* row = qkv + r * ld;
      for (int j = 0; j < h; ++j) row[j] += w_.cross_q.b[j];
      for (int j = 0; j < 2 * h; ++j) row[h + j] += w_.cross_kv.b[j];
    }
    const float scale = 1.0f / std::sqrt(static_cast<float>(h / heads_));
    for_each_head(h, heads_, ctx, pass, [&](const HeadTask& t) {
      head_scores(t);
      finish_head(t, scale);
    });
  }

  Weights w_;
  int h_, heads_;
  float eps_;
  ops::Activation act_;
};

const float* shared_embeddings(Weights& w, const ModelConfig& c) {
  for (const char* name : {"shared.weight", "encoder.embed_tokens.weight", "decoder.embed_tokens.weight"}) {
    if (w.contains(name)) return w.tensor(name, {c.vocab_size, c.hidden_size});
  }
  throw host::ValueError("model weights '" + w.label() +
                         "' have no token embeddings (model.shared, model.encoder.embed_tokens or "
                         "model.decoder.embed_tokens)");
}

EncoderParts build_bart(Weights& w, const ModelConfig& c, int) {
  const int h = c.hidden_size;
  const float scale = c.scale_embedding ? std::sqrt(static_cast<float>(h)) : 1.0f;
  EncoderParts parts;
  const float* word = shared_embeddings(w, c);
  auto tables = [&](const std::string& stack) {
    BartTables t;
    t.word = word;
    t.position = w.tensor(stack + ".embed_positions.weight", {c.max_position_embeddings + kPositionOffset, h});
    t.norm = w.norm(stack + ".layernorm_embedding", h);
    return t;
  };
  // An attention's projections are read as views and fused.
  auto view = [&](const std::string& name) { return w.linear(name, h, h, true, /*view=*/true); };
  auto fused_qkv = [&](const std::string& attention) {
    return fuse_linears(w, {view(attention + ".q_proj"), view(attention + ".k_proj"), view(attention + ".v_proj")});
  };
  parts.word_embeddings = word;
  parts.embedding_width = h;
  parts.embeddings = std::make_unique<BartEmbeddings>(c, tables("encoder"), scale);
  // Both stacks' layers: self-attention, its output and norm, the feed-forward unit of width ffn.
  auto block = [&](const std::string& p, std::unique_ptr<Attention> attention, int ffn) {
    PostLnLayer::Weights b;
    b.attention = std::move(attention);
    b.attn_out = w.layer_linear(p + "self_attn.out_proj", h, h);
    b.attn_norm = w.norm(p + "self_attn_layer_norm", h);
    b.inter = w.layer_linear(p + "fc1", ffn, h);
    b.out = w.layer_linear(p + "fc2", h, ffn);
    b.out_norm = w.norm(p + "final_layer_norm", h);
    return b;
  };
  for (int i = 0; i < c.num_layers; ++i) {
    const std::string p = "encoder.layers." + std::to_string(i) + ".";
    auto attention = std::make_unique<SelfAttention>(c, fused_qkv(p + "self_attn"));
    parts.layers.push_back(std::make_unique<PostLnLayer>(c, block(p, std::move(attention), c.encoder_ffn_dim)));
  }
  parts.layers.push_back(std::make_unique<DecoderStart>(c, tables("decoder"), scale, c.decoder_start_token_id));
  ModelConfig decoder_config = c;
  decoder_config.num_heads = c.decoder_attention_heads;
  for (int i = 0; i < c.decoder_layers; ++i) {
    const std::string p = "decoder.layers." + std::to_string(i) + ".";
    BartDecoderLayer::Weights lw;
    auto attention = std::make_unique<CausalSelfAttention>(decoder_config, fused_qkv(p + "self_attn"));
    lw.block = block(p, std::move(attention), c.decoder_ffn_dim);
    lw.cross_q = w.layer_linear(p + "encoder_attn.q_proj", h, h);
    lw.cross_kv = fuse_linears(w, {view(p + "encoder_attn.k_proj"), view(p + "encoder_attn.v_proj")});
    lw.cross_out = w.layer_linear(p + "encoder_attn.out_proj", h, h);
    lw.cross_norm = w.norm(p + "encoder_attn_layer_norm", h);
    parts.layers.push_back(std::make_unique<BartDecoderLayer>(c, std::move(lw), c.decoder_attention_heads));
  }
  return parts;
}

}  // namespace

const Architecture& bart_architecture() {
  static const Architecture a = [] {
    Architecture a;
    a.name = "bart";
    a.model_types = {"bart"};
    a.layer_norm_eps = 1e-5f;
    a.pad_token_id = 1;
    a.token_types = false;
    a.config_aliases = {{"hidden_size", "d_model"},
                        {"num_hidden_layers", "encoder_layers"},
                        {"num_attention_heads", "encoder_attention_heads"},
                        {"intermediate_size", "encoder_ffn_dim"},
                        {"hidden_act", "activation_function"}};
    a.read_config = [](const nlohmann::json& j, ModelConfig& c, const std::string& label) {
      c.type_vocab_size = 0;
      if (j.value("normalize_before", false) || j.value("add_final_layer_norm", false)) {
        throw host::ValueError("model config '" + label +
                               "': pre-LN BART variants (normalize_before, add_final_layer_norm) are not supported");
      }
      c.encoder_ffn_dim = config_int(j, "encoder_ffn_dim", c.intermediate_size, label);
      c.decoder_layers = config_int(j, "decoder_layers", c.num_layers, label);
      c.decoder_attention_heads = config_int(j, "decoder_attention_heads", c.num_heads, label);
      c.decoder_ffn_dim = config_int(j, "decoder_ffn_dim", c.encoder_ffn_dim, label);
      c.decoder_start_token_id = config_int(j, "decoder_start_token_id", 2, label);
      c.eos_token_id = config_int(j, "eos_token_id", 2, label);
      c.scale_embedding = j.value("scale_embedding", false);
      if (c.encoder_ffn_dim <= 0 || c.decoder_layers <= 0 || c.decoder_attention_heads <= 0 ||
          c.decoder_ffn_dim <= 0 || c.hidden_size % c.decoder_attention_heads != 0 || c.decoder_start_token_id < 0 ||
          c.decoder_start_token_id >= c.vocab_size) {
        throw host::ValueError("model config '" + label +
                               "' has inconsistent decoder sizes (decoder_layers, decoder_attention_heads, "
                               "decoder_ffn_dim, decoder_start_token_id)");
      }
      // The workspace's feed-forward buffer serves both stacks.
      c.intermediate_size = std::max(c.encoder_ffn_dim, c.decoder_ffn_dim);
    };
    a.max_positions = [](const ModelConfig& c) { return c.max_position_embeddings; };
    a.build = build_bart;
    a.classifier_name = "classification_head.out_proj";
    a.classification_head = [](Weights& w, const ModelConfig& c, int labels) {
      ClassificationHead head =
          load_out_proj_head(w, "classification_head", ops::Activation::kTanh, c.hidden_size, labels);
      head.pool_token = c.eos_token_id;
      return head;
    };
    return a;
  }();
  return a;
}

}  // namespace models::transformer
