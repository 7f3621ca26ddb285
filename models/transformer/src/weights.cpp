#include "weights.hpp"

#include <cmath>

#include "host/errors.hpp"

namespace models::transformer {

std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

std::string Weights::resolve(const std::string& name) const {
  static const char* const kPrefixes[] = {"",         "bert.",   "roberta.", "deberta.",
                                          "model.",   "electra.", "albert.",  "distilbert."};
  for (const char* p : kPrefixes) {
    std::string full = p + name;
    if (file_.contains(full)) return full;
  }
  // Old checkpoints name LayerNorm parameters gamma/beta.
  auto swap_suffix = [&](const std::string& from, const std::string& to) -> std::string {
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

const float* Weights::optional_tensor(const std::string& name, std::vector<std::int64_t> shape) {
  const std::string full = resolve(name);
  if (full.empty()) return nullptr;
  const auto& info = file_.info(full);
  if (info.shape != shape) {
    throw host::ValueError("tensor '" + full + "' in '" + file_.label() + "' has shape " +
                           shape_text(info.shape) + ", expected " + shape_text(shape));
  }
  read_.insert(full);
  const float* data = file_.f32_view(full);
  if (data == nullptr) {
    try {
      converted_.push_back(file_.to_float(full));
    } catch (const host::TypeError& err) {
      throw host::ValueError(err.what());
    }
    data = converted_.back().data();
  }
  sources_[data] = full;
  // A NaN or an infinity in any weight makes every score NaN: refused here, naming the
  // tensor, rather than found at the first score (or passed on as missing scores).
  std::int64_t count = 1;
  for (const std::int64_t d : shape) count *= d;
  for (std::int64_t i = 0; i < count; ++i)
    if (!std::isfinite(data[i]))
      throw host::ValueError("tensor '" + full + "' in '" + file_.label() + "' holds " +
                             (std::isnan(data[i]) ? "NaN" : "an infinite value") + " (at index " +
                             std::to_string(i) + "): the checkpoint is damaged");
  return data;
}

void Weights::check_no_unread_layers(int config_layers) const {
  // "<stack>.<index>.<rest>": the stack of the first numeric part of a name.
  auto split = [](const std::string& name) -> std::pair<std::string, long> {
    for (std::size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1)) {
      std::size_t end = dot + 1;
      while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
      if (end > dot + 1 && end < name.size() && name[end] == '.' && end - dot - 1 < 9)
        return {name.substr(0, dot + 1), std::stol(name.substr(dot + 1, end - dot - 1))};
    }
    return {"", -1};
  };
  // A whole layer nobody reads is a layer the config leaves out; a tensor of a layer that is
  // read, which the architecture has no use for (t5-small's unused cross-attention bias), is not.
  std::set<std::string> stacks;
  std::set<std::pair<std::string, long>> layers;
  for (const std::string& name : read_)
    if (const auto [stack, index] = split(name); index >= 0) {
      stacks.insert(stack);
      layers.insert({stack, index});
    }
  for (const auto& [name, info] : file_.tensors()) {
    if (read_.contains(name)) continue;
    const auto [stack, index] = split(name);
    if (index >= 0 && stacks.contains(stack) && !layers.contains({stack, index}))
      throw host::ValueError("model weights '" + file_.label() + "' hold layer " +
                             std::to_string(index) + " of '" + stack + "' (tensor '" + name +
                             "'), which config.json (num_hidden_layers " +
                             std::to_string(config_layers) +
                             ") leaves out: the config does not describe these weights");
  }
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
  if (view) return l;
  const float* stored = l.w;
  l = packed(l);
  release(stored, /*free_copies=*/true);  // nothing else holds this read of the tensor
  return l;
}

void Weights::release(const float* data, bool free_copies) {
  const auto it = sources_.find(data);
  if (it == sources_.end()) return;
  // A converted copy (F16, BF16 or unaligned tensors) is freed; the mapped file's pages leave
  // the resident set either way (read again if anything reads the view later). The pages a
  // copy was made from count too: every tensor of a file whose data starts unaligned is such
  // a copy (facebook/bart-large-mnli's: 1.6 GB of pages kept for nothing).
  for (auto c = converted_.rbegin(); c != converted_.rend(); ++c) {
    if (c->data() == data) {
      file_.release(it->second);
      if (free_copies) {
        std::vector<float>().swap(*c);
        sources_.erase(it);
      }
      return;
    }
  }
  file_.release(it->second);
}

Linear Weights::layer_linear(const std::string& name, int out, int in, bool bias, int input_group) {
  if (precision_ == Precision::kFp32) return linear(name, out, in, bias);
  const Linear view = linear(name, out, in, bias, /*view=*/true);
  const Linear q = quantized(view, input_group);
  // As the packed fp32 form: the float read (a copy, for a converted or unaligned tensor) is
  // not kept beside the int8 one (every tensor of bart-large-mnli's file is such a copy).
  release(view.w, /*free_copies=*/true);
  return q;
}

Linear Weights::layer_linear_optional_bias(const std::string& name, int out, int in) {
  Linear l = layer_linear(name, out, in, /*bias=*/false);
  l.b = optional_tensor(name + ".bias", {out});
  return l;
}

Linear Weights::quantized(Linear l, int input_group) {
  int8_.push_back(ops::quantize_weights(l.w, l.out, l.in, l.in_major, input_group));
  l.q = &int8_.back();
  l.w = nullptr;
  l.in_major = false;
  return l;
}

Linear Weights::packed(Linear l) {
  packed_.emplace_back(l.w, l.out, l.in, l.in_major);
  l.p = &packed_.back();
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
  if (n.beta == nullptr) n.beta = keep(std::vector<float>(static_cast<std::size_t>(size), 0.0f)).data();
  return n;
}

std::vector<float>& Weights::keep(std::vector<float> data) {
  converted_.push_back(std::move(data));
  return converted_.back();
}

void dense(const Linear& l, const float* x, int rows, float* y, ops::ThreadTeam* team) {
  dense(l, x, rows, y, l.out, team);
}

namespace {

void dense_with(const Linear& l, const float* x, int rows, float* y, int ldy, ops::ThreadTeam* team,
                const ops::Epilogue* epilogue) {
  if (l.q != nullptr) {
    ops::qgemm(team, x, rows, l.in, *l.q, y, ldy, epilogue);
  } else if (l.p != nullptr) {
    ops::sgemm_packed(team, x, rows, l.in, *l.p, y, ldy, epilogue);
  } else if (l.in_major) {
    ops::sgemm(team, false, false, rows, l.out, l.in, 1.0f, x, l.in, l.w, l.out, 0.0f, y, ldy, epilogue);
  } else {
    ops::sgemm(team, false, true, rows, l.out, l.in, 1.0f, x, l.in, l.w, l.in, 0.0f, y, ldy, epilogue);
  }
}

}  // namespace

void dense(const Linear& l, const float* x, int rows, float* y, int ldy, ops::ThreadTeam* team) {
  dense_with(l, x, rows, y, ldy, team, nullptr);
}

void dense_activation(const Linear& l, const float* x, int rows, float* y, ops::Activation act, ops::ThreadTeam* team) {
  const ops::Epilogue epilogue{.bias = l.b, .act = act};
  dense_with(l, x, rows, y, l.out, team, &epilogue);
}

}  // namespace models::transformer
