/*
 * Looks up named tensors in a weight file, checks their shapes and hands them out as the Linear
 * and Norm views that the encoder pieces compute with; dense then multiplies by such a Linear.
 * Data comes straight from the file where a float view exists, otherwise from copies kept in
 * converted_ or int8_. The views own nothing, so this object's storage and the file must outlive
 * them.
 */
#include "encoder/weights.hpp"

#include "host/errors.hpp"

namespace models::transformer {

std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

// Returns the name under which the file has the tensor, or an empty string if it has none. The
// bare name is tried first, and the first match wins.
std::string Weights::resolve(const std::string& name) const {
  static const char* const kPrefixes[] = {"",         "bert.",   "roberta.", "deberta.",
                                          "model.",   "electra.", "albert.",  "distilbert."};
  for (const char* p : kPrefixes) {
    std::string full = p + name;
    if (file_.contains(full)) return full;
  }
  // Old checkpoints name LayerNorm parameters gamma/beta.
  auto swap_suffix = [&](const std::string& from, const std::string& to) -> std::string {
    // The name must be longer than the suffix: "output.LayerNorm.weight" becomes
    // "output.LayerNorm.gamma", while a bare "LayerNorm.weight" is not rewritten.
    if (name.size() > from.size() && name.compare(name.size() - from.size(), from.size(), from) == 0) {
      std::string alt = name.substr(0, name.size() - from.size()) + to;
      for (const char* p : kPrefixes) {
        if (file_.contains(p + alt)) return p + alt;
      }
    }
    return {};
  };
  if (auto s = swap_suffix("LayerNorm.weight", "LayerNorm.gamma"); !s.empty()) return s;
  if (auto s = swap_suffix("LayerNorm.bias", "LayerNorm.beta"); !s.empty()) return s;
  return {};
}

// Only absence gives null; a tensor that exists with another shape throws, so a mismatch is not
// mistaken for a missing optional weight.
const float* Weights::optional_tensor(const std::string& name, std::vector<std::int64_t> shape) {
  const std::string full = resolve(name);
  if (full.empty()) return nullptr;
  const auto& info = file_.info(full);
  if (info.shape != shape) {
    throw host::ValueError("tensor '" + full + "' in '" + file_.label() + "' has shape " +
                           shape_text(info.shape) + ", expected " + shape_text(shape));
  }
  // A null view means the data cannot be used in place, so a float copy is made and kept.
  if (const float* p = file_.f32_view(full)) return p;
  try {
    converted_.push_back(file_.to_float(full));
  } catch (const host::TypeError& err) {
    throw host::ValueError(err.what());
  }
  return converted_.back().data();
}

const float* Weights::tensor(const std::string& name, std::vector<std::int64_t> shape) {
  const float* p = optional_tensor(name, shape);
  if (p == nullptr) {
    throw host::ValueError("model weights '" + file_.label() + "' have no tensor '" + name + "'");
  }
  return p;
}

Linear Weights::linear(const std::string& name, int out, int in, bool bias, bool view) {
  Linear l;
  l.out = out;
  l.in = in;
  l.w = tensor(name + ".weight", {out, in});
  if (bias) l.b = tensor(name + ".bias", {out});
  if (!view) {
    std::vector<float> t(static_cast<std::size_t>(out) * in);
    for (int o = 0; o < out; ++o) {
      const float* row = l.w + static_cast<long>(o) * in;
      // Transposes to [in x out], which dense multiplies without a transpose. With out = 2 and in
      // = 3, the weight at o = 1, i = 0 moves from index 3 to index 1.
      for (int i = 0; i < in; ++i) t[static_cast<std::size_t>(i) * out + o] = row[i];
    }
    l.w = keep(std::move(t)).data();
    l.in_major = true;
  }
  return l;
}

Linear Weights::layer_linear(const std::string& name, int out, int in, bool bias) {
  if (precision_ == Precision::kFp32) return linear(name, out, in, bias);
  // Quantizing starts from the file's own layout, so no transposed float copy is made and kept for
  // nothing.
  return quantized(linear(name, out, in, bias, /*view=*/true));
}

Linear Weights::layer_linear_optional_bias(const std::string& name, int out, int in) {
  Linear l = layer_linear(name, out, in, /*bias=*/false);
  l.b = optional_tensor(name + ".bias", {out});
  return l;
}

Linear Weights::quantized(Linear l) {
  int8_.push_back(ops::quantize_weights(l.w, l.out, l.in, l.in_major));
  // Earlier Linears keep pointing into int8_ while later calls append to it, so its elements must
  // not move.
  l.q = &int8_.back();
  // The bias stays in float and l.b is left as it was; only the weights change form, and dense
  // tests q before looking at w or in_major.
  l.w = nullptr;
  l.in_major = false;
  return l;
}

Norm Weights::norm(const std::string& name, int size) {
  return {tensor(name + ".weight", {size}), tensor(name + ".bias", {size})};
}

Linear Weights::linear_optional_bias(const std::string& name, int out, int in, bool view) {
  Linear l = linear(name, out, in, /*bias=*/false, view);
  l.b = optional_tensor(name + ".bias", {out});
  return l;
}

Norm Weights::norm_optional_bias(const std::string& name, int size) {
  Norm n{tensor(name + ".weight", {size}), optional_tensor(name + ".bias", {size})};
  // A missing bias becomes a kept vector of zeros, so beta is non-null for callers and the norm's
  // result is unchanged.
  if (n.beta == nullptr) n.beta = keep(std::vector<float>(static_cast<std::size_t>(size), 0.0f)).data();
  return n;
}

// Callers hold on to data() of the result; moving a vector keeps its heap buffer, so that pointer
// stays valid as more are added.
std::vector<float>& Weights::keep(std::vector<float> data) {
  converted_.push_back(std::move(data));
  return converted_.back();
}

void dense(const Linear& l, const float* x, int rows, float* y, ops::ThreadTeam* team) {
  dense(l, x, rows, y, l.out, team);
}

// Overwrites y, with ldy at least l.out. The bias is not added in any branch, so callers must
// apply l.b themselves.
void dense(const Linear& l, const float* x, int rows, float* y, int ldy, ops::ThreadTeam* team) {
  if (l.q != nullptr) {
    ops::qgemm(team, x, rows, l.in, *l.q, y, ldy);
  } else if (l.in_major) {
    // The in-major matrix has rows of l.out floats and needs no transpose; the branch below has
    // rows of l.in floats and does.
    ops::sgemm(team, false, false, rows, l.out, l.in, 1.0f, x, l.in, l.w, l.out, 0.0f, y, ldy);
  } else {
    ops::sgemm(team, false, true, rows, l.out, l.in, 1.0f, x, l.in, l.w, l.in, 0.0f, y, ldy);
  }
}

}  // namespace models::transformer
