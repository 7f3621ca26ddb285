// The post-LN transformer block of BERT, RoBERTa and DeBERTa:
//   a = LayerNorm(attention(x) Wo^T + bo + x)
//   x = LayerNorm(act(a Wi^T + bi) Wf^T + bf + a)
// with any Attention. A block that normalises first, or gates its feed-forward unit, is
// another Layer beside this one.
#pragma once

#include <memory>
#include <string>

#include "layers/parts.hpp"
#include "weights.hpp"

namespace models::transformer {

class PostLnLayer final : public Layer {
 public:
  struct Weights {
    std::unique_ptr<Attention> attention;
    Linear attn_out, inter, out;
    Norm attn_norm, out_norm;
  };
  PostLnLayer(const ModelConfig& c, Weights w);
  // The dense layers and norms of layer `prefix` ("encoder.layer.3.") under the names BERT,
  // RoBERTa and DeBERTa share, around the given attention.
  static std::unique_ptr<PostLnLayer> load(models::transformer::Weights& file, const ModelConfig& c,
                                           const std::string& prefix, std::unique_ptr<Attention> attention);

  void forward(const Pass& pass) const override;
  int scratch_floats(int max_tokens) const override { return w_.attention->scratch_floats(max_tokens); }

 private:
  Weights w_;
  float eps_;
  ops::Activation act_;
};

// The block's two halves, for a layer that puts more between them (BART's decoder):
// ws.attn = LayerNorm(ws.ctx Wo^T + bo + x), ws.ctx holding an attention's output; with
// `quantized` (shaped for the int8 product that reads ws.attn), ws.attn quantized into it too;
void post_ln_attention_output(const Linear& out, const Norm& norm, const float* x, const Pass& pass, float eps,
                              ops::Int8Input* quantized = nullptr);
// x = LayerNorm(act(ws.attn Wi^T + bi) Wf^T + bf + ws.attn); inter_input, when given, is
// ws.attn as post_ln_attention_output quantized it for `inter`.
void post_ln_feed_forward(const Linear& inter, const Linear& out, const Norm& norm, ops::Activation act, float* x,
                          const Pass& pass, float eps, const ops::Int8Input* inter_input = nullptr);

}  // namespace models::transformer
