// BERT's encoder, which RoBERTa (and other BERT descendants) reuse with other position ids.
#pragma once

#include "encoder/architecture.hpp"
#include "encoder/table_embeddings.hpp"

namespace models::transformer {

// Word + absolute position + token type embeddings, then post-LN layers of self-attention.
EncoderParts build_bert_encoder(Weights& w, const ModelConfig& c, TableEmbeddings::Positions positions);

}  // namespace models::transformer
