// An encoder assembled from the pieces its architecture names (encoder/architecture.hpp):
// embeddings, a stack of layers and the optional heads. Internal; NliModel and MaskedLm are
// the public faces.
//
// A loaded Encoder is immutable. The per-call buffers live in a Workspace, sized at creation
// for a number of rows (sequences x padded length) so that a forward pass allocates nothing;
// the Encoder keeps a pool of workspaces so that concurrent callers each get their own, and
// each workspace carries the thread team of its passes (threads_per_pass() threads).
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "config.hpp"
#include "architectures/architecture.hpp"
#include "layers/heads.hpp"
#include "models/transformer/safetensors.hpp"

namespace models::transformer {

enum class HeadKind { kNone, kSequenceClassification, kMaskedLm, kSeq2SeqLm };

// Masked positions whose vocabulary logits one pass of the output layer computes.
inline constexpr int kMlmChunk = 8;

class Encoder {
 public:
  // Reads config.json and model.safetensors (or the shards model.safetensors.index.json names)
  // of a model directory. `threads`: threads of a forward pass (>= 1) when a workspace does not
  // say otherwise; `precision`: of the layers' dense products (Weights).
  static std::unique_ptr<Encoder> load(const std::string& dir, HeadKind head, int threads = 1,
                                       Precision precision = Precision::kFp32);
  static std::unique_ptr<Encoder> create(ModelConfig config, SafeTensors weights, HeadKind head, int threads = 1,
                                         Precision precision = Precision::kFp32);

  const ModelConfig& config() const { return config_; }
  int max_tokens() const { return max_tokens_; }
  int num_labels() const { return num_labels_; }
  HeadKind head() const { return head_; }
  int threads_per_pass() const { return threads_; }
  // The row block a sequence of a batch is padded to: 1 where the model's rows round alone
  // (EncoderParts::rows_round_alone), else ops::row_tile() (0: batches are not exact).
  int row_tile() const;
  Precision precision() const { return weights_.precision(); }

  // Runs the encoder over one sequence; type_ids may be empty (all segment 0). The final
  // hidden states are ws.hidden[0 .. n*hidden_size). Throws host::IndexError for an id out
  // of the vocabulary and host::ValueError for a sequence longer than max_tokens().
  void forward(std::span<const int> ids, std::span<const int> type_ids, Workspace& ws) const;

  // Runs several sequences as one batch, each padded to the longest (or to `length` if
  // longer), rounded up to the row tile (row_tile()); sequence b's hidden states are rows
  // [b * ws.length, b * ws.length + its length). Each sequence's result is exactly what
  // forward() gives it alone.
  // type_ids is empty or has one (possibly empty) entry per sequence. host::ValueError when
  // the batch has more rows than ws.capacity.
  void forward_batch(std::span<const std::span<const int>> ids, std::span<const std::span<const int>> type_ids,
                     Workspace& ws, int length = 0) const;

  // After forward(): the classification logits (num_labels() values) of the first sequence;
  // after forward_batch(), classify_batch() gives [count x num_labels()].
  void classify(Workspace& ws, float* logits) const;
  void classify_batch(Workspace& ws, float* logits) const;

  // After forward() or forward_batch(): vocabulary logits at the given rows, [rows x vocab_size]
  // (position p of sequence b is row b * ws.length + p).
  void mlm_logits(Workspace& ws, std::span<const int> positions, float* out) const;
  // After forward() or forward_batch(): the most probable token at every row of every chunk
  // (the first one on a tie), bit for bit the argmax of what mlm_logits gives the chunk (a
  // row's logits do not depend on the rows computed with it); `out` takes one id per row.
  void mlm_top1(Workspace& ws, std::span<const std::span<const int>> chunks, int* out) const;

  // After a pass of an encoder-decoder loaded with HeadKind::kSeq2SeqLm: the output layer's
  // logits at every decoder row (ws.count x ws.decoder_steps rows), of the given tokens only
  // ([rows x tokens.size()]) or, with tokens empty, of the whole vocabulary. Each row is summed
  // on its own, so a sequence's logits do not depend on its batch.
  void decoder_logits(Workspace& ws, std::span<const int> tokens, float* out) const;
  bool has_decoder() const { return parts_.separate_decoder; }

  // A workspace for passes of up to `rows` rows (0: max_tokens()) with `threads` threads
  // (0: threads_per_pass()). The thread count changes only the speed, never a result.
  std::unique_ptr<Workspace> make_workspace(int rows = 0, int threads = 0) const;
  // A workspace's team of `team` threads, with one attention scratch per thread.
  void set_team(Workspace& ws, int team) const;

  // A workspace from the pool, returned to it on destruction. An idle one of at least `rows`
  // rows is reused, one of exactly `threads` threads first, else one whose team is replaced by
  // one of `threads` threads; when none is big enough, the smallest idle one is freed and a
  // new one made, so the pool holds at most one workspace per caller running at once.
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
  Lease acquire(int rows = 0, int threads = 0) const;

 private:
  Encoder(ModelConfig config, SafeTensors weights, Precision precision);
  void load_head(HeadKind head);
  // The masked-LM head's products onto packed weights (vocab_blocks_), its float views let go.
  void pack_mlm_head();
  void run(std::span<const int> ids, std::span<const int> type_ids, const Pass& pass) const;
  // The masked-LM head's transform (dense, activation, layer norm) of the hidden states at
  // `positions`, into rows.
  void mlm_transform(Workspace& ws, std::span<const int> positions, float* rows) const;

  ModelConfig config_;
  Weights weights_;
  EncoderParts parts_;
  HeadKind head_ = HeadKind::kNone;
  int max_tokens_ = 0;
  int num_labels_ = 0;
  int threads_ = 1;
  int scratch_floats_ = 0;
  ClassificationHead classifier_;
  MlmHead mlm_;
  // The masked-LM output layer's weights packed at load for ops::sgemm_packed, one
  // PackedWeights per column block of ops::kColumnBlock tokens: a product over many masked
  // rows then runs block by block, each block's weights read once for all the rows and its
  // logits reduced while in cache, never written out whole.
  std::vector<ops::PackedWeights> vocab_blocks_;
  Linear lm_;
  float lm_scale_ = 1.0f;

  mutable std::mutex pool_mutex_;
  mutable std::vector<std::unique_ptr<Workspace>> pool_;
};

// The DeBERTa log-bucket position of a relative distance (odd in delta).
int deberta_bucket(int delta, int bucket_size, int max_position);

}  // namespace models::transformer
