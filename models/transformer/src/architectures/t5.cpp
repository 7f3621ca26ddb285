// T5 (model_type "t5"): v1.0 (t5-small ...: ReLU feed-forward, output layer tied to the
// embeddings) and v1.1 / Flan-T5 (gated-GELU feed-forward, untied output layer). Pre-norm
// blocks with T5's scale-only norm (x / rms(x) * w, no mean, no bias), no biases anywhere, no
// 1/sqrt(d) in the attention; positions only as a learned bias per (bucket of j - i, head),
// read from the first block of each stack and added to every block's scores: buckets
// bidirectional in the encoder, causal in the decoder. Heads are d_kv wide, so their total
// width (num_heads x d_kv) may differ from d_model (flan-t5-small: 6 x 64 against 512).
//
// As the engine's pieces run in order over one workspace: the embeddings, the encoder blocks,
// the encoder's final norm, then (when the checkpoint has a decoder) one piece running the
// whole decoder on rows of its own: ws.decoder_ids shared by every sequence of the pass (its
// start token alone by default: the one step MiniCheck reads), each sequence's steps on rows
// starting at a whole row tile, cross-attending to each sequence's real encoder rows. The decoder's states go to ws.decoder_hidden
// and its last step's state to each sequence's first row of ws.hidden, which a classification
// head reads. Encoder-only checkpoints (T5EncoderModel, T5ForTokenClassification) end at the
// encoder's norm, and their classifier reads the first token's state.
#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "config.hpp"
#include "architectures/architecture.hpp"
#include "layers/self_attention.hpp"
#include "host/errors.hpp"

