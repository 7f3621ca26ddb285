// Multi-head scaled dot-product self-attention with query, key and value as one fused
// product, and the pieces other attentions (deberta_v2.cpp) build on: the fused projection and
// the loop over (sequence, head) tasks, which runs on the pass's team.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>

#include "layers/parts.hpp"
#include "weights.hpp"

namespace models::transformer {

// Dense layers of one shape side by side as one in-major matrix (query, key and value: one
// [H x 3H]): one packing of the input instead of several, and a product large enough to share
// out over threads. With int8 weights, one quantized matrix [3H x H] instead (input_group: see
// ops::Int8Weights).
Linear fuse_linears(Weights& w, std::initializer_list<Linear> parts, int input_group = 0);

// One head of one sequence: its n real rows of Q, K and V (row stride ld) and where its
// context goes (row stride ldc); `scores` holds at least n * n floats, `extra` the rest of
// the thread's scratch.
struct HeadTask {
  int sequence = 0;
  int head = 0;
  int n = 0;
  const float* q = nullptr;
  const float* k = nullptr;
  const float* v = nullptr;
  int ld = 0;
  float* ctx = nullptr;
  int ldc = 0;
  float* scores = nullptr;
  float* extra = nullptr;
  int dh = 0;
};

// ws.qkv = x Wqkv^T + b, then for_each_head.
// Padding rows of ctx are zeroed.
void run_attention_heads(const Linear& qkv, int heads, const float* x, float* ctx, const Pass& pass,
                         const std::function<void(const HeadTask&)>& task);

// `task` for every (sequence, head) over the Q, K and V rows already in ws.qkv (row i: Q, K, V
// of width `hidden` side by side), spread over the team. Padding rows of ctx are zeroed.
void for_each_head(int hidden, int heads, float* ctx, const Pass& pass,
                   const std::function<void(const HeadTask&)>& task);

// One head's attention on the float kernel of the dense layers: the head's keys packed into
// panels, then for each block of kAttendRows query rows, scores = Q K^T, `terms` (if set) adds
// to them in place (rows [i0, i0 + rows), lds floats apart, n columns), softmax(scores *
// scale) and ctx = P V, the block's scores still in L1 from product to product. `scratch`
// holds attend_scratch_floats(n, dh) floats. Each row of ctx is the same whatever the other
// rows, heads, sequences or threads. The values are read in place as panels where dh is a
// multiple of 16 (every base-size model), else packed too.
inline constexpr int kAttendRows = 24;
using ScoreTerms = std::function<void(int i0, int rows, float* s, int lds)>;
long attend_scratch_floats(int max_tokens, int dh);
void attend_head(const HeadTask& t, float scale, float* scratch, const ScoreTerms& terms = {});

// scores = Q K^T over the task's n x n block.
void head_scores(const HeadTask& t);
// scores = softmax(scores * scale) over the task's n x n block, then ctx = scores V.
void finish_head(const HeadTask& t, float scale);

class SelfAttention final : public Attention {
 public:
  SelfAttention(const ModelConfig& c, Linear qkv);
  void forward(const float* x, float* ctx, const Pass& pass) const override;
  int scratch_floats(int max_tokens) const override;

 private:
  Linear qkv_;
  int heads_;
  int dh_;
  float scale_;
};

}  // namespace models::transformer
