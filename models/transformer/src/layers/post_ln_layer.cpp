#include "layers/post_ln_layer.hpp"

#include <algorithm>

#include "config.hpp"

namespace models::transformer {

PostLnLayer::PostLnLayer(const ModelConfig& c, Weights w)
    : w_(std::move(w)), eps_(c.layer_norm_eps), act_(c.hidden_act) {}

std::unique_ptr<PostLnLayer> PostLnLayer::load(models::transformer::Weights& file, const ModelConfig& c,
                                               const std::string& p, std::unique_ptr<Attention> attention) {
  const int h = c.hidden_size;
  Weights w;
  w.attention = std::move(attention);
  w.attn_out = file.layer_linear(p + "attention.output.dense", h, h);
  w.attn_norm = file.norm(p + "attention.output.LayerNorm", h);
  w.inter = file.layer_linear(p + "intermediate.dense", c.intermediate_size, h);
  w.out = file.layer_linear(p + "output.dense", h, c.intermediate_size);
  w.out_norm = file.norm(p + "output.LayerNorm", h);
  return std::make_unique<PostLnLayer>(c, std::move(w));
}

void PostLnLayer::forward(const Pass& pass) const {
  float* x = pass.ws->hidden.data();
  w_.attention->forward(x, pass.ws->ctx.data(), pass);
  post_ln_attention_output(w_.attn_out, w_.attn_norm, x, pass, eps_);
  post_ln_feed_forward(w_.inter, w_.out, w_.out_norm, act_, x, pass, eps_);
}

namespace {

// bias_residual_layernorm over the pass's team in blocks of rows (row by row, so the same
// bits): on the calling thread alone it was a serial share of every layer, a fifth of a
// 15-thread pass's time for 2% of its work.
void residual_layernorm(float* y, const Linear& out, const float* residual, const Norm& norm, const Pass& pass,
                        float eps) {
  const int n = pass.rows(), h = out.out;
  ops::ThreadTeam* team = pass.team();
  constexpr int kRows = 32;
  const int blocks = (n + kRows - 1) / kRows;
  if (team == nullptr || team->size() == 1 || blocks == 1) {
    ops::bias_residual_layernorm(y, out.b, residual, norm.gamma, norm.beta, n, h, eps);
    return;
  }
  team->run(blocks, [&](int b, int) {
    const long r0 = static_cast<long>(b) * kRows;
    const int rows = std::min<int>(kRows, n - static_cast<int>(r0));
    ops::bias_residual_layernorm(y + r0 * h, out.b, residual + r0 * h, norm.gamma, norm.beta, rows, h, eps);
  });
}

}  // namespace

void post_ln_attention_output(const Linear& out, const Norm& norm, const float* x, const Pass& pass, float eps) {
  Workspace& ws = *pass.ws;
  const int n = pass.rows();
  dense(out, ws.ctx.data(), n, ws.attn.data(), pass.team());
  residual_layernorm(ws.attn.data(), out, x, norm, pass, eps);
}

void post_ln_feed_forward(const Linear& inter, const Linear& out, const Norm& norm, ops::Activation act, float* x,
                          const Pass& pass, float eps) {
  Workspace& ws = *pass.ws;
  const int n = pass.rows();
  dense_activation(inter, ws.attn.data(), n, ws.inter.data(), act, pass.team());
  dense(out, ws.inter.data(), n, x, pass.team());
  residual_layernorm(x, out, ws.attn.data(), norm, pass, eps);
}

}  // namespace models::transformer