namespace models::transformer {

namespace {

constexpr float kMasked = -1e30f;

// The bucket of a relative position j - i, as transformers' T5Attention computes it in float32
// (the log ratio truncated toward zero), so that the boundaries fall where the checkpoints
// learned them.
int bucket(int relative, bool bidirectional, int buckets, int max_distance) {
  int out = 0;
  if (bidirectional) {
    buckets /= 2;
    if (relative > 0) out += buckets;
    relative = std::abs(relative);
  } else {
    relative = -std::min(relative, 0);
  }
  const int exact = buckets / 2;
  if (relative < exact) return out + relative;
  const float ratio = static_cast<float>(relative) / static_cast<float>(exact);
  const auto scale = static_cast<float>(std::log(static_cast<double>(max_distance) / exact));
  const float v = std::log(ratio) / scale * static_cast<float>(buckets - exact);
  const int large = exact + static_cast<int>(v);
  return out + std::min(large, buckets - 1);
}

// y[r] = x[r] / sqrt(mean(x[r]^2) + eps) * w, for `rows` rows of width h.
void rms_norm(const float* x, const float* w, int rows, int h, float eps, float* y) {
  for (long r = 0; r < rows; ++r) {
    const float* in = x + r * h;
    float* out = y + r * h;
    double sum = 0.0;
    for (int j = 0; j < h; ++j) sum += static_cast<double>(in[j]) * in[j];
    const float inv = 1.0f / std::sqrt(static_cast<float>(sum / h) + eps);
    for (int j = 0; j < h; ++j) out[j] = w[j] * (in[j] * inv);
  }
}

void add_rows(float* x, const float* y, long n) {
  for (long i = 0; i < n; ++i) x[i] += y[i];
}

// Relative-position biases of one stack by distance: bias[head][delta + span - 1] for
// delta = j - i in (-span, span).
struct PositionBias {
  std::vector<float> table;
  int span = 0;
  int heads = 0;
  const float* head(int hd) const { return table.data() + static_cast<long>(hd) * (2 * span - 1); }
};

PositionBias position_bias(const float* weights, const ModelConfig& c, bool bidirectional, int span) {
  PositionBias p;
  p.span = span;
  p.heads = c.num_heads;
  p.table.resize(static_cast<std::size_t>(c.num_heads) * (2 * span - 1));
  for (int hd = 0; hd < c.num_heads; ++hd) {
    for (int d = -(span - 1); d < span; ++d) {
      const int b = bucket(d, bidirectional, c.relative_buckets, c.relative_max_distance);
      p.table[static_cast<std::size_t>(hd) * (2 * span - 1) + (d + span - 1)] = weights[b * c.num_heads + hd];
    }
  }
  return p;
}

// The rows of one side of an attention: sequence b's rows start at b * length, it has
// lengths[b] of them, each `ld` floats apart.
struct Side {
  const float* data = nullptr;
  int ld = 0;
  int length = 0;
  const int* lengths = nullptr;
};

// ctx = softmax(q k^T + bias) v for every (sequence, head), T5's unscaled attention; `bias`
// null for none (cross-attention), `causal` to mask j > i. Padding rows of ctx are zeroed.
void attend(const Side& q, const Side& k, const Side& v, int count, int heads, int dk, const PositionBias* bias,
            bool causal, float* ctx, int ctx_length, int ctx_rows, Workspace& ws, ops::ThreadTeam* team) {
  const int width = heads * dk;
  auto one = [&](int index, int thread) {
    const int b = index / heads;
    const int hd = index % heads;
    const int nq = q.lengths[b];
    const int nk = k.lengths[b];
    const float* qb = q.data + static_cast<long>(b) * q.length * q.ld + hd * dk;
    const float* kb = k.data + static_cast<long>(b) * k.length * k.ld + hd * dk;
    const float* vb = v.data + static_cast<long>(b) * v.length * v.ld + hd * dk;
    float* cb = ctx + static_cast<long>(b) * ctx_length * width + hd * dk;
    float* scores = ws.attention_scratch[static_cast<std::size_t>(thread)].data();
    ops::sgemm(false, true, nq, nk, dk, 1.0f, qb, q.ld, kb, k.ld, 0.0f, scores, nk);
    if (bias != nullptr) {
      const float* hb = bias->head(hd) + (bias->span - 1);
      for (int i = 0; i < nq; ++i) {
        float* row = scores + static_cast<long>(i) * nk;
        for (int j = 0; j < nk; ++j) row[j] += hb[j - i];
      }
    }
    if (causal) {
      for (int i = 0; i < nq; ++i) {
        std::fill(scores + static_cast<long>(i) * nk + std::min(i + 1, nk), scores + static_cast<long>(i + 1) * nk,
                  kMasked);
      }
    }
    ops::softmax_rows(scores, nq, nk, nk, 1.0f);
    ops::sgemm(false, false, nq, dk, nk, 1.0f, scores, nk, vb, v.ld, 0.0f, cb, width);
  };
  if (team == nullptr) {
    for (int t = 0; t < count * heads; ++t) one(t, 0);
  } else {
    team->run(count * heads, one);
  }
  for (int b = 0; b < count; ++b) {
    const long pad = ctx_length - q.lengths[b];
    if (pad > 0) {
      float* start = ctx + (static_cast<long>(b) * ctx_length + q.lengths[b]) * width;
      std::fill(start, start + pad * width, 0.0f);
    }
  }
  const long used = static_cast<long>(count) * ctx_length;
  std::fill(ctx + used * width, ctx + static_cast<long>(ctx_rows) * width, 0.0f);
}

struct FeedForward {
  const float* norm = nullptr;
  Linear wi;  // [F x h], or wi_0 and wi_1 side by side [2F x h] when gated
  Linear wo;  // [h x F]
  bool gated = false;
  int width = 0;  // F
  ops::Activation act = ops::Activation::kRelu;

  // x += wo(act(wi(norm(x)))) over `rows` rows; `normed` holds rows x h, `inter` rows x 2F.
  void forward(float* x, int rows, int h, float eps, float* normed, float* inter, ops::ThreadTeam* team) const {
    rms_norm(x, norm, rows, h, eps, normed);
    dense(wi, normed, rows, inter, team);
    if (!gated) {
      ops::bias_activation(inter, nullptr, rows, width, act);
    } else {
      // Row r of [act(a) | b] becomes act(a) * b at row r of a [rows x F] matrix; rows move
      // only towards the start, never over a row still to be read.
      for (long r = 0; r < rows; ++r) {
        float* in = inter + r * 2 * width;
        float* out = inter + r * width;
        ops::bias_activation(in, nullptr, 1, width, act);
        for (int j = 0; j < width; ++j) out[j] = in[j] * in[width + j];
      }
    }
    dense(wo, inter, rows, normed, team);
    add_rows(x, normed, static_cast<long>(rows) * h);
  }
};

struct SelfAttentionWeights {
  const float* norm = nullptr;
  Linear qkv;  // [3I x h] fused
  Linear o;    // [h x I]
};

class T5Embeddings final : public Embeddings {
 public:
  T5Embeddings(const ModelConfig& c, const float* word) : word_(word), h_(c.hidden_size), vocab_(c.vocab_size) {}

