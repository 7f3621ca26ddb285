// The encoder stack shared by the public models: embeddings, post-LN transformer layers
// (absolute-position BERT/RoBERTa attention or DeBERTa-v2/v3 disentangled attention) and the
// optional heads. Internal; NliModel and MaskedLm are the public faces.
//
// Weights are views into the memory-mapped safetensors file when they are aligned F32, else
// converted once at load. A loaded Encoder is immutable; the per-call buffers live in a
// Workspace, sized at load for max_tokens() so that a forward pass allocates nothing. The
// Encoder keeps a pool of workspaces so that concurrent callers each get their own.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "config.hpp"
#include "models/transformer/safetensors.hpp"

namespace models::transformer {

enum class HeadKind { kNone, kSequenceClassification, kMaskedLm };

// Masked positions whose vocabulary logits one pass of the output layer computes.
inline constexpr int kMlmChunk = 8;

struct Linear {
  const float* w = nullptr;  // [out x in], or [in x out] when in_major
  const float* b = nullptr;  // [out] or null
  int out = 0;
  int in = 0;
  bool in_major = false;
};

struct Norm {
  const float* gamma = nullptr;
  const float* beta = nullptr;
};

struct Workspace {
  int capacity = 0;
  int length = 0;  // tokens of the last forward pass
  std::vector<float> hidden, qkv, ctx, attn, inter, scores, c2p, p2c, head;
  std::vector<float> logits;  // classification logits, or kMlmChunk rows of vocabulary logits
};

class Encoder {
 public:
  // Reads config.json and model.safetensors of a model directory.
  static std::unique_ptr<Encoder> load(const std::string& dir, HeadKind head);
  static std::unique_ptr<Encoder> create(ModelConfig config, SafeTensors weights, HeadKind head);

  const ModelConfig& config() const { return config_; }
  int max_tokens() const { return max_tokens_; }
  int num_labels() const { return num_labels_; }
  HeadKind head() const { return head_; }

  // Runs the encoder over one sequence; type_ids may be empty (all segment 0). The final
  // hidden states are ws.hidden[0 .. n*hidden_size). Throws host::IndexError for an id out
  // of the vocabulary and host::ValueError for a sequence longer than max_tokens().
  void forward(std::span<const int> ids, std::span<const int> type_ids, Workspace& ws) const;

  // After forward(): the classification logits (num_labels() values).
  void classify(Workspace& ws, float* logits) const;

  // After forward(): vocabulary logits at the given positions, [positions x vocab_size].
  void mlm_logits(Workspace& ws, std::span<const int> positions, float* out) const;

  std::unique_ptr<Workspace> make_workspace() const;

  // A workspace from the pool, returned to it on destruction.
  class Lease {
   public:
    Lease(const Encoder& owner, std::unique_ptr<Workspace> ws) : owner_(&owner), ws_(std::move(ws)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Workspace& operator*() const { return *ws_; }

   private:
    const Encoder* owner_;
    std::unique_ptr<Workspace> ws_;
  };
  Lease acquire() const;

 private:
  struct Layer {
    Linear qkv, attn_out, inter, out;  // qkv: query, key and value weights side by side
    Norm attn_norm, out_norm;
    std::vector<float> rel_k, rel_q;  // DeBERTa: key/query projections of the relative table
  };

  Encoder(ModelConfig config, SafeTensors weights);
  const float* tensor(const std::string& name, std::vector<std::int64_t> shape);
  const float* optional_tensor(const std::string& name, std::vector<std::int64_t> shape);
  std::string resolve(const std::string& name) const;
  // A dense layer; its weight is copied transposed unless `view` (see encoder.cpp).
  Linear linear(const std::string& name, int out, int in, bool bias = true, bool view = false);
  Norm norm(const std::string& name, int size);
  void load_embeddings();
  void load_layers();
  void load_head(HeadKind head);
  void attention(const Layer& layer, int n, Workspace& ws) const;

  ModelConfig config_;
  SafeTensors weights_;
  std::deque<std::vector<float>> converted_;
  HeadKind head_ = HeadKind::kNone;
  int max_tokens_ = 0;
  int num_labels_ = 0;

  const float* word_ = nullptr;
  const float* position_ = nullptr;
  const float* token_type_ = nullptr;
  Linear embed_proj_;
  Norm embed_norm_;
  std::vector<Layer> layers_;
  int rel_span_ = 0;               // k: the relative table has 2k rows
  std::vector<int> rel_index_;     // clamp(bucket(delta) + k, 0, 2k-1) at delta + max_tokens - 1

  Linear pool_dense_, classifier_;  // sequence classification
  ops::Activation pool_act_ = ops::Activation::kTanh;
  Linear mlm_dense_, mlm_decoder_;  // masked LM
  Norm mlm_norm_;
  ops::Activation mlm_act_ = ops::Activation::kGeluErf;

  mutable std::mutex pool_mutex_;
  mutable std::vector<std::unique_ptr<Workspace>> pool_;
};

// The DeBERTa log-bucket position of a relative distance (odd in delta).
int deberta_bucket(int delta, int bucket_size, int max_position);

}  // namespace models::transformer
