#include "layers/post_ln_layer.hpp"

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

void post_ln_attention_output(const Linear& out, const Norm& norm, const float* x, const Pass& pass, float eps) {
  Workspace& ws = *pass.ws;
  const int n = pass.rows();
  dense(out, ws.ctx.data(), n, ws.attn.data(), pass.team());
  ops::bias_residual_layernorm(ws.attn.data(), out.b, x, norm.gamma, norm.beta, n, out.out, eps);
}

void post_ln_feed_forward(const Linear& inter, const Linear& out, const Norm& norm, ops::Activation act, float* x,
                          const Pass& pass, float eps) {
  Workspace& ws = *pass.ws;
  const int n = pass.rows();
  dense_activation(inter, ws.attn.data(), n, ws.inter.data(), act, pass.team());
  dense(out, ws.inter.data(), n, x, pass.team());
  ops::bias_residual_layernorm(x, out.b, ws.attn.data(), norm.gamma, norm.beta, n, out.out, eps);
}

}  // namespace models::transformer