  void forward(std::span<const int> ids, std::span<const int>, const Pass& pass) const override {
    float* out = pass.ws->hidden.data();
    const long rows = static_cast<long>(pass.count) * pass.length;
    for (long r = 0; r < rows; ++r) std::copy_n(word_ + static_cast<long>(ids[static_cast<std::size_t>(r)]) * h_, h_, out + r * h_);
    std::fill(out + rows * h_, out + static_cast<long>(pass.rows()) * h_, 0.0f);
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
  const float* word_;
  int h_, vocab_;
};

class T5EncoderLayer final : public Layer {
 public:
  T5EncoderLayer(const ModelConfig& c, SelfAttentionWeights attn, FeedForward ffn,
                 std::shared_ptr<const PositionBias> bias)
      : attn_(attn), ffn_(ffn), bias_(std::move(bias)), h_(c.hidden_size), heads_(c.num_heads),
        dk_(c.attention_width / c.num_heads), eps_(c.layer_norm_eps) {}

  void forward(const Pass& pass) const override {
    Workspace& ws = *pass.ws;
    const int rows = pass.rows();
    const int width = heads_ * dk_;
    float* x = ws.hidden.data();
    rms_norm(x, attn_.norm, rows, h_, eps_, ws.attn.data());
    dense(attn_.qkv, ws.attn.data(), rows, ws.qkv.data(), pass.team());
    const int ld = 3 * width;
    const Side q{ws.qkv.data(), ld, pass.length, pass.lengths};
    const Side k{ws.qkv.data() + width, ld, pass.length, pass.lengths};
    const Side v{ws.qkv.data() + 2 * width, ld, pass.length, pass.lengths};
    attend(q, k, v, pass.count, heads_, dk_, bias_.get(), false, ws.ctx.data(), pass.length, rows, ws, pass.team());
    dense(attn_.o, ws.ctx.data(), rows, ws.attn.data(), pass.team());
    add_rows(x, ws.attn.data(), static_cast<long>(rows) * h_);
    ffn_.forward(x, rows, h_, eps_, ws.attn.data(), ws.inter.data(), pass.team());
  }
  int scratch_floats(int max_tokens) const override { return max_tokens * max_tokens; }

 private:
  SelfAttentionWeights attn_;
  FeedForward ffn_;
  std::shared_ptr<const PositionBias> bias_;
  int h_, heads_, dk_;
  float eps_;
};

// The encoder's final norm, in place; with a decoder, into ws.head instead (the states the
// decoder's cross-attention reads).
class T5EncoderEnd final : public Layer {
 public:
  T5EncoderEnd(const ModelConfig& c, const float* norm, bool to_head)
      : norm_(norm), h_(c.hidden_size), eps_(c.layer_norm_eps), to_head_(to_head) {}
  void forward(const Pass& pass) const override {
    Workspace& ws = *pass.ws;
    float* out = to_head_ ? ws.head.data() : ws.hidden.data();
    rms_norm(ws.hidden.data(), norm_, pass.rows(), h_, eps_, out);
  }
  int scratch_floats(int) const override { return 0; }

 private:
  const float* norm_;
  int h_;
  float eps_;
  bool to_head_;
};

struct DecoderBlock {
  SelfAttentionWeights self;
  const float* cross_norm = nullptr;
  Linear cross_q;   // [I x h]
  Linear cross_kv;  // [2I x h] fused
  Linear cross_o;   // [h x I]
  FeedForward ffn;
};

class T5Decoder final : public Layer {
 public:
  T5Decoder(const ModelConfig& c, const float* word, std::vector<DecoderBlock> blocks, PositionBias bias,
            const float* final_norm)
      : word_(word), blocks_(std::move(blocks)), bias_(std::move(bias)), final_norm_(final_norm),
        h_(c.hidden_size), heads_(c.num_heads), dk_(c.attention_width / c.num_heads), vocab_(c.vocab_size),
        start_(c.decoder_start_token_id), eps_(c.layer_norm_eps) {}

