// DeBERTa-v2/v3 (model_type "deberta-v2"): disentangled attention with log-bucketed relative
// positions (content-to-position and position-to-content terms), optional absolute positions
// and an embedding projection, post-LN blocks, and a pooler with its own activation.
#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "config.hpp"
#include "encoder.hpp"
#include "architectures/architecture.hpp"
#include "layers/heads.hpp"
#include "layers/post_ln_layer.hpp"
#include "layers/self_attention.hpp"
#include "layers/table_embeddings.hpp"
#include "host/errors.hpp"

namespace models::transformer {

int deberta_bucket(int delta, int bucket_size, int max_position) {
  const int mid = bucket_size / 2;
  const int abs_delta = delta < 0 ? -delta : delta;
  if (abs_delta <= mid) return delta;
  // Single precision, as the reference implementation evaluates it, so that a distance on a
  // bucket boundary lands where it does there.
  const float log_pos = std::ceil(std::log(static_cast<float>(abs_delta) / static_cast<float>(mid)) /
                                      std::log(static_cast<float>(max_position - 1) / static_cast<float>(mid)) *
                                      static_cast<float>(mid - 1)) +
                        static_cast<float>(mid);
  const int b = static_cast<int>(log_pos);
  return delta < 0 ? -b : b;
}

namespace {

// Inputs per quantization group of the feed-forward output product in int8 models (build()).
constexpr int kFeedForwardOutGroup = 128;
// The same for the fused query, key and value product. Its input is every layer's output, whose
// few large channels set one scale per row. On MoritzLaurer/mDeBERTa-v3-base-xnli-multilingual-
// nli-2mil7 (30 FRANK and WiCE pairs, this int8 scheme simulated product by product in PyTorch)
// every product in int8 moved the entailment probability by 0.049 on average (rank correlation
// with fp32 0.984); with these three inputs in groups of 128, and the weights' scales per group,
// by 0.023 (0.9996). Of one product kind alone in int8, the key projection's input moved it most,
// and no one layer's did: the layers' errors compound.
constexpr int kAttentionInputGroup = 128;

void read_deberta_config(const nlohmann::json& j, ModelConfig& c, const std::string& label) {
  c.relative_attention = j.value("relative_attention", false);
  c.position_buckets = config_int(j, "position_buckets", -1, label);
  c.max_relative_positions = config_int(j, "max_relative_positions", -1, label);
  if (c.max_relative_positions < 1) c.max_relative_positions = c.max_position_embeddings;
  std::string types;
  if (auto p = j.find("pos_att_type"); p != j.end()) {
    if (p->is_string()) {
      types = p->get<std::string>();
    } else if (p->is_array()) {
      for (const auto& t : *p) {
        if (t.is_string()) types += t.get<std::string>() + "|";
      }
    }
  }
  for (char& ch : types) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  c.c2p = types.find("c2p") != std::string::npos;
  c.p2c = types.find("p2c") != std::string::npos;
  c.share_att_key = j.value("share_att_key", false);
  c.position_biased_input = j.value("position_biased_input", true);
  c.norm_rel_ebd_layer_norm = j.value("norm_rel_ebd", std::string("none")).find("layer_norm") != std::string::npos;
  c.embedding_size = config_int(j, "embedding_size", c.hidden_size, label);
  c.conv_kernel_size = config_int(j, "conv_kernel_size", 0, label);
  if (c.conv_kernel_size > 0) {
    throw host::ValueError("model config '" + label +
                           "': DeBERTa-v2 convolution layers (conv_kernel_size) are not supported");
  }
  c.pooler_act = ops::activation_from_name(j.value("pooler_hidden_act", std::string("gelu")));
  c.pooler_hidden_size = config_int(j, "pooler_hidden_size", c.hidden_size, label);
  if (c.pooler_hidden_size <= 0 || c.embedding_size <= 0) {
    throw host::ValueError("model config '" + label + "' has a non-positive pooler or embedding size");
  }
  if (c.relative_attention && c.position_buckets <= 0 && c.max_relative_positions <= 0) {
    throw host::ValueError("model config '" + label + "' has relative attention without a span");
  }
}

// The relative-position table shared by every layer: the (normalised) embeddings R [2k x H]
// and the index of every distance.
struct RelativeTable {
  int span = 0;                // k
  std::vector<float> rel;      // [2k x H]
  std::vector<int> index;      // clamp(bucket(delta) + k, 0, 2k-1) at delta + max_tokens - 1
  int max_tokens = 0;
  const int* at_zero() const { return index.data() + (max_tokens - 1); }  // at_zero()[delta]
};

// A head's slice of a relative projection [rows x H] as packed panels over the positions.
std::vector<ops::PackedWeights> pack_heads(const std::vector<float>& rel, int rows, int h, int heads) {
  std::vector<ops::PackedWeights> out;
  if (rel.empty()) return out;
  const int dh = h / heads;
  std::vector<float> slice(static_cast<std::size_t>(rows) * dh);
  for (int hd = 0; hd < heads; ++hd) {
    for (int r = 0; r < rows; ++r)
      std::copy_n(rel.data() + static_cast<long>(r) * h + hd * dh, dh, slice.data() + static_cast<long>(r) * dh);
    out.emplace_back(slice.data(), rows, dh, /*in_major=*/false);
  }
  return out;
}

class DisentangledAttention final : public Attention {
 public:
  DisentangledAttention(const ModelConfig& c, Linear qkv, std::shared_ptr<const RelativeTable> table,
                        std::vector<float> rel_k, std::vector<float> rel_q)
      : qkv_(qkv),
        heads_(c.num_heads),
        hidden_(c.hidden_size),
        c2p_(c.c2p),
        p2c_(c.p2c),
        table_(std::move(table)) {
    const int dh = c.hidden_size / c.num_heads;
    const int factor = 1 + (c2p_ ? 1 : 0) + (p2c_ ? 1 : 0);
    scale_ = 1.0f / std::sqrt(static_cast<float>(dh * factor));
    if (table_ != nullptr) {
      const int rows = 2 * table_->span;
      rel_k_ = pack_heads(rel_k, rows, hidden_, heads_);
      rel_q_ = pack_heads(rel_q, rows, hidden_, heads_);
    }
  }

