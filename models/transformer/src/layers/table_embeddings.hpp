// Embeddings looked up in tables and summed: word, plus optional absolute position and
// token type tables, an optional projection to the hidden width, then LayerNorm. BERT,
// RoBERTa and DeBERTa-v2/v3 differ only in which tables they have and how positions count.
#pragma once

#include "layers/parts.hpp"
#include "weights.hpp"

namespace models::transformer {

// host::IndexError for a token id outside [0, vocab) or a type id outside the model's `types`
// (`has_types`: whether it has a token-type table; without one a non-negative type id is
// accepted and not used). Every table-based embedding checks its input with it.
void check_token_ids(std::span<const int> ids, std::span<const int> type_ids, int vocab, int types,
                     bool has_types);

class TableEmbeddings final : public Embeddings {
 public:
  enum class Positions {
    kFromZero,     // 0, 1, 2, ...
    kAfterPadding  // RoBERTa: padding tokens at pad_id, the others from pad_id + 1
  };
  struct Tables {
    const float* word = nullptr;        // [vocab x width]
    const float* position = nullptr;    // [positions x width] or null
    const float* token_type = nullptr;  // [types x width] or null
    Linear projection;                  // width -> hidden, or empty()
    Norm norm;
  };
  TableEmbeddings(const ModelConfig& c, Tables tables, int width, Positions positions);

  void forward(std::span<const int> ids, std::span<const int> type_ids, const Pass& pass) const override;
  void check(std::span<const int> ids, std::span<const int> type_ids) const override;

 private:
  Tables t_;
  int width_, hidden_, vocab_, types_, pad_id_;
  float eps_;
  Positions positions_;
};

}  // namespace models::transformer