  void forward(const Pass& pass) const override {
    Workspace& ws = *pass.ws;
    const int start = start_;
    const std::span<const int> ids = ws.decoder_ids.empty() ? std::span<const int>(&start, 1)
                                                            : std::span<const int>(ws.decoder_ids);
    const int steps = static_cast<int>(ids.size());
    if (steps > bias_.span) {
      throw host::ValueError("decoder input of " + std::to_string(steps) + " tokens is longer than the model's " +
                             std::to_string(bias_.span));
    }
    // Each sequence's decoder rows start on a whole row tile, as its encoder rows do, so that
    // they round as in a pass of their own.
    const int tile = std::max(1, ops::row_tile());
    const int stride = (steps + tile - 1) / tile * tile;
    const int rows = pass.count * stride;
    if (static_cast<std::size_t>(rows) * h_ > ws.decoder_hidden.size()) {
      throw host::ValueError("decoder input of " + std::to_string(pass.count) + " x " + std::to_string(steps) +
                             " tokens exceeds the workspace");
    }
    for (int id : ids) {
      if (id < 0 || id >= vocab_) {
        throw host::IndexError("decoder token id " + std::to_string(id) + " is outside the vocabulary of " +
                               std::to_string(vocab_));
      }
    }
    ws.decoder_lengths.assign(static_cast<std::size_t>(pass.count), steps);
    float* x = ws.decoder_hidden.data();
    std::fill(x, x + static_cast<long>(rows) * h_, 0.0f);
    for (int b = 0; b < pass.count; ++b) {
      for (int i = 0; i < steps; ++i) {
        std::copy_n(word_ + static_cast<long>(ids[static_cast<std::size_t>(i)]) * h_, h_,
                    x + (static_cast<long>(b) * stride + i) * h_);
      }
    }
    const int width = heads_ * dk_;
    const int* dl = ws.decoder_lengths.data();
    for (const DecoderBlock& blk : blocks_) {
      // Causal self-attention with the decoder's position bias.
      rms_norm(x, blk.self.norm, rows, h_, eps_, ws.attn.data());
      dense(blk.self.qkv, ws.attn.data(), rows, ws.qkv.data(), pass.team());
      const int ld = 3 * width;
      attend({ws.qkv.data(), ld, stride, dl}, {ws.qkv.data() + width, ld, stride, dl},
             {ws.qkv.data() + 2 * width, ld, stride, dl}, pass.count, heads_, dk_, &bias_, true, ws.ctx.data(), stride,
             rows, ws, pass.team());
      dense(blk.self.o, ws.ctx.data(), rows, ws.attn.data(), pass.team());
      add_rows(x, ws.attn.data(), static_cast<long>(rows) * h_);
      // Cross-attention: queries from the decoder's rows, keys and values from every encoder
      // row of the pass (ws.head), each sequence reading its own real rows.
      rms_norm(x, blk.cross_norm, rows, h_, eps_, ws.attn.data());
      float* q = ws.inter.data();
      dense(blk.cross_q, ws.attn.data(), rows, q, pass.team());
      dense(blk.cross_kv, ws.head.data(), pass.rows(), ws.qkv.data(), pass.team());
      attend({q, width, stride, dl}, {ws.qkv.data(), 2 * width, pass.length, pass.lengths},
             {ws.qkv.data() + width, 2 * width, pass.length, pass.lengths}, pass.count, heads_, dk_, nullptr, false,
             ws.ctx.data(), stride, rows, ws, pass.team());
      dense(blk.cross_o, ws.ctx.data(), rows, ws.attn.data(), pass.team());
      add_rows(x, ws.attn.data(), static_cast<long>(rows) * h_);
      blk.ffn.forward(x, rows, h_, eps_, ws.attn.data(), ws.inter.data(), pass.team());
    }
    rms_norm(x, final_norm_, rows, h_, eps_, x);
    ws.decoder_steps = steps;
    // The states close ranks, [count x steps] (rows only move towards the start).
    for (int b = 0; b < pass.count; ++b) {
      for (int i = 0; i < steps; ++i) {
        const long from = static_cast<long>(b) * stride + i;
        const long to = static_cast<long>(b) * steps + i;
        if (from != to) std::copy_n(x + from * h_, h_, x + to * h_);
      }
      std::copy_n(x + (static_cast<long>(b) * steps + steps - 1) * h_, h_,
                  ws.hidden.data() + static_cast<long>(b) * pass.length * h_);
    }
  }
  int scratch_floats(int max_tokens) const override { return max_tokens * max_tokens; }

