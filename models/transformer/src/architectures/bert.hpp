// BERT's encoder, which RoBERTa (and other BERT descendants) reuse with other position ids,
// and the pieces of it ELECTRA and ALBERT share.
#pragma once

#include "architectures/architecture.hpp"
#include "layers/table_embeddings.hpp"

namespace models::transformer {

// Word + absolute position + token type embeddings, then post-LN layers of self-attention.
EncoderParts build_bert_encoder(Weights& w, const ModelConfig& c, TableEmbeddings::Positions positions);

// BERT's embedding tables `width` wide (ELECTRA's and ALBERT's are narrower than the hidden
// states): word, absolute position, token type when the config has types, LayerNorm. `Tables`
// is TableEmbeddings::Tables or ProjectedEmbeddings::Tables.
template <class Tables>
Tables load_bert_tables(Weights& w, const ModelConfig& c, int width);

// BERT's post-LN self-attention layers (encoder.layer.N.), appended to `parts`.
void add_bert_layers(Weights& w, const ModelConfig& c, EncoderParts& parts);

}  // namespace models::transformer
