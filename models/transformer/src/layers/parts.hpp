// The pieces an encoder is assembled from, one interface per kind: embeddings (token ids to
// the first hidden states), layers (hidden states to hidden states, in place) and the
// attention inside a layer. An architecture (bert.cpp, roberta.cpp, deberta_v2.cpp, ...)
// picks or defines its pieces and reads their weights; Encoder runs them in order. A new
// architecture is a new file: a pre-LN or gated-unit block is a new Layer, rotary positions a
// new Attention, an encoder-decoder a new Layer that reads the encoder's states.
//
// Every piece works on a Pass: `count` sequences padded to `length` rows each, sequence b
// owning rows [b * length, (b + 1) * length) of every [rows x width] buffer and having
// lengths[b] real tokens. Row-wise work (products, norms, activations) runs over all rows,
// padding included; anything that mixes rows (attention) must only read a sequence's real
// rows, so that a sequence's result does not depend on what it is batched with.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "ops/gemm.hpp"
#include "ops/kernels.hpp"

namespace models::transformer {

struct ModelConfig;

// One dense layer, y = x W^T + b.
struct Linear {
  const float* w = nullptr;  // [out x in], or [in x out] when in_major; null when p or q is set
  const ops::PackedWeights* p = nullptr;  // the float weights packed for ops::sgemm_packed
  const ops::Int8Weights* q = nullptr;  // the weights quantized to int8, when the model runs so
  const float* b = nullptr;  // [out] or null
  int out = 0;
  int in = 0;
  bool in_major = false;
  bool empty() const { return w == nullptr && p == nullptr && q == nullptr; }
};

struct Norm {
  const float* gamma = nullptr;
  const float* beta = nullptr;
};

// The buffers of one forward pass, sized at creation for `capacity` rows, and the threads the
// pass may use. Owned by one pass at a time (Encoder pools them).
struct Workspace {
  int capacity = 0;  // rows: sequences x padded length (buffers hold it rounded up to the row tile)
  int count = 0;     // sequences of the last forward pass
  int length = 0;    // padded length of the last forward pass (its tokens, for one sequence)
  std::vector<int> lengths;
  std::vector<int> ids, type_ids;  // a batch padded to [count x length]
  std::vector<float> hidden, qkv, ctx, attn, inter, head;
  std::vector<float> logits;  // classification logits, or kMlmChunk rows of vocabulary logits
  // An encoder-decoder's decoder input, the same for every sequence of a pass (empty: its start
  // token alone, the one step a detector reads), and its states: [count x steps x hidden].
  std::vector<int> decoder_ids;
  std::vector<int> decoder_lengths;
  std::vector<float> decoder_hidden;
  int decoder_steps = 0;
  // Per thread of the team: scratch of the attention (scores and relative terms of one head).
  std::vector<std::vector<float>> attention_scratch;
  std::unique_ptr<ops::ThreadTeam> team;
};

struct Pass {
  int count = 1;
  int length = 0;
  const int* lengths = nullptr;  // [count]
  Workspace* ws = nullptr;
  // Rows of every product and row-wise loop: count x length rounded up to ops::row_tile(),
  // so that a row's result never depends on how many rows are run with it. The rows past
  // count x length belong to no sequence.
  int product_rows = 0;
  int rows() const { return product_rows; }
  ops::ThreadTeam* team() const { return ws->team.get(); }
};

// y[rows x out] = x W^T (bias and activation are the caller's fused loop), in float or, for
// int8 weights, through ops::qgemm; the second form writes rows ldy apart.
void dense(const Linear& l, const float* x, int rows, float* y, ops::ThreadTeam* team);
void dense(const Linear& l, const float* x, int rows, float* y, int ldy, ops::ThreadTeam* team);
// y = act(x W^T + b), the bias and activation applied to each column block of the product as
// it is computed (ops::Epilogue): the bits of dense() then ops::bias_activation.
void dense_activation(const Linear& l, const float* x, int rows, float* y, ops::Activation act, ops::ThreadTeam* team);

// What a piece needs in the workspace, per row of capacity, so that Encoder sizes it once.
struct BufferNeeds {
  int hidden_width = 0;       // columns of hidden and ctx (>= the model's hidden size)
  int inter_width = 0;        // columns of inter
  int attention_scratch = 0;  // floats per thread for sequences of up to `max_tokens` tokens
};

class Embeddings {
 public:
  virtual ~Embeddings() = default;
  // Writes the embedded rows of every sequence into ws.hidden. ids and type_ids are
  // [count x length]; type_ids may be empty (segment 0). The caller has checked the ids.
  virtual void forward(std::span<const int> ids, std::span<const int> type_ids, const Pass& pass) const = 0;
  // Checks one sequence's inputs (host::IndexError naming a bad id or type).
  virtual void check(std::span<const int> ids, std::span<const int> type_ids) const = 0;
};

class Attention {
 public:
  virtual ~Attention() = default;
  // ctx[rows x hidden] = the attention of x[rows x hidden] before the output projection.
  virtual void forward(const float* x, float* ctx, const Pass& pass) const = 0;
  virtual int scratch_floats(int max_tokens) const = 0;
};

class Layer {
 public:
  virtual ~Layer() = default;
  // ws.hidden in, ws.hidden out.
  virtual void forward(const Pass& pass) const = 0;
  virtual int scratch_floats(int max_tokens) const = 0;
};

}  // namespace models::transformer