 private:
  const float* word_;
  std::vector<DecoderBlock> blocks_;
  PositionBias bias_;
  const float* final_norm_;
  int h_, heads_, dk_, vocab_, start_;
  float eps_;
};

// Where a checkpoint keeps the model: at the top (T5ForConditionalGeneration, T5EncoderModel)
// or under transformer. (T5ForTokenClassification, T5ForSequenceClassification).
std::string stack_prefix(const Weights& w) {
  for (const char* p : {"", "transformer."}) {
    if (w.contains(std::string(p) + "encoder.final_layer_norm.weight")) return p;
  }
  throw host::ValueError("model weights '" + w.label() + "' have no T5 encoder (encoder.final_layer_norm)");
}

const float* word_embeddings(Weights& w, const ModelConfig& c, const std::string& prefix) {
  for (const std::string& name : {prefix + "shared.weight", prefix + "encoder.embed_tokens.weight"}) {
    if (w.contains(name)) return w.tensor(name, {c.vocab_size, c.hidden_size});
  }
  throw host::ValueError("model weights '" + w.label() + "' have no token embeddings (shared or encoder.embed_tokens)");
}

EncoderParts build_t5(Weights& w, const ModelConfig& c, int max_tokens) {
  const int h = c.hidden_size;
  const int width = c.attention_width;
  const std::string top = stack_prefix(w);
  EncoderParts parts;
  const float* word = word_embeddings(w, c, top);
  parts.word_embeddings = word;
  parts.embedding_width = h;
  parts.embeddings = std::make_unique<T5Embeddings>(c, word);
  auto view = [&](const std::string& name, int out, int in) { return w.linear(name, out, in, false, /*view=*/true); };
  auto self_attention = [&](const std::string& p) {
    SelfAttentionWeights a;
    a.norm = w.tensor(p + "layer_norm.weight", {h});
    a.qkv = fuse_linears(w, {view(p + "SelfAttention.q", width, h), view(p + "SelfAttention.k", width, h),
                             view(p + "SelfAttention.v", width, h)});
    a.o = w.layer_linear(p + "SelfAttention.o", h, width, false);
    return a;
  };
  auto feed_forward = [&](const std::string& p) {
    FeedForward f;
    f.norm = w.tensor(p + "layer_norm.weight", {h});
    f.gated = c.gated_ffn;
    f.width = c.ffn_width;
    f.act = c.hidden_act;
    const std::string d = p + "DenseReluDense.";
    f.wi = c.gated_ffn ? fuse_linears(w, {view(d + "wi_0", c.ffn_width, h), view(d + "wi_1", c.ffn_width, h)})
                       : w.layer_linear(d + "wi", c.ffn_width, h, false);
    // fp32 even in int8 models: its inputs, the gated products, carry the outliers T5 is known
    // for (transformers keeps it in fp32 under fp16 too); quantized, flan-t5-base's logits
    // moved by up to 4.6 and greedy decodings changed, fp32 keeps them within about 2.3.
    f.wo = w.linear(d + "wo", h, c.ffn_width, false);
    return f;
  };
  const std::string enc = top + "encoder.";
  auto encoder_bias = std::make_shared<const PositionBias>(position_bias(
      w.tensor(enc + "block.0.layer.0.SelfAttention.relative_attention_bias.weight", {c.relative_buckets, c.num_heads}), c,
      true, max_tokens));
  for (int i = 0; i < c.num_layers; ++i) {
    const std::string p = enc + "block." + std::to_string(i) + ".layer.";
    parts.layers.push_back(
        std::make_unique<T5EncoderLayer>(c, self_attention(p + "0."), feed_forward(p + "1."), encoder_bias));
  }
  const std::string dec = top + "decoder.";
  const bool decoder = w.contains(dec + "final_layer_norm.weight");
  parts.layers.push_back(std::make_unique<T5EncoderEnd>(c, w.tensor(enc + "final_layer_norm.weight", {h}), decoder));
  if (!decoder) return parts;
  std::vector<DecoderBlock> blocks;
  for (int i = 0; i < c.decoder_layers; ++i) {
    const std::string p = dec + "block." + std::to_string(i) + ".layer.";
    DecoderBlock b;
    b.self = self_attention(p + "0.");
    b.cross_norm = w.tensor(p + "1.layer_norm.weight", {h});
    b.cross_q = w.layer_linear(p + "1.EncDecAttention.q", width, h, false);
    b.cross_kv = fuse_linears(w, {view(p + "1.EncDecAttention.k", width, h), view(p + "1.EncDecAttention.v", width, h)});
    b.cross_o = w.layer_linear(p + "1.EncDecAttention.o", h, width, false);
    b.ffn = feed_forward(p + "2.");
    blocks.push_back(std::move(b));
  }
  PositionBias bias = position_bias(
      w.tensor(dec + "block.0.layer.0.SelfAttention.relative_attention_bias.weight", {c.relative_buckets, c.num_heads}), c,
      false, max_tokens);
  parts.layers.push_back(std::make_unique<T5Decoder>(c, word, std::move(blocks), std::move(bias),
                                                     w.tensor(dec + "final_layer_norm.weight", {h})));
  parts.separate_decoder = true;
  return parts;
}

void read_t5_config(const nlohmann::json& j, ModelConfig& c, const std::string& label) {
  c.type_vocab_size = 0;
  const int d_kv = config_int(j, "d_kv", c.hidden_size / c.num_heads, label);
  c.ffn_width = c.intermediate_size;
  c.decoder_layers = config_int(j, "num_decoder_layers", c.num_layers, label);
  c.decoder_start_token_id = config_int(j, "decoder_start_token_id", 0, label);
  c.eos_token_id = config_int(j, "eos_token_id", 1, label);
  c.relative_buckets = config_int(j, "relative_attention_num_buckets", 32, label);
  c.relative_max_distance = config_int(j, "relative_attention_max_distance", 128, label);
  c.tie_word_embeddings = j.value("tie_word_embeddings", true);
  const std::string proj = j.value("feed_forward_proj", std::string("relu"));
  // transformers reads "gated-gelu" as gelu_new (the tanh form); "gated-X" otherwise as X.
  c.gated_ffn = proj.rfind("gated-", 0) == 0;
  const std::string act = c.gated_ffn ? proj.substr(6) : proj;
  c.hidden_act = ops::activation_from_name(act == "gelu" && c.gated_ffn ? "gelu_new" : act);
  if (d_kv <= 0 || c.decoder_layers < 0 || c.relative_buckets < 2 || c.relative_max_distance < c.relative_buckets / 2 ||
      c.decoder_start_token_id < 0 || c.decoder_start_token_id >= c.vocab_size || c.num_heads > (1 << 12) ||
      d_kv > (1 << 14)) {
    throw host::ValueError("model config '" + label +
                           "' has inconsistent T5 sizes (d_kv, num_decoder_layers, relative_attention_num_buckets, "
                           "relative_attention_max_distance, decoder_start_token_id)");
  }
  c.attention_width = c.num_heads * d_kv;
  // The feed-forward buffer holds both gated halves, or a cross-attention's queries.
  c.intermediate_size = std::max(c.gated_ffn ? 2 * c.ffn_width : c.ffn_width, c.attention_width);
}

}  // namespace

const Architecture& t5_architecture() {
  static const Architecture a = [] {
    Architecture a;
    a.name = "t5";
    a.model_types = {"t5"};
    a.layer_norm_eps = 1e-6f;
    a.pad_token_id = 0;
    a.token_types = false;
    a.heads_split_hidden = false;
    a.config_aliases = {{"hidden_size", "d_model"},
                        {"num_hidden_layers", "num_layers"},
                        {"num_attention_heads", "num_heads"},
                        {"intermediate_size", "d_ff"},
                        {"layer_norm_eps", "layer_norm_epsilon"}};
    a.read_config = read_t5_config;
    // Positions are relative: the engine's own input limit applies.
    a.max_positions = [](const ModelConfig&) { return 512; };
    a.build = build_t5;
    // T5ForTokenClassification's classifier (HHEM reads its first token's logits).
    a.classifier_name = "classifier";
    a.classification_head = [](Weights& w, const ModelConfig& c, int labels) {
      ClassificationHead head;
      head.classifier = w.linear("classifier", labels, c.hidden_size, true, /*view=*/true);
      return head;
    };
    a.lm_head = [](Weights& w, const ModelConfig& c, float& scale) {
      // Tied output layers are the embeddings, with the states scaled by d_model^-0.5 first.
      scale = 1.0f;
      if (w.contains("lm_head.weight") && !c.tie_word_embeddings) {
        return w.linear("lm_head", c.vocab_size, c.hidden_size, false, /*view=*/true);
      }
      if (!c.tie_word_embeddings) {
        throw host::ValueError("model weights '" + w.label() + "' have no lm_head and the config unties it");
      }
      scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(c.hidden_size)));
      Linear l;
      l.w = word_embeddings(w, c, stack_prefix(w));
      l.out = c.vocab_size;
      l.in = c.hidden_size;
      return l;
    };
    return a;
  }();
  return a;
}

}  // namespace models::transformer
