#include "layers/self_attention.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "config.hpp"

namespace models::transformer {

Linear fuse_linears(Weights& weights, std::initializer_list<Linear> parts, int input_group) {
  const int in = parts.begin()->in;
  const bool has_bias = std::any_of(parts.begin(), parts.end(), [](const Linear& p) { return p.b != nullptr; });
  if (weights.precision() == Precision::kInt8) {
    // Quantized per output channel, so fusing first changes nothing; no float copy is kept.
    std::vector<float> stacked, bias;
    for (const Linear& layer : parts) {
      stacked.insert(stacked.end(), layer.w, layer.w + static_cast<long>(layer.out) * in);
      if (layer.b != nullptr) {
        bias.insert(bias.end(), layer.b, layer.b + layer.out);
      } else {
        bias.insert(bias.end(), static_cast<std::size_t>(layer.out), 0.0f);
      }
    }
    Linear l;
    l.w = stacked.data();
    l.out = static_cast<int>(bias.size());
    l.in = in;
    l = weights.quantized(l, input_group);
    // Layers without biases (T5) stay without: no pass adds zeros.
    if (has_bias) l.b = weights.keep(std::move(bias)).data();
    return l;
  }
  const int out = parts.begin()->out;
  const int width = static_cast<int>(parts.size()) * out;
  std::vector<float> w(static_cast<std::size_t>(in) * width);
  std::vector<float> b(static_cast<std::size_t>(width));
  int part = 0;
  for (const Linear& layer : parts) {
    for (int o = 0; o < out; ++o) {
      const float* row = layer.w + static_cast<long>(o) * in;
      for (int i = 0; i < in; ++i) w[static_cast<std::size_t>(i) * width + part * out + o] = row[i];
      b[static_cast<std::size_t>(part * out + o)] = layer.b != nullptr ? layer.b[o] : 0.0f;
    }
    ++part;
  }
  Linear l;
  l.w = w.data();
  l.out = width;
  l.in = in;
  l.in_major = true;
  l = weights.packed(l);  // the fused matrix is packed; no float copy of it is kept
  // The parts' pages only: they are views the caller may read again (DeBERTa's relative
  // projections reuse the key and query weights).
  for (const Linear& layer : parts) weights.release(layer.w, /*free_copies=*/false);
  if (has_bias) l.b = weights.keep(std::move(b)).data();
  return l;
}

void run_attention_heads(const Linear& qkv, int heads, const float* x, float* ctx, const Pass& pass,
                         const std::function<void(const HeadTask&)>& task) {
  Workspace& ws = *pass.ws;
  const int rows = pass.rows();
  dense_activation(qkv, x, rows, ws.qkv.data(), ops::Activation::kIdentity, pass.team());
  for_each_head(qkv.in, heads, ctx, pass, task);
}

void for_each_head(int h, int heads, float* ctx, const Pass& pass, const std::function<void(const HeadTask&)>& task) {
  Workspace& ws = *pass.ws;
  const int dh = h / heads;
  // Row i of Q, K and V: qkv[i][0, h), [h, 2h), [2h, 3h).
  const int ld = 3 * h;
  auto one = [&](int index, int thread) {
    const int b = index / heads;
    const int hd = index % heads;
    const long first = static_cast<long>(b) * pass.length;
    HeadTask t;
    t.sequence = b;
    t.head = hd;
    t.n = pass.lengths[b];
    t.q = ws.qkv.data() + first * ld + hd * dh;
    t.k = t.q + h;
    t.v = t.q + 2 * h;
    t.ld = ld;
    t.ctx = ctx + first * h + hd * dh;
    t.ldc = h;
    t.dh = dh;
    auto& scratch = ws.attention_scratch[static_cast<std::size_t>(thread)];
    t.scores = scratch.data();
    t.extra = scratch.data() + static_cast<long>(t.n) * t.n;
    task(t);
  };
  ops::ThreadTeam* team = pass.team();
  if (team == nullptr) {
    for (int t = 0; t < pass.count * heads; ++t) one(t, 0);
  } else {
    team->run(pass.count * heads, one);
  }
  for (int b = 0; b < pass.count; ++b) {
    const long pad_rows = pass.length - pass.lengths[b];
    if (pad_rows > 0) {
      float* start = ctx + (static_cast<long>(b) * pass.length + pass.lengths[b]) * h;
      std::fill(start, start + pad_rows * h, 0.0f);
    }
  }
  // Rows past the sequences (padding up to the product's row tile) are zero too.
  const long used = static_cast<long>(pass.count) * pass.length;
  std::fill(ctx + used * h, ctx + static_cast<long>(pass.rows()) * h, 0.0f);
}

namespace {

constexpr int kAlignFloats = 64 / sizeof(float);
constexpr int kPanel = ops::PackedWeights::kPanel;

int round_up16(int n) { return (n + kPanel - 1) / kPanel * kPanel; }
bool values_in_place(int dh) { return dh % kPanel == 0; }

float* align64(float* p) {
  const auto address = reinterpret_cast<std::uintptr_t>(p);
  return p + (64 - address % 64) % 64 / sizeof(float);
}

}  // namespace

long attend_scratch_floats(int max_tokens, int dh) {
  const long values = values_in_place(dh) ? 0 : ops::packed_panel_floats(dh, max_tokens) + kAlignFloats;
  return kAlignFloats + ops::packed_panel_floats(max_tokens, dh) + values +
         static_cast<long>(kAttendRows) * round_up16(max_tokens);
}

void attend_head(const HeadTask& t, float scale, float* scratch, const ScoreTerms& terms) {
  const int n = t.n;
  if (n <= 0) return;
  float* keys = align64(scratch);
  ops::pack_panels(t.k, n, t.dh, t.ld, /*in_major=*/false, keys);
  const ops::Panels key_panels{keys, static_cast<long>(t.dh) * kPanel, kPanel};
  float* next = keys + ops::packed_panel_floats(n, t.dh);
  ops::Panels value_panels{t.v, kPanel, t.ld};
  if (!values_in_place(t.dh)) {
    float* values = align64(next);
    ops::pack_panels(t.v, t.dh, n, t.ld, /*in_major=*/true, values);
    value_panels = ops::Panels{values, static_cast<long>(n) * kPanel, kPanel};
    next = values + ops::packed_panel_floats(t.dh, n);
  }
  // Rows of the block's scores padded to whole panels, so that the product writes its panels
  // straight in; the padded keys are zero and no softmax or product reads their columns.
  const int lds = round_up16(n);
  float* s = next;
  for (int i0 = 0; i0 < n; i0 += kAttendRows) {
    const int rows = std::min(kAttendRows, n - i0);
    ops::sgemm_panels(t.q + static_cast<long>(i0) * t.ld, rows, t.ld, t.dh, key_panels, lds, s, lds);
    if (terms) terms(i0, rows, s, lds);
    ops::softmax_rows(s, rows, n, lds, scale);
    ops::sgemm_panels(s, rows, lds, n, value_panels, t.dh, t.ctx + static_cast<long>(i0) * t.ldc, t.ldc);
  }
}

void head_scores(const HeadTask& t) {
  ops::sgemm(false, true, t.n, t.n, t.dh, 1.0f, t.q, t.ld, t.k, t.ld, 0.0f, t.scores, t.n);
}

void finish_head(const HeadTask& t, float scale) {
  ops::softmax_rows(t.scores, t.n, t.n, t.n, scale);
  ops::sgemm(false, false, t.n, t.dh, t.n, 1.0f, t.scores, t.n, t.v, t.ld, 0.0f, t.ctx, t.ldc);
}

SelfAttention::SelfAttention(const ModelConfig& c, Linear qkv)
    : qkv_(qkv),
      heads_(c.num_heads),
      dh_(c.hidden_size / c.num_heads),
      scale_(1.0f / std::sqrt(static_cast<float>(c.hidden_size / c.num_heads))) {}

int SelfAttention::scratch_floats(int max_tokens) const {
  // At least the n x n scores the task's layout (HeadTask::extra) assumes.
  return static_cast<int>(std::max(static_cast<long>(max_tokens) * max_tokens, attend_scratch_floats(max_tokens, dh_)));
}

void SelfAttention::forward(const float* x, float* ctx, const Pass& pass) const {
  run_attention_heads(qkv_, heads_, x, ctx, pass, [&](const HeadTask& t) { attend_head(t, scale_, t.scores); });
}

}  // namespace models::transformer
