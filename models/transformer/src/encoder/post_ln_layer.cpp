/*
 * Runs one transformer block whose layer norms come after the residual additions, and loads its
 * weights by name prefix. A pass goes through attention and then the two feed-forward products,
 * using the workspace's buffers as scratch. The result overwrites ws.hidden, where the block also
 * reads its input, so blocks can be run one after another without copying.
 */
#include "encoder/post_ln_layer.hpp"

#include "config.hpp"

namespace models::transformer {

PostLnLayer::PostLnLayer(const ModelConfig& c, Weights w)
    : w_(std::move(w)),
      hidden_(c.hidden_size),
      inter_size_(c.intermediate_size),
      eps_(c.layer_norm_eps),
      act_(c.hidden_act) {}

std::unique_ptr<PostLnLayer> PostLnLayer::load(models::transformer::Weights& file, const ModelConfig& c,
                                               const std::string& p, std::unique_ptr<Attention> attention) {
  const int h = c.hidden_size;
  Weights w;
  // The layer takes ownership of the attention object; the caller's pointer is empty afterwards.
  w.attention = std::move(attention);
  w.attn_out = file.linear(p + "attention.output.dense", h, h);
  w.attn_norm = file.norm(p + "attention.output.LayerNorm", h);
  w.inter = file.linear(p + "intermediate.dense", c.intermediate_size, h);
  w.out = file.linear(p + "output.dense", h, c.intermediate_size);
  w.out_norm = file.norm(p + "output.LayerNorm", h);
  return std::make_unique<PostLnLayer>(c, std::move(w));
}

void PostLnLayer::forward(const Pass& pass) const {
  Workspace& ws = *pass.ws;
  const int n = pass.rows();
  const int h = hidden_;
  float* x = ws.hidden.data();
  w_.attention->forward(x, ws.ctx.data(), pass);
  dense(w_.attn_out, ws.ctx.data(), n, ws.attn.data(), pass.team());
  // x is still the block's input here and serves as the residual, so nothing before this step may
  // overwrite it.
  ops::bias_residual_layernorm(ws.attn.data(), w_.attn_out.b, x, w_.attn_norm.gamma, w_.attn_norm.beta, n, h, eps_);
  dense(w_.inter, ws.attn.data(), n, ws.inter.data(), pass.team());
  ops::bias_activation(ws.inter.data(), w_.inter.b, n, inter_size_, act_);
  // x can be reused as output now, because the second residual is ws.attn, which must stay intact
  // until the last step.
  dense(w_.out, ws.inter.data(), n, x, pass.team());
  ops::bias_residual_layernorm(x, w_.out.b, ws.attn.data(), w_.out_norm.gamma, w_.out_norm.beta, n, h, eps_);
}

}  // namespace models::transformer
