// What makes an encoder family what it is: how its config.json is read, how many tokens it
// takes, which pieces (parts.hpp) it is built from and where its heads live in a checkpoint.
// Each family is one file (bert.cpp, roberta.cpp, deberta_v2.cpp) defining one Architecture;
// architectures.cpp lists them. See models/transformer/README.md for adding one.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "layers/parts.hpp"
#include "weights.hpp"

namespace models::transformer {

// The sequence-classification head: act(pool(h[first token])), then the classifier; with
// mean_pooling the mean of a sequence's rows instead of its first, with pool_token >= 0 the
// row of that token's last occurrence (BART's end of sequence; its embeddings keep the pass's
// ids in ws.ids), and with norm.gamma a LayerNorm after the activation (ModernBERT).
struct ClassificationHead {
  Linear pool;
  ops::Activation act = ops::Activation::kTanh;
  Linear classifier;
  bool mean_pooling = false;
  int pool_token = -1;
  Norm norm;
  float norm_eps = 1e-5f;
  // With pool empty() there is no pooler: the classifier reads the pooled row itself.
};

// The built pieces of an encoder, run in this order.
struct EncoderParts {
  std::unique_ptr<Embeddings> embeddings;
  std::vector<std::unique_ptr<Layer>> layers;
  // The word embedding table [vocab x embedding_width] (a tied masked-LM decoder reads it).
  const float* word_embeddings = nullptr;
  int embedding_width = 0;
  // An encoder-decoder whose decoder runs its own rows (T5): the workspace holds its states.
  bool separate_decoder = false;
  // Every product over a pass's rows runs on packed float or int8 weights (Weights::linear,
  // layer_linear, fuse_linears), whose rows round alone, and no BLAS product sees them: a
  // sequence of a batch then needs no padding to the BLAS row tile (ops::row_tile()) to get
  // the bits of a pass of its own.
  bool rows_round_alone = false;
};

struct Architecture {
  std::string name;                      // as listed in errors: "deberta-v2"
  std::vector<std::string> model_types;  // config.json model_type values it runs
  float layer_norm_eps = 1e-12f;         // when config.json gives none
  int pad_token_id = 0;                  // when config.json gives none
  // Whether NLI pairs pass segment ids (when the checkpoint has more than one type).
  bool token_types = false;
  // Whether the heads split hidden_size between them (T5's heads have a width of their own).
  bool heads_split_hidden = true;
  // Keys the family's config.json writes under its own names ({"hidden_size", "dim"} for
  // DistilBERT): read as the common key when that is absent.
  std::vector<std::pair<std::string, std::string>> config_aliases;
  // Reads the family's own keys into the config after the common ones (may be null);
  // host::ValueError naming the file for an unsupported setting.
  void (*read_config)(const nlohmann::json& j, ModelConfig& c, const std::string& label) = nullptr;
  // Longest input the position table allows.
  int (*max_positions)(const ModelConfig& c) = nullptr;
  // Reads the embeddings and layers for inputs of up to max_tokens tokens.
  EncoderParts (*build)(Weights& w, const ModelConfig& c, int max_tokens) = nullptr;
  // The name of the classifier's last dense layer, which says whether a checkpoint has the
  // head at all and how many labels it has.
  std::string classifier_name;
  ClassificationHead (*classification_head)(Weights& w, const ModelConfig& c, int num_labels) = nullptr;
  // An encoder-decoder's output layer over the decoder's states, [vocab x hidden] as stored, and
  // the factor the states are multiplied by first (null: the family has none).
  Linear (*lm_head)(Weights& w, const ModelConfig& c, float& scale) = nullptr;
};

const Architecture& bert_architecture();
const Architecture& roberta_architecture();
const Architecture& deberta_v2_architecture();
const Architecture& distilbert_architecture();
const Architecture& electra_architecture();
const Architecture& albert_architecture();
const Architecture& modernbert_architecture();
const Architecture& bart_architecture();
const Architecture& t5_architecture();

// The architecture running `model_type`; null when none does.
const Architecture* find_architecture(std::string_view model_type);
// "bert, roberta, deberta-v2"
std::string supported_architectures();

}  // namespace models::transformer
