// The heads on top of an encoder's last hidden states, shared by the architectures: the
// sequence classifier (which layers it has is the architecture's choice) and the masked-LM
// head, found under any of the names BERT, RoBERTa, DeBERTa and DistilBERT checkpoints use.
#pragma once

#include <string>

#include "architectures/architecture.hpp"

namespace models::transformer {

ClassificationHead load_classification_head(Weights& w, const std::string& pool, int pool_width,
                                            ops::Activation act, const std::string& classifier, int hidden,
                                            int num_labels);
// RoBERTa's classifier, which ELECTRA and BART reuse with their own prefix and activation:
// `prefix`.dense, act, `prefix`.out_proj, all `hidden` wide.
ClassificationHead load_out_proj_head(Weights& w, const std::string& prefix, ops::Activation act, int hidden,
                                      int num_labels);

// The rows a classification head starts from, [count x width]: each sequence's first row of
// `hidden` ([count x length x width]), the mean of its real rows (head.mean_pooling), or the
// row of the last head.pool_token among its `ids` ([count x length]; host::ValueError when a
// sequence has none).
void pool_rows(const ClassificationHead& head, const float* hidden, const int* ids, int count, int length,
               const int* lengths, int width, float* out);
// After the pooler's activation: the head's LayerNorm, when it has one.
void normalise_pooled(const ClassificationHead& head, float* pooled, int rows);

struct MlmHead {
  Linear dense, decoder;
  Norm norm;
  ops::Activation act = ops::Activation::kGeluErf;
};

// host::ValueError when the checkpoint has no masked-LM head or ties it to embeddings of
// another width. `architectures` names the checkpoint's classes for that message.
MlmHead load_mlm_head(Weights& w, const ModelConfig& c, const EncoderParts& parts, const std::string& architectures);

}  // namespace models::transformer
