// Typed, shape-checked access to a checkpoint's tensors while an encoder is built. Weights are
// views into the memory-mapped safetensors file when they are aligned F32, else converted
// once; converted and transposed copies live as long as the Weights (the Encoder's).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "layers/parts.hpp"
#include "models/transformer/models.hpp"
#include "models/transformer/safetensors.hpp"

namespace models::transformer {

class Weights {
 public:
  // With Precision::kInt8 the encoder layers' dense products (layer_linear, fuse_linears) are
  // quantized as they are read; everything else stays float.
  explicit Weights(SafeTensors file, Precision precision = Precision::kFp32)
      : file_(std::move(file)), precision_(precision) {}
  Precision precision() const { return precision_; }

  // The stored name of `name`, tried with the prefixes checkpoints put before it (bert.,
  // roberta., deberta., model., electra., albert., distilbert.) and with old LayerNorm
  // gamma/beta names; "" when absent.
  std::string resolve(const std::string& name) const;
  bool contains(const std::string& name) const { return !resolve(name).empty(); }
  const TensorInfo& info(const std::string& name) const { return file_.info(resolve(name)); }
  const std::string& label() const { return file_.label(); }

  // host::ValueError when the tensor is absent (tensor() only) or has another shape.
  const float* tensor(const std::string& name, std::vector<std::int64_t> shape);
  const float* optional_tensor(const std::string& name, std::vector<std::int64_t> shape);

  // A dense layer `name`.weight [out x in] (+ `name`.bias). Unless `view`, the weight is
  // packed once for ops::sgemm_packed (the packed copy is all that is kept: no product then
  // repacks it). Heads and embeddings, used for a handful of rows, stay views of the file.
  Linear linear(const std::string& name, int out, int in, bool bias = true, bool view = false);
  // A dense product of an encoder layer (attention projections and output, feed-forward unit):
  // linear()'s packed weights in float, or int8 weights packed for ops::qgemm (no float copy).
  // input_group: see ops::Int8Weights (int8 only).
  Linear layer_linear(const std::string& name, int out, int in, bool bias = true, int input_group = 0);
  Linear layer_linear_optional_bias(const std::string& name, int out, int in);
  // `l` with its weights replaced by their int8 quantization (kept by this object).
  Linear quantized(Linear l, int input_group = 0);
  // `l` with its float weights replaced by their packing for ops::sgemm_packed (kept here).
  Linear packed(Linear l);
  Norm norm(const std::string& name, int size);
  // The same where the checkpoint may have no bias (ModernBERT's norm_bias, attention_bias
  // ...): a linear layer's bias is then null, a norm's zeros.
  Linear linear_optional_bias(const std::string& name, int out, int in, bool view = false);
  Norm norm_optional_bias(const std::string& name, int size);

  // Drops a tensor's float data (`data`, as tensor() returned it) once a packed copy replaces
  // it: a view's file pages are released (the view stays readable) and, with free_copies, a
  // converted copy is freed (the pointer then dangles: only for data no one reads again).
  // Anything else is left alone.
  void release(const float* data, bool free_copies);

  // Storage for a tensor derived at load (fused, projected); stable address.
  std::vector<float>& keep(std::vector<float> data);

  // host::ValueError naming a tensor of a layer stack that was read (layer 0 of
  // "bert.encoder.layer.") at an index that was not (layer 2): a config.json that counts
  // fewer layers than the weights hold. Called once the encoder and its head are built.
  void check_no_unread_layers(int config_layers) const;

 private:
  SafeTensors file_;
  Precision precision_;
  std::deque<std::vector<float>> converted_;
  std::deque<ops::Int8Weights> int8_;
  std::deque<ops::PackedWeights> packed_;
  std::set<std::string> read_;  // stored names of the tensors read
  std::map<const float*, std::string> sources_;  // what tensor() returned, by stored name
};

std::string shape_text(const std::vector<std::int64_t>& shape);

}  // namespace models::transformer
