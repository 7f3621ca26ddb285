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

namespace {

// The int8 inputs of the feed-forward unit's two products, quantized where they are made (the
// attention output's LayerNorm, the first product's output step) rather than in a pass of
// their own. One pair per thread that runs passes; they grow to its largest pass and stay.
struct FeedForwardInputs {
  ops::Int8Input inter, out;
};
FeedForwardInputs& feed_forward_inputs() {
  thread_local FeedForwardInputs inputs;
  return inputs;
}

}  // namespace

void PostLnLayer::forward(const Pass& pass) const {
  float* x = pass.ws->hidden.data();
  w_.attention->forward(x, pass.ws->ctx.data(), pass);
  ops::Int8Input* inter_input = nullptr;
  if (w_.inter.q != nullptr) {
    inter_input = &feed_forward_inputs().inter;
    inter_input->shape(pass.rows(), *w_.inter.q);
  }
  post_ln_attention_output(w_.attn_out, w_.attn_norm, x, pass, eps_, inter_input);
  post_ln_feed_forward(w_.inter, w_.out, w_.out_norm, act_, x, pass, eps_, inter_input);
}

namespace {

// bias_residual_layernorm over the pass's team in blocks of rows (row by row, so the same
// bits): on the calling thread alone it was a serial share of every layer, a fifth of a
// 15-thread pass's time for 2% of its work. With `quantized`, each block of rows is also
// quantized into it as soon as it is normalised.
void residual_layernorm(float* y, const Linear& out, const float* residual, const Norm& norm, const Pass& pass,
                        float eps, ops::Int8Input* quantized = nullptr) {
  const int n = pass.rows(), h = out.out;
  ops::ThreadTeam* team = pass.team();
  constexpr int kRows = 32;
  const int blocks = (n + kRows - 1) / kRows;
  auto rows_of = [&](int b) {
    const long r0 = static_cast<long>(b) * kRows;
    const int rows = std::min<int>(kRows, n - static_cast<int>(r0));
    ops::bias_residual_layernorm(y + r0 * h, out.b, residual + r0 * h, norm.gamma, norm.beta, rows, h, eps);
    if (quantized != nullptr) ops::quantize_input(y + r0 * h, static_cast<int>(r0), rows, h, *quantized);
  };
  if (team == nullptr || team->size() == 1 || blocks == 1) {
    for (int b = 0; b < blocks; ++b) rows_of(b);
    return;
  }
  team->run(blocks, [&](int b, int) { rows_of(b); });
}

}  // namespace

void post_ln_attention_output(const Linear& out, const Norm& norm, const float* x, const Pass& pass, float eps,
                              ops::Int8Input* quantized) {
  Workspace& ws = *pass.ws;
  const int n = pass.rows();
  dense(out, ws.ctx.data(), n, ws.attn.data(), pass.team());
  residual_layernorm(ws.attn.data(), out, x, norm, pass, eps, quantized);
}

void post_ln_feed_forward(const Linear& inter, const Linear& out, const Norm& norm, ops::Activation act, float* x,
                          const Pass& pass, float eps, const ops::Int8Input* inter_input) {
  Workspace& ws = *pass.ws;
  const int n = pass.rows();
  ops::ThreadTeam* team = pass.team();
  if (inter.q != nullptr && out.q != nullptr && out.q->input_group == ops::kColumnBlock) {
    // The second product's input groups are the first's column blocks: each finished block of
    // GELU outputs is quantized in the first product's output step.
    ops::Int8Input& next = feed_forward_inputs().out;
    next.shape(n, *out.q);
    const ops::Epilogue epilogue{.bias = inter.b, .act = act};
    if (inter_input != nullptr) {
      ops::qgemm(team, *inter_input, *inter.q, ws.inter.data(), inter.out, &epilogue, &next);
    } else {
      ops::qgemm(team, ws.attn.data(), n, inter.in, *inter.q, ws.inter.data(), inter.out, &epilogue, &next);
    }
    ops::qgemm(team, next, *out.q, x, out.out);
  } else if (inter.q != nullptr && inter_input != nullptr) {
    const ops::Epilogue epilogue{.bias = inter.b, .act = act};
    ops::qgemm(team, *inter_input, *inter.q, ws.inter.data(), inter.out, &epilogue);
    dense(out, ws.inter.data(), n, x, team);
  } else {
    dense_activation(inter, ws.attn.data(), n, ws.inter.data(), act, team);
    dense(out, ws.inter.data(), n, x, team);
  }
  residual_layernorm(x, out, ws.attn.data(), norm, pass, eps);
}

}  // namespace models::transformer