  int scratch_floats(int max_tokens) const override {
    // The head's own attention, then c2p and p2c over a band of relative positions of at most
    // 2 * max_tokens - 1 columns, widened to whole panels (15 more on either side).
    const int dh = hidden_ / heads_;
    const long scores = static_cast<long>(max_tokens) * max_tokens;
    const long band = relative() ? 2L * max_tokens * (2 * max_tokens + 2 * ops::PackedWeights::kPanel) : 0;
    return static_cast<int>(std::max(scores, attend_scratch_floats(max_tokens, dh) + band));
  }

  void forward(const float* x, float* ctx, const Pass& pass) const override {
    run_attention_heads(qkv_, heads_, x, ctx, pass, [&](const HeadTask& t) {
      if (!relative()) return attend_head(t, scale_, t.scores);
      const int n = t.n;
      // Relative indices used by this length form one contiguous band [lo, hi] of the table;
      // the products start at the panel holding lo.
      const int* idx = table_->at_zero();
      constexpr int kPanel = ops::PackedWeights::kPanel;
      const int base = idx[-(n - 1)] / kPanel * kPanel;
      const int r = idx[n - 1] - base + 1;
      float* c2p = t.scores + attend_scratch_floats(n, t.dh);
      float* p2c = c2p + static_cast<long>(n) * r;
      auto band = [&](const ops::PackedWeights& w) {
        ops::Panels p = w.view();
        p.data += base / kPanel * p.panel_stride;
        return p;
      };
      // c2p[i][t] = q_i . K_r[base + t], p2c[j][t] = k_j . Q_r[base + t]
      if (c2p_) ops::sgemm_panels(t.q, n, t.ld, t.dh, band(rel_k_[static_cast<std::size_t>(t.head)]), r, c2p, r);
      if (p2c_) ops::sgemm_panels(t.k, n, t.ld, t.dh, band(rel_q_[static_cast<std::size_t>(t.head)]), r, p2c, r);
      attend_head(t, scale_, t.scores, [&](int i0, int rows, float* s, int lds) {
        for (int i = i0; i < i0 + rows; ++i) {
          float* row = s + static_cast<long>(i - i0) * lds;
          const float* c2p_row = c2p + static_cast<long>(i) * r;
          for (int j = 0; j < n; ++j) {
            // The bucket function is odd, so the p2c term of (i, j) uses the same index as c2p.
            const int ti = idx[i - j] - base;
            float add = 0.0f;
            if (c2p_) add += c2p_row[ti];
            if (p2c_) add += p2c[static_cast<long>(j) * r + ti];
            row[j] += add;
          }
        }
      });
    });
  }

 private:
  bool relative() const { return table_ != nullptr && (c2p_ || p2c_); }

