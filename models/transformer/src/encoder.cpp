#include "encoder.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "gemm.hpp"
#include "host/errors.hpp"
#include "kernels.hpp"

namespace models::transformer {

namespace {

std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

// y[rows x out] = x[rows x in] W^T (+ bias applied by the caller's fused loop).
void matmul(const Linear& l, const float* x, int rows, float* y) {
  if (l.in_major) {
    ops::sgemm(false, false, rows, l.out, l.in, 1.0f, x, l.in, l.w, l.out, 0.0f, y, l.out);
  } else {
    ops::sgemm(false, true, rows, l.out, l.in, 1.0f, x, l.in, l.w, l.in, 0.0f, y, l.out);
  }
}

}  // namespace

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

Encoder::Lease::~Lease() {
  if (ws_ == nullptr) return;
  std::lock_guard<std::mutex> lock(owner_->pool_mutex_);
  owner_->pool_.push_back(std::move(ws_));
}

Encoder::Lease Encoder::acquire() const {
  {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    if (!pool_.empty()) {
      auto ws = std::move(pool_.back());
      pool_.pop_back();
      return Lease(*this, std::move(ws));
    }
  }
  return Lease(*this, make_workspace());
}

Encoder::Encoder(ModelConfig config, SafeTensors weights)
    : config_(std::move(config)), weights_(std::move(weights)) {}

std::unique_ptr<Encoder> Encoder::load(const std::string& dir, HeadKind head) {
  namespace fs = std::filesystem;
  const fs::path config_path = fs::path(dir) / "config.json";
  const fs::path weights_path = fs::path(dir) / "model.safetensors";
  if (!fs::is_regular_file(config_path)) {
    throw host::ValueError("model directory '" + dir + "' has no config.json");
  }
  if (!fs::is_regular_file(weights_path)) {
    std::string extra = fs::exists(fs::path(dir) / "pytorch_model.bin")
                            ? " (pytorch_model.bin is a pickle and is not read; convert it to safetensors)"
                            : "";
    throw host::ValueError("model directory '" + dir + "' has no model.safetensors" + extra);
  }
  return create(ModelConfig::from_file(config_path.string()), SafeTensors::open(weights_path.string()), head);
}

std::unique_ptr<Encoder> Encoder::create(ModelConfig config, SafeTensors weights, HeadKind head) {
  std::unique_ptr<Encoder> e(new Encoder(std::move(config), std::move(weights)));
  const auto& c = e->config_;
  int limit = c.max_position_embeddings;
  if (c.arch == Architecture::kRoberta) limit = c.max_position_embeddings - c.pad_token_id - 1;
  e->max_tokens_ = std::min(limit, 512);
  if (e->max_tokens_ < 2) throw host::ValueError("model config allows fewer than 2 positions");
  e->load_embeddings();
  e->load_layers();
  e->load_head(head);
  // One workspace up front: the first call then allocates nothing either.
  e->pool_.push_back(e->make_workspace());
  return e;
}

std::string Encoder::resolve(const std::string& name) const {
  static const char* const kPrefixes[] = {"", "bert.", "roberta.", "deberta.", "model."};
  for (const char* p : kPrefixes) {
    std::string full = p + name;
    if (weights_.contains(full)) return full;
  }
  // Old checkpoints name LayerNorm parameters gamma/beta.
  auto swap_suffix = [&](const std::string& from, const std::string& to) -> std::string {
    if (name.size() > from.size() && name.compare(name.size() - from.size(), from.size(), from) == 0) {
      std::string alt = name.substr(0, name.size() - from.size()) + to;
      for (const char* p : kPrefixes) {
        if (weights_.contains(p + alt)) return p + alt;
      }
    }
    return {};
  };
  if (auto s = swap_suffix("LayerNorm.weight", "LayerNorm.gamma"); !s.empty()) return s;
  if (auto s = swap_suffix("LayerNorm.bias", "LayerNorm.beta"); !s.empty()) return s;
  return {};
}

const float* Encoder::optional_tensor(const std::string& name, std::vector<std::int64_t> shape) {
  const std::string full = resolve(name);
  if (full.empty()) return nullptr;
  const auto& info = weights_.info(full);
  if (info.shape != shape) {
    throw host::ValueError("tensor '" + full + "' in '" + weights_.label() + "' has shape " +
                           shape_text(info.shape) + ", expected " + shape_text(shape));
  }
  if (const float* p = weights_.f32_view(full)) return p;
  try {
    converted_.push_back(weights_.to_float(full));
  } catch (const host::TypeError& err) {
    throw host::ValueError(err.what());
  }
  return converted_.back().data();
}

const float* Encoder::tensor(const std::string& name, std::vector<std::int64_t> shape) {
  const float* p = optional_tensor(name, shape);
  if (p == nullptr) {
    throw host::ValueError("model weights '" + weights_.label() + "' have no tensor '" + name + "'");
  }
  return p;
}

// The dense layers of the encoder keep a transposed copy of their weight, [in x out]: OpenBLAS
// then multiplies without transposing, which for a 128 x 3072 x 768 product runs about 15%
// faster than x W^T on the stored [out x in] matrix (its packing of a transposed operand is
// slower). The copy costs the weights' size once, at load; the heads and embeddings, used
// for a handful of rows, stay views of the file.
Linear Encoder::linear(const std::string& name, int out, int in, bool bias, bool view) {
  Linear l;
  l.out = out;
  l.in = in;
  l.w = tensor(name + ".weight", {out, in});
  if (bias) l.b = tensor(name + ".bias", {out});
  if (!view) {
    std::vector<float> t(static_cast<std::size_t>(out) * in);
    for (int o = 0; o < out; ++o) {
      const float* row = l.w + static_cast<long>(o) * in;
      for (int i = 0; i < in; ++i) t[static_cast<std::size_t>(i) * out + o] = row[i];
    }
    converted_.push_back(std::move(t));
    l.w = converted_.back().data();
    l.in_major = true;
  }
  return l;
}

Norm Encoder::norm(const std::string& name, int size) {
  return {tensor(name + ".weight", {size}), tensor(name + ".bias", {size})};
}

void Encoder::load_embeddings() {
  const auto& c = config_;
  const int e = c.arch == Architecture::kDebertaV2 ? c.embedding_size : c.hidden_size;
  word_ = tensor("embeddings.word_embeddings.weight", {c.vocab_size, e});
  const bool absolute = c.arch != Architecture::kDebertaV2 || c.position_biased_input;
  if (absolute) position_ = tensor("embeddings.position_embeddings.weight", {c.max_position_embeddings, e});
  if (c.type_vocab_size > 0) {
    token_type_ = tensor("embeddings.token_type_embeddings.weight", {c.type_vocab_size, e});
  }
  if (e != c.hidden_size) embed_proj_ = linear("embeddings.embed_proj", c.hidden_size, e, /*bias=*/false, /*view=*/true);
  embed_norm_ = norm("embeddings.LayerNorm", c.hidden_size);
}

void Encoder::load_layers() {
  const auto& c = config_;
  const int h = c.hidden_size;
  const bool deberta = c.arch == Architecture::kDebertaV2;
  std::vector<float> rel;  // the (normalised) relative table, [2k x H]
  if (deberta && c.relative_attention) {
    rel_span_ = c.position_buckets > 0 ? c.position_buckets : c.max_relative_positions;
    const float* table = tensor("encoder.rel_embeddings.weight", {2 * rel_span_, h});
    rel.assign(table, table + static_cast<std::size_t>(2 * rel_span_) * h);
    if (c.norm_rel_ebd_layer_norm) {
      Norm n = norm("encoder.LayerNorm", h);
      ops::bias_residual_layernorm(rel.data(), nullptr, nullptr, n.gamma, n.beta, 2 * rel_span_, h,
                                   c.layer_norm_eps);
    }
    rel_index_.resize(static_cast<std::size_t>(2 * max_tokens_ - 1));
    for (int d = -(max_tokens_ - 1); d <= max_tokens_ - 1; ++d) {
      const int b = c.position_buckets > 0 ? deberta_bucket(d, c.position_buckets, c.max_relative_positions) : d;
      rel_index_[static_cast<std::size_t>(d + max_tokens_ - 1)] = std::clamp(b + rel_span_, 0, 2 * rel_span_ - 1);
    }
  }
  for (int i = 0; i < c.num_layers; ++i) {
    const std::string p = "encoder.layer." + std::to_string(i) + ".";
    Layer l;
    const std::string self = p + "attention.self.";
    const Linear q = linear(self + (deberta ? "query_proj" : "query"), h, h, true, /*view=*/true);
    const Linear k = linear(self + (deberta ? "key_proj" : "key"), h, h, true, /*view=*/true);
    const Linear v = linear(self + (deberta ? "value_proj" : "value"), h, h, true, /*view=*/true);
    {
      // Query, key and value as one [H x 3H] product: one packing of the input instead of
      // three, and a product large enough to spread over the BLAS threads.
      std::vector<float> w(static_cast<std::size_t>(h) * 3 * h);
      std::vector<float> b(static_cast<std::size_t>(3 * h));
      const Linear* parts[] = {&q, &k, &v};
      for (int part = 0; part < 3; ++part) {
        for (int o = 0; o < h; ++o) {
          const float* row = parts[part]->w + static_cast<long>(o) * h;
          for (int in = 0; in < h; ++in) w[static_cast<std::size_t>(in) * 3 * h + part * h + o] = row[in];
          b[static_cast<std::size_t>(part * h + o)] = parts[part]->b[o];
        }
      }
      converted_.push_back(std::move(w));
      l.qkv.w = converted_.back().data();
      converted_.push_back(std::move(b));
      l.qkv.b = converted_.back().data();
      l.qkv.out = 3 * h;
      l.qkv.in = h;
      l.qkv.in_major = true;
    }
    l.attn_out = linear(p + "attention.output.dense", h, h);
    l.attn_norm = norm(p + "attention.output.LayerNorm", h);
    l.inter = linear(p + "intermediate.dense", c.intermediate_size, h);
    l.out = linear(p + "output.dense", h, c.intermediate_size);
    l.out_norm = norm(p + "output.LayerNorm", h);
    if (!rel.empty()) {
      // The relative projections do not depend on the input: one product per layer at load.
      const int rows = 2 * rel_span_;
      auto project = [&](const Linear& proj, std::vector<float>& out) {
        out.resize(static_cast<std::size_t>(rows) * h);
        matmul(proj, rel.data(), rows, out.data());
        ops::bias_activation(out.data(), proj.b, rows, h, ops::Activation::kIdentity);
      };
      if (c.c2p) project(c.share_att_key ? k : linear(self + "pos_key_proj", h, h, true, /*view=*/true), l.rel_k);
      if (c.p2c) project(c.share_att_key ? q : linear(self + "pos_query_proj", h, h, true, /*view=*/true), l.rel_q);
    }
    layers_.push_back(std::move(l));
  }
}

void Encoder::load_head(HeadKind head) {
  const auto& c = config_;
  const int h = c.hidden_size;
  head_ = head;
  auto arch_names = [&] {
    std::string s;
    for (const auto& a : c.architectures) s += (s.empty() ? "" : ", ") + a;
    return s.empty() ? std::string("none listed") : s;
  };
  if (head == HeadKind::kSequenceClassification) {
    std::string cls_name;
    if (c.arch == Architecture::kRoberta) {
      cls_name = "classifier.out_proj";
    } else {
      cls_name = "classifier";
    }
    if (resolve(cls_name + ".weight").empty()) {
      throw host::ValueError("model weights '" + weights_.label() +
                             "' have no sequence-classification head (architectures: " + arch_names() + ")");
    }
    const auto& info = weights_.info(resolve(cls_name + ".weight"));
    if (info.shape.size() != 2 || info.shape[0] <= 0 || info.shape[0] > 4096) {
      throw host::ValueError("classifier weight of '" + weights_.label() + "' has shape " + shape_text(info.shape));
    }
    num_labels_ = static_cast<int>(info.shape[0]);
    if (c.arch == Architecture::kBert) {
      pool_dense_ = linear("pooler.dense", h, h, true, /*view=*/true);
      pool_act_ = ops::Activation::kTanh;
      classifier_ = linear(cls_name, num_labels_, h, true, /*view=*/true);
    } else if (c.arch == Architecture::kRoberta) {
      pool_dense_ = linear("classifier.dense", h, h, true, /*view=*/true);
      pool_act_ = ops::Activation::kTanh;
      classifier_ = linear(cls_name, num_labels_, h, true, /*view=*/true);
    } else {
      pool_dense_ = linear("pooler.dense", c.pooler_hidden_size, h, true, /*view=*/true);
      pool_act_ = c.pooler_act;
      classifier_ = linear(cls_name, num_labels_, c.pooler_hidden_size, true, /*view=*/true);
    }
    if (!c.id2label.empty() && static_cast<int>(c.id2label.size()) != num_labels_) {
      throw host::ValueError("config id2label has " + std::to_string(c.id2label.size()) +
                             " labels but the classifier of '" + weights_.label() + "' has " +
                             std::to_string(num_labels_));
    }
  } else if (head == HeadKind::kMaskedLm) {
    std::string base;
    std::string norm_name;
    std::string bias_name;
    if (!resolve("cls.predictions.transform.dense.weight").empty()) {
      base = "cls.predictions.transform.dense";
      norm_name = "cls.predictions.transform.LayerNorm";
      bias_name = "cls.predictions.bias";
      mlm_act_ = c.hidden_act;
      mlm_decoder_.w = optional_tensor("cls.predictions.decoder.weight", {c.vocab_size, h});
    } else if (!resolve("lm_head.dense.weight").empty()) {
      base = "lm_head.dense";
      norm_name = "lm_head.layer_norm";
      bias_name = "lm_head.bias";
      mlm_act_ = ops::Activation::kGeluErf;
      mlm_decoder_.w = optional_tensor("lm_head.decoder.weight", {c.vocab_size, h});
    } else if (!resolve("lm_predictions.lm_head.dense.weight").empty()) {
      base = "lm_predictions.lm_head.dense";
      norm_name = "lm_predictions.lm_head.LayerNorm";
      bias_name = "lm_predictions.lm_head.bias";
      mlm_act_ = c.hidden_act;
    } else {
      throw host::ValueError("model weights '" + weights_.label() +
                             "' have no masked-LM head (architectures: " + arch_names() + ")");
    }
    mlm_dense_ = linear(base, h, h, true, /*view=*/true);
    mlm_norm_ = norm(norm_name, h);
    if (mlm_decoder_.w == nullptr) {  // tied to the input embeddings
      if (c.arch == Architecture::kDebertaV2 && c.embedding_size != h) {
        throw host::ValueError("masked-LM head of '" + weights_.label() +
                               "' is tied to embeddings of a different width");
      }
      mlm_decoder_.w = word_;
    }
    mlm_decoder_.out = c.vocab_size;
    mlm_decoder_.in = h;
    mlm_decoder_.b = optional_tensor(bias_name, {c.vocab_size});
    if (mlm_decoder_.b == nullptr) {
      mlm_decoder_.b = optional_tensor(base.substr(0, base.rfind('.')) + ".decoder.bias", {c.vocab_size});
    }
  }
}

std::unique_ptr<Workspace> Encoder::make_workspace() const {
  auto ws = std::make_unique<Workspace>();
  const auto n = static_cast<std::size_t>(max_tokens_);
  const auto h = static_cast<std::size_t>(config_.hidden_size);
  const auto e = static_cast<std::size_t>(std::max(config_.hidden_size, config_.embedding_size));
  ws->capacity = max_tokens_;
  ws->hidden.resize(n * e);
  ws->qkv.resize(n * 3 * h);
  ws->ctx.resize(n * std::max(h, e));
  ws->attn.resize(n * h);
  ws->inter.resize(n * static_cast<std::size_t>(config_.intermediate_size));
  ws->scores.resize(n * n);
  if (rel_span_ > 0) {
    ws->c2p.resize(n * 2 * n);
    ws->p2c.resize(n * 2 * n);
  }
  ws->head.resize(2 * std::max(h, static_cast<std::size_t>(config_.pooler_hidden_size)));
  if (head_ == HeadKind::kSequenceClassification) ws->logits.resize(static_cast<std::size_t>(num_labels_));
  if (head_ == HeadKind::kMaskedLm) ws->logits.resize(static_cast<std::size_t>(kMlmChunk) * config_.vocab_size);
  return ws;
}

void Encoder::forward(std::span<const int> ids, std::span<const int> type_ids, Workspace& ws) const {
  const auto& c = config_;
  const int n = static_cast<int>(ids.size());
  if (n == 0) throw host::ValueError("cannot run the encoder on an empty sequence");
  if (n > max_tokens_) {
    throw host::ValueError("sequence of " + std::to_string(n) + " tokens is longer than the model's " +
                           std::to_string(max_tokens_));
  }
  if (!type_ids.empty() && type_ids.size() != ids.size()) {
    throw host::ValueError("token type ids and input ids differ in length");
  }
  const int h = c.hidden_size;
  const bool deberta = c.arch == Architecture::kDebertaV2;
  const int e = deberta ? c.embedding_size : h;
  float* x = ws.hidden.data();
  ws.length = 0;
  int roberta_position = c.pad_token_id;
  for (int i = 0; i < n; ++i) {
    const int id = ids[static_cast<std::size_t>(i)];
    if (id < 0 || id >= c.vocab_size) {
      throw host::IndexError("token id " + std::to_string(id) + " is outside the vocabulary of " +
                             std::to_string(c.vocab_size));
    }
    const int type = type_ids.empty() ? 0 : type_ids[static_cast<std::size_t>(i)];
    if (type < 0 || (token_type_ != nullptr && type >= c.type_vocab_size)) {
      throw host::IndexError("token type id " + std::to_string(type) + " is outside the " +
                             std::to_string(c.type_vocab_size) + " types of the model");
    }
    int pos = i;
    if (c.arch == Architecture::kRoberta) {
      // Padding tokens sit at padding_idx; the others count from padding_idx + 1.
      pos = id == c.pad_token_id ? c.pad_token_id : ++roberta_position;
    }
    float* row = (e != h ? ws.ctx.data() : x) + static_cast<long>(i) * e;
    const float* w = word_ + static_cast<long>(id) * e;
    for (int j = 0; j < e; ++j) row[j] = w[j];
    if (position_ != nullptr) {
      const float* p = position_ + static_cast<long>(pos) * e;
      for (int j = 0; j < e; ++j) row[j] += p[j];
    }
    if (token_type_ != nullptr) {
      const float* t = token_type_ + static_cast<long>(type) * e;
      for (int j = 0; j < e; ++j) row[j] += t[j];
    }
  }
  if (e != h) matmul(embed_proj_, ws.ctx.data(), n, x);
  ops::bias_residual_layernorm(x, nullptr, nullptr, embed_norm_.gamma, embed_norm_.beta, n, h, c.layer_norm_eps);

  for (const auto& layer : layers_) {
    attention(layer, n, ws);
    // attn = LayerNorm(ctx Wo^T + bo + x)
    matmul(layer.attn_out, ws.ctx.data(), n, ws.attn.data());
    ops::bias_residual_layernorm(ws.attn.data(), layer.attn_out.b, x, layer.attn_norm.gamma,
                                 layer.attn_norm.beta, n, h, c.layer_norm_eps);
    matmul(layer.inter, ws.attn.data(), n, ws.inter.data());
    ops::bias_activation(ws.inter.data(), layer.inter.b, n, c.intermediate_size, c.hidden_act);
    matmul(layer.out, ws.inter.data(), n, x);
    ops::bias_residual_layernorm(x, layer.out.b, ws.attn.data(), layer.out_norm.gamma, layer.out_norm.beta,
                                 n, h, c.layer_norm_eps);
  }
  ws.length = n;
}

void Encoder::attention(const Layer& layer, int n, Workspace& ws) const {
  const auto& c = config_;
  const int h = c.hidden_size;
  const int heads = c.num_heads;
  const int dh = h / heads;
  const float* x = ws.hidden.data();
  matmul(layer.qkv, x, n, ws.qkv.data());
  ops::bias_activation(ws.qkv.data(), layer.qkv.b, n, 3 * h, ops::Activation::kIdentity);
  // Row i of Q, K and V: qkv[i][0, h), [h, 2h), [2h, 3h).
  const float* q = ws.qkv.data();
  const float* k = q + h;
  const float* v = q + 2 * h;
  const int ld = 3 * h;

  ops::SerialGemmScope serial;
  const bool relative = rel_span_ > 0 && (c.c2p || c.p2c);
  const int factor = c.arch == Architecture::kDebertaV2 ? 1 + (c.c2p ? 1 : 0) + (c.p2c ? 1 : 0) : 1;
  const float scale = 1.0f / std::sqrt(static_cast<float>(dh * factor));
  // Relative indices used by this length form one contiguous band [lo, hi] of the table.
  const int* idx = relative ? rel_index_.data() + (max_tokens_ - 1) : nullptr;  // idx[delta]
  const int lo = relative ? idx[-(n - 1)] : 0;
  const int r = relative ? idx[n - 1] - lo + 1 : 0;
  float* s = ws.scores.data();
  for (int hd = 0; hd < heads; ++hd) {
    const int off = hd * dh;
    ops::sgemm(false, true, n, n, dh, 1.0f, q + off, ld, k + off, ld, 0.0f, s, n);
    if (relative) {
      if (c.c2p) {  // c2p[i][t] = q_i . K_r[lo + t]
        ops::sgemm(false, true, n, r, dh, 1.0f, q + off, ld, layer.rel_k.data() + static_cast<long>(lo) * h + off,
                   h, 0.0f, ws.c2p.data(), r);
      }
      if (c.p2c) {  // p2c[j][t] = k_j . Q_r[lo + t]
        ops::sgemm(false, true, n, r, dh, 1.0f, k + off, ld, layer.rel_q.data() + static_cast<long>(lo) * h + off,
                   h, 0.0f, ws.p2c.data(), r);
      }
      for (int i = 0; i < n; ++i) {
        float* row = s + static_cast<long>(i) * n;
        const float* c2p = ws.c2p.data() + static_cast<long>(i) * r;
        for (int j = 0; j < n; ++j) {
          // The bucket function is odd, so the p2c term of (i, j) uses the same index as c2p.
          const int t = idx[i - j] - lo;
          float add = 0.0f;
          if (c.c2p) add += c2p[t];
          if (c.p2c) add += ws.p2c[static_cast<std::size_t>(j) * r + t];
          row[j] += add;
        }
      }
    }
    ops::softmax_rows(s, n, n, n, scale);
    ops::sgemm(false, false, n, dh, n, 1.0f, s, n, v + off, ld, 0.0f, ws.ctx.data() + off, h);
  }
}

void Encoder::classify(Workspace& ws, float* logits) const {
  if (head_ != HeadKind::kSequenceClassification) {
    throw host::AssertionError("encoder was loaded without a classification head");
  }
  float* pooled = ws.head.data();
  matmul(pool_dense_, ws.hidden.data(), 1, pooled);
  ops::bias_activation(pooled, pool_dense_.b, 1, pool_dense_.out, pool_act_);
  matmul(classifier_, pooled, 1, logits);
  ops::bias_activation(logits, classifier_.b, 1, num_labels_, ops::Activation::kIdentity);
}

void Encoder::mlm_logits(Workspace& ws, std::span<const int> positions, float* out) const {
  if (head_ != HeadKind::kMaskedLm) throw host::AssertionError("encoder was loaded without a masked-LM head");
  const int h = config_.hidden_size;
  const int m = static_cast<int>(positions.size());
  if (m == 0) return;
  if (m > ws.capacity) throw host::ValueError("more masked positions than the model has tokens");
  // Gather the masked rows so that the vocabulary product runs only over them.
  float* rows = ws.attn.data();
  for (int i = 0; i < m; ++i) {
    const int p = positions[static_cast<std::size_t>(i)];
    if (p < 0 || p >= ws.length) {
      throw host::IndexError("masked position " + std::to_string(p) + " is outside the sequence of " +
                             std::to_string(ws.length) + " tokens");
    }
    std::copy_n(ws.hidden.data() + static_cast<long>(p) * h, h, ws.ctx.data() + static_cast<long>(i) * h);
  }
  matmul(mlm_dense_, ws.ctx.data(), m, rows);
  ops::bias_activation(rows, mlm_dense_.b, m, h, mlm_act_);
  ops::bias_residual_layernorm(rows, nullptr, nullptr, mlm_norm_.gamma, mlm_norm_.beta, m, h, config_.layer_norm_eps);
  matmul(mlm_decoder_, rows, m, out);
  ops::bias_activation(out, mlm_decoder_.b, m, mlm_decoder_.out, ops::Activation::kIdentity);
}

}  // namespace models::transformer
