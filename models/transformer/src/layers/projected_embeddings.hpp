// Embeddings narrower than the hidden states (ELECTRA, ALBERT): word + absolute position +
// optional token type tables of width E, LayerNorm over E, then a projection E -> hidden.
// DeBERTa projects before its norm (table_embeddings.*); these normalise first.
#pragma once

#include "layers/parts.hpp"
#include "weights.hpp"

namespace models::transformer {

class ProjectedEmbeddings final : public Embeddings {
 public:
  struct Tables {
    const float* word = nullptr;        // [vocab x width]
    const float* position = nullptr;    // [positions x width]
    const float* token_type = nullptr;  // [types x width] or null
    Norm norm;                          // over width
    Linear projection;                  // width -> hidden, or empty() when width == hidden
  };
  ProjectedEmbeddings(const ModelConfig& c, Tables tables, int width);

  void forward(std::span<const int> ids, std::span<const int> type_ids, const Pass& pass) const override;
  void check(std::span<const int> ids, std::span<const int> type_ids) const override;

 private:
  Tables t_;
  int width_, vocab_, types_;
  float eps_;
};

}  // namespace models::transformer