  Linear qkv_;
  int heads_, hidden_;
  bool c2p_, p2c_;
  float scale_ = 1.0f;
  std::shared_ptr<const RelativeTable> table_;
  // Per head: the key/query projections of the relative table, packed over the positions.
  std::vector<ops::PackedWeights> rel_k_, rel_q_;
};

EncoderParts build(Weights& w, const ModelConfig& c, int max_tokens) {
  const int h = c.hidden_size;
  const int e = c.embedding_size;
  EncoderParts parts;
  TableEmbeddings::Tables t;
  t.word = w.tensor("embeddings.word_embeddings.weight", {c.vocab_size, e});
  if (c.position_biased_input) t.position = w.tensor("embeddings.position_embeddings.weight", {c.max_position_embeddings, e});
  if (c.type_vocab_size > 0) t.token_type = w.tensor("embeddings.token_type_embeddings.weight", {c.type_vocab_size, e});
  if (e != h) t.projection = w.linear("embeddings.embed_proj", h, e, /*bias=*/false, /*view=*/true);
  t.norm = w.norm("embeddings.LayerNorm", h);
  parts.word_embeddings = t.word;
  parts.embedding_width = e;
  parts.embeddings = std::make_unique<TableEmbeddings>(c, t, e, TableEmbeddings::Positions::kFromZero);

  std::shared_ptr<RelativeTable> table;
  if (c.relative_attention) {
    table = std::make_shared<RelativeTable>();
    table->span = c.position_buckets > 0 ? c.position_buckets : c.max_relative_positions;
    table->max_tokens = max_tokens;
    const int k = table->span;
    const float* raw = w.tensor("encoder.rel_embeddings.weight", {2 * k, h});
    table->rel.assign(raw, raw + static_cast<std::size_t>(2 * k) * h);
    if (c.norm_rel_ebd_layer_norm) {
      Norm n = w.norm("encoder.LayerNorm", h);
      ops::bias_residual_layernorm(table->rel.data(), nullptr, nullptr, n.gamma, n.beta, 2 * k, h, c.layer_norm_eps);
    }
    table->index.resize(static_cast<std::size_t>(2 * max_tokens - 1));
    for (int d = -(max_tokens - 1); d <= max_tokens - 1; ++d) {
      const int b = c.position_buckets > 0 ? deberta_bucket(d, c.position_buckets, c.max_relative_positions) : d;
      table->index[static_cast<std::size_t>(d + max_tokens - 1)] = std::clamp(b + k, 0, 2 * k - 1);
    }
  }
  for (int i = 0; i < c.num_layers; ++i) {
    const std::string p = "encoder.layer." + std::to_string(i) + ".";
    const std::string self = p + "attention.self.";
    const Linear q = w.linear(self + "query_proj", h, h, true, /*view=*/true);
    const Linear k = w.linear(self + "key_proj", h, h, true, /*view=*/true);
    const Linear v = w.linear(self + "value_proj", h, h, true, /*view=*/true);
    const Linear qkv = fuse_linears(w, {q, k, v}, kAttentionInputGroup);
    // The layer's dense parts are read before the relative projections, as checkpoints list them.
    PostLnLayer::Weights lw;
    lw.attn_out = w.layer_linear(p + "attention.output.dense", h, h);
    lw.attn_norm = w.norm(p + "attention.output.LayerNorm", h);
    lw.inter = w.layer_linear(p + "intermediate.dense", c.intermediate_size, h);
    // In int8 models, quantized in groups of 128 inputs, each with its own scales for the
    // inputs and for every channel's weights (ops::Int8Weights::input_group). Its weights hold
    // a few large values in some inputs, and its inputs, the GELU outputs, a few large ones too:
    // with one scale per channel and per row these coarsen every other value. Measured on
    // MoritzLaurer/DeBERTa-v3-base-mnli-fever-anli (100 FRANK and WiCE pairs), the entailment
    // probability's mean (largest) move from fp32: one scale per channel and row 0.039 (0.31);
    // input groups alone 0.036 to 0.038 for groups of 64 to 256; input and weight groups of 128
    // 0.0053 (0.070), of 512 0.0082; the product kept in fp32 0.0044 (0.048), at twice the cost.
    lw.out = w.layer_linear(p + "output.dense", h, c.intermediate_size, /*bias=*/true, kFeedForwardOutGroup);
    lw.out_norm = w.norm(p + "output.LayerNorm", h);
    std::vector<float> rel_k, rel_q;
    if (table) {
      // The relative projections do not depend on the input: one product per layer at load.
      const int rows = 2 * table->span;
      auto project = [&](const Linear& proj, std::vector<float>& out) {
        out.resize(static_cast<std::size_t>(rows) * h);
        dense(proj, table->rel.data(), rows, out.data(), nullptr);
        ops::bias_activation(out.data(), proj.b, rows, h, ops::Activation::kIdentity);
      };
      if (c.c2p) project(c.share_att_key ? k : w.linear(self + "pos_key_proj", h, h, true, /*view=*/true), rel_k);
      if (c.p2c) project(c.share_att_key ? q : w.linear(self + "pos_query_proj", h, h, true, /*view=*/true), rel_q);
    }
    lw.attention = std::make_unique<DisentangledAttention>(c, qkv, table, std::move(rel_k), std::move(rel_q));
    parts.layers.push_back(std::make_unique<PostLnLayer>(c, std::move(lw)));
  }
  return parts;
}

}  // namespace

const Architecture& deberta_v2_architecture() {
  static const Architecture a = [] {
    Architecture a;
    a.name = "deberta-v2";
    a.model_types = {"deberta-v2"};
    a.layer_norm_eps = 1e-7f;
    a.pad_token_id = 0;
    a.token_types = false;
    a.read_config = read_deberta_config;
    a.max_positions = [](const ModelConfig& c) { return c.max_position_embeddings; };
    a.build = build;
    a.classifier_name = "classifier";
    a.classification_head = [](Weights& w, const ModelConfig& c, int labels) {
      return load_classification_head(w, "pooler.dense", c.pooler_hidden_size, c.pooler_act, "classifier",
                                      c.hidden_size, labels);
    };
    return a;
  }();
  return a;
}

}  // namespace models::transformer
