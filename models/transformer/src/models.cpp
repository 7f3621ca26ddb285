#include "models/transformer/models.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "encoder.hpp"
#include "gemm.hpp"
#include "host/errors.hpp"
#include "models/transformer/catalog.hpp"

namespace models::transformer {

void set_num_threads(int threads) { ops::set_gemm_threads(threads); }

std::string resolve_model_dir(const std::string& dir_or_id) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::is_directory(dir_or_id, ec)) return dir_or_id;
  const fs::path cache = hub_cache_dir();
  std::string id = dir_or_id;
  std::string revision = "main";
  if (auto at = id.find('@'); at != std::string::npos) {
    revision = id.substr(at + 1);
    id = id.substr(0, at);
  }
  const bool plausible = !id.empty() && id.find("..") == std::string::npos && id.front() != '/' &&
                         std::count(id.begin(), id.end(), '/') <= 1 && !revision.empty() &&
                         revision.find('/') == std::string::npos && revision.find("..") == std::string::npos;
  if (plausible) {
    std::string folder = "models--" + id;
    for (std::size_t p = folder.find('/'); p != std::string::npos; p = folder.find('/')) folder.replace(p, 1, "--");
    const fs::path repo = cache / folder;
    std::string commit = revision;
    if (std::ifstream ref(repo / "refs" / revision); ref) std::getline(ref, commit);
    const fs::path snapshot = repo / "snapshots" / commit;
    if (!commit.empty() && fs::is_directory(snapshot, ec)) return snapshot.string();
  }
  throw host::ValueError("no model directory '" + dir_or_id + "' and no cached Hugging Face model of that id in '" +
                         cache.string() + "'");
}
int num_threads() { return ops::gemm_threads(); }

namespace {

int pass_threads(const LoadOptions& o) {
  if (o.threads < 0) throw host::ValueError("threads must not be negative, got " + std::to_string(o.threads));
  return o.threads == 0 ? ops::gemm_threads() : o.threads;
}

int effective_max_length(const Encoder& e, const LoadOptions& o) {
  if (o.max_length < 0) throw host::ValueError("max_length must not be negative, got " + std::to_string(o.max_length));
  return o.max_length == 0 ? e.max_tokens() : std::min(o.max_length, e.max_tokens());
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Token ids of the tokenizer must fit the embedding table, or the first call would fail
// with an index error far from the cause.
void check_vocabulary(const Tokenizer& tok, const Encoder& e, const std::string& dir) {
  if (tok.vocab_size() > static_cast<std::size_t>(e.config().vocab_size)) {
    throw host::ValueError("tokenizer of '" + dir + "' has " + std::to_string(tok.vocab_size()) +
                           " tokens but the model embeds only " + std::to_string(e.config().vocab_size));
  }
}

std::vector<double> softmax(const float* logits, int n) {
  double mx = logits[0];
  for (int i = 1; i < n; ++i) mx = std::max(mx, static_cast<double>(logits[i]));
  std::vector<double> p(static_cast<std::size_t>(n));
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += p[static_cast<std::size_t>(i)] = std::exp(logits[i] - mx);
  for (auto& v : p) v /= sum;
  return p;
}

}  // namespace

struct NliModel::Impl {
  std::string dir;
  std::unique_ptr<Encoder> encoder;
  std::shared_ptr<const Tokenizer> tokenizer;
  std::vector<std::string> labels;
  int entailment = 0;
  int max_length = 0;
  bool use_type_ids = false;

  NliInput input(const std::vector<int>& premise, const std::vector<int>& hypothesis) const {
    Encoding enc = tokenizer->build_inputs(premise, &hypothesis);
    NliInput in;
    in.ids = std::move(enc.ids);
    if (use_type_ids) in.type_ids = std::move(enc.type_ids);
    return in;
  }

  std::vector<double> run(const NliInput& in) const {
    auto lease = encoder->acquire();
    Workspace& ws = *lease;
    encoder->forward(in.ids, in.type_ids, ws);
    encoder->classify(ws, ws.logits.data());
    std::vector<double> p = softmax(ws.logits.data(), encoder->num_labels());
    // NaN weights give NaN everywhere, which would pass downstream as a missing score.
    if (std::any_of(p.begin(), p.end(), [](double v) { return std::isnan(v); }))
      throw host::ValueError("model '" + dir + "' gives NaN scores: its weights hold NaN or infinite values");
    return p;
  }

  std::vector<double> run(const std::vector<int>& premise, const std::vector<int>& hypothesis) const {
    return run(input(premise, hypothesis));
  }
};

NliModel::NliModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NliModel::~NliModel() = default;

std::shared_ptr<const NliModel> NliModel::load(const std::string& dir, const LoadOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->dir = dir;
  impl->encoder = Encoder::load(dir, HeadKind::kSequenceClassification, pass_threads(options), options.precision);
  impl->tokenizer = Tokenizer::from_directory(dir);
  check_vocabulary(*impl->tokenizer, *impl->encoder, dir);
  impl->max_length = effective_max_length(*impl->encoder, options);
  const auto& cfg = impl->encoder->config();
  impl->use_type_ids = cfg.architecture->token_types && cfg.type_vocab_size > 1;
  impl->labels = cfg.id2label;
  if (impl->labels.empty()) {
    for (int i = 0; i < impl->encoder->num_labels(); ++i) impl->labels.push_back("LABEL_" + std::to_string(i));
  }
  // A label named twice leaves it open which class is which: the first would be taken silently.
  for (std::size_t i = 0; i < impl->labels.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (lower(impl->labels[i]) == lower(impl->labels[j]))
        throw host::ValueError("model '" + dir + "' names two classes '" + impl->labels[j] +
                               "' in id2label (ids " + std::to_string(j) + " and " +
                               std::to_string(i) + "): its config.json does not tell them apart");
  int found = -1;
  for (std::size_t i = 0; i < impl->labels.size(); ++i) {
    const bool match = options.entailment_label.empty() ? lower(impl->labels[i]).rfind("entail", 0) == 0
                                                        : impl->labels[i] == options.entailment_label;
    if (!match) continue;
    // Two labels that both read as entailment ("ENTAILMENT", "entailed"): only a named
    // entailment label (LoadOptions::entailment_label) settles which one scores.
    if (found >= 0)
      throw host::ValueError("model '" + dir + "' has two entailment labels in id2label ('" +
                             impl->labels[static_cast<std::size_t>(found)] + "' and '" +
                             impl->labels[i] + "'): it does not say which class scores");
    found = static_cast<int>(i);
  }
  if (found < 0) {
    std::string names;
    for (const auto& l : impl->labels) names += (names.empty() ? "" : ", ") + l;
    throw host::ValueError("model '" + dir + "' has no " +
                           (options.entailment_label.empty() ? std::string("entailment label")
                                                             : "label '" + options.entailment_label + "'") +
                           " in id2label (labels: " + names + ")");
  }
  impl->entailment = found;
  if (impl->tokenizer->num_special_tokens(true) + 2 > impl->max_length) {
    throw host::ValueError("max_length " + std::to_string(impl->max_length) + " is too short for a pair");
  }
  return std::make_shared<const NliModel>(std::move(impl));
}

std::vector<double> NliModel::label_probabilities(std::string_view premise, std::string_view hypothesis) const {
  const auto p = impl_->tokenizer->tokenize_ids(premise);
  const auto h = impl_->tokenizer->tokenize_ids(hypothesis);
  const int room = impl_->max_length - impl_->tokenizer->num_special_tokens(true);
  if (static_cast<int>(p.size() + h.size()) > room) {
    throw host::ValueError("pair of " + std::to_string(p.size()) + " + " + std::to_string(h.size()) +
                           " tokens does not fit the model's " + std::to_string(impl_->max_length) + "-token input");
  }
  return impl_->run(p, h);
}

std::vector<NliInput> NliModel::pair_inputs(std::string_view premise, std::string_view hypothesis) const {
  const auto p = impl_->tokenizer->tokenize_ids(premise);
  const auto h = impl_->tokenizer->tokenize_ids(hypothesis);
  const int room = impl_->max_length - impl_->tokenizer->num_special_tokens(true);
  const int np = static_cast<int>(p.size());
  const int nh = static_cast<int>(h.size());
  std::vector<NliInput> out;
  if (np + nh <= room) {
    out.push_back(impl_->input(p, h));
    return out;
  }
  if (nh > room / 2) {
    throw host::ValueError("hypothesis of " + std::to_string(nh) + " tokens is too long to score against a premise of " +
                           std::to_string(np) + " tokens: the model takes " + std::to_string(impl_->max_length) +
                           " tokens and the hypothesis may use at most " + std::to_string(room / 2));
  }
  const int window = room - nh;
  const int stride = std::max(1, window / 2);
  std::vector<int> part;
  for (int start = 0;; start += stride) {
    const int begin = std::min(start, np - window);
    part.assign(p.begin() + begin, p.begin() + begin + window);
    out.push_back(impl_->input(part, h));
    if (begin + window >= np) break;
  }
  return out;
}

double NliModel::entailment_probability(std::string_view premise, std::string_view hypothesis) const {
  const auto inputs = pair_inputs(premise, hypothesis);
  const auto entailment = static_cast<std::size_t>(impl_->entailment);
  if (inputs.size() == 1) return impl_->run(inputs[0])[entailment];
  double best = 0.0;
  for (const NliInput& in : inputs) best = std::max(best, impl_->run(in)[entailment]);
  return best;
}

int bucket_length(int tokens) {
  const int tile = std::max(1, ops::row_tile());
  return (tokens + tile - 1) / tile * tile;
}

std::vector<std::vector<std::size_t>> plan_batches(std::span<const int> tokens, const BatchOptions& options) {
  std::vector<std::size_t> order(tokens.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::vector<int> length(tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) length[i] = bucket_length(tokens[i]);
  // Longest first, so that the largest passes do not come last; ties keep their order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return length[a] > length[b]; });
  // Batches are exact only where the row tile makes them so; otherwise one input per pass.
  const bool batching = ops::row_tile() > 0;
  const long max_rows = std::max(1, options.max_rows);
  std::vector<std::vector<std::size_t>> out;
  for (std::size_t at = 0; at < order.size();) {
    const int l = length[order[at]];
    std::size_t end = at + 1;
    if (batching) {
      while (end < order.size() && length[order[end]] == l && static_cast<long>(end - at + 1) * l <= max_rows) ++end;
    }
    out.emplace_back(order.begin() + static_cast<long>(at), order.begin() + static_cast<long>(end));
    at = end;
  }
  return out;
}

int NliModel::bucket_length(int tokens) const { return transformer::bucket_length(tokens); }

std::vector<double> NliModel::input_probabilities(std::span<const NliInput* const> inputs,
                                                  const BatchOptions& options) const {
  std::vector<double> out(inputs.size());
  if (inputs.empty()) return out;
  const Encoder& enc = *impl_->encoder;
  std::vector<int> tokens(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) tokens[i] = static_cast<int>(inputs[i]->ids.size());
  std::vector<std::span<const int>> ids, types;
  std::vector<float> logits;
  const int labels = enc.num_labels();
  for (const std::vector<std::size_t>& batch : plan_batches(tokens, options)) {
    ids.clear();
    types.clear();
    for (std::size_t i : batch) {
      ids.emplace_back(inputs[i]->ids);
      if (impl_->use_type_ids) types.emplace_back(inputs[i]->type_ids);
    }
    auto lease = enc.acquire(std::max(options.max_rows, bucket_length(tokens[batch.front()])), options.threads);
    Workspace& ws = *lease;
    enc.forward_batch(ids, types, ws);
    logits.resize(batch.size() * static_cast<std::size_t>(labels));
    enc.classify_batch(ws, logits.data());
    for (std::size_t k = 0; k < batch.size(); ++k) {
      const auto p = softmax(logits.data() + k * static_cast<std::size_t>(labels), labels);
      out[batch[k]] = p[static_cast<std::size_t>(impl_->entailment)];
    }
  }
  return out;
}

std::vector<double> NliModel::entailment_probabilities(
    std::span<const std::pair<std::string_view, std::string_view>> pairs, const BatchOptions& options) const {
  std::vector<NliInput> inputs;
  std::vector<std::size_t> owner;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    for (auto& in : pair_inputs(pairs[i].first, pairs[i].second)) {
      inputs.push_back(std::move(in));
      owner.push_back(i);
    }
  }
  std::vector<const NliInput*> view;
  for (const auto& in : inputs) view.push_back(&in);
  const auto p = input_probabilities(view, options);
  // As entailment_probability: a pair's only input gives its value, windows their largest.
  std::vector<double> out(pairs.size(), 0.0);
  std::vector<int> count(pairs.size(), 0);
  for (std::size_t o : owner) ++count[o];
  for (std::size_t i = 0; i < p.size(); ++i) {
    out[owner[i]] = count[owner[i]] == 1 ? p[i] : std::max(out[owner[i]], p[i]);
  }
  return out;
}

const std::vector<std::string>& NliModel::labels() const { return impl_->labels; }
int NliModel::entailment_index() const { return impl_->entailment; }
int NliModel::max_length() const { return impl_->max_length; }
const Tokenizer& NliModel::tokenizer() const { return *impl_->tokenizer; }
std::string NliModel::name() const {
  const bool int8 = impl_->encoder->precision() == Precision::kInt8;
  return "transformer " + impl_->encoder->config().model_type + (int8 ? " int8" : "") + " (" + impl_->dir + ")";
}

struct MaskedLm::Impl {
  std::string dir;
  std::unique_ptr<Encoder> encoder;
  std::shared_ptr<const Tokenizer> tokenizer;
  int max_length = 0;
  mutable std::atomic<int> in_flight{0};

  // What a pass would refuse, said before any pass runs.
  void check(const std::vector<int>& ids, const std::vector<int>& positions) const {
    if (static_cast<int>(ids.size()) > max_length) {
      throw host::ValueError("input of " + std::to_string(ids.size()) + " tokens is longer than the model's " +
                             std::to_string(max_length));
    }
    for (int p : positions) {
      if (p < 0 || static_cast<std::size_t>(p) >= ids.size()) {
        throw host::IndexError("masked position " + std::to_string(p) + " is outside the sequence of " +
                               std::to_string(ids.size()) + " tokens");
      }
    }
  }

  // After a pass: calls `sink(row, logits)` for every masked position of the sequence whose
  // hidden states start at row `first`, kMlmChunk positions per product of the output layer
  // (the same products whether the sequence ran alone or in a batch).
  template <typename Sink>
  void masked_logits(Workspace& ws, int first, const std::vector<int>& positions, Sink&& sink) const {
    const int vocab = encoder->config().vocab_size;
    int rows[kMlmChunk];
    for (std::size_t at = 0; at < positions.size(); at += kMlmChunk) {
      const std::size_t m = std::min<std::size_t>(kMlmChunk, positions.size() - at);
      for (std::size_t r = 0; r < m; ++r) rows[r] = first + positions[at + r];
      encoder->mlm_logits(ws, std::span<const int>(rows, m), ws.logits.data());
      for (std::size_t r = 0; r < m; ++r) sink(at + r, ws.logits.data() + r * static_cast<std::size_t>(vocab));
    }
  }

  // After a pass: the argmax of masked_logits for every masked position of every sequence
  // (its first row, its positions, where its ids go), through the same kMlmChunk products.
  struct Masked {
    int first;
    const std::vector<int>* positions;
    std::vector<int>* out;
  };
  void top1(Workspace& ws, const std::vector<Masked>& sequences) const {
    std::vector<int> rows;
    for (const Masked& s : sequences) {
      for (int p : *s.positions) rows.push_back(s.first + p);
    }
    std::vector<std::span<const int>> chunks;
    std::size_t at = 0;
    for (const Masked& s : sequences) {
      for (std::size_t i = 0; i < s.positions->size(); i += kMlmChunk) {
        chunks.emplace_back(rows.data() + at + i, std::min<std::size_t>(kMlmChunk, s.positions->size() - i));
      }
      at += s.positions->size();
    }
    std::vector<int> ids(rows.size());
    encoder->mlm_top1(ws, chunks, ids.data());
    at = 0;
    for (const Masked& s : sequences) {
      s.out->assign(ids.begin() + static_cast<long>(at), ids.begin() + static_cast<long>(at + s.positions->size()));
      at += s.positions->size();
    }
  }

  // One input alone: its pass, then head(ws).
  template <typename Head>
  void run(const std::vector<int>& ids, const std::vector<int>& positions, Head&& head) const {
    check(ids, positions);
    // The pass takes a share of the model's threads: all of them for one caller, one each
    // when as many callers as threads run passes at once.
    const int callers = ++in_flight;
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { --n; }
    } leave{in_flight};
    int team = 1;  // a power of two, so that the pool of workspaces holds few kinds
    while (team * 2 <= encoder->threads_per_pass() / callers) team *= 2;
    auto lease = encoder->acquire(0, team);
    Workspace& ws = *lease;
    encoder->forward(ids, {}, ws);
    head(ws);
  }

  // Every input in batched passes (plan_batches); after each, head(ws, batch) with the
  // indices of its inputs, input batch[k]'s rows starting at k * ws.length.
  template <typename Head>
  void run_batch(std::span<const MaskedLmInput* const> inputs, const BatchOptions& options, Head&& head) const {
    std::vector<int> tokens(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      check(inputs[i]->ids, inputs[i]->masked_positions);
      tokens[i] = static_cast<int>(inputs[i]->ids.size());
    }
    std::vector<std::span<const int>> ids;
    for (const std::vector<std::size_t>& batch : plan_batches(tokens, options)) {
      ids.clear();
      for (std::size_t i : batch) ids.emplace_back(inputs[i]->ids);
      // Room for one product of the output layer too, however short the inputs.
      auto lease = encoder->acquire(std::max({options.max_rows, bucket_length(tokens[batch.front()]), kMlmChunk}),
                                    options.threads);
      Workspace& ws = *lease;
      encoder->forward_batch(ids, {}, ws);
      head(ws, batch);
    }
  }
};

MaskedLm::MaskedLm(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MaskedLm::~MaskedLm() = default;

std::shared_ptr<const MaskedLm> MaskedLm::load(const std::string& dir, const LoadOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->dir = dir;
  impl->encoder = Encoder::load(dir, HeadKind::kMaskedLm, pass_threads(options));
  impl->tokenizer = Tokenizer::from_directory(dir);
  check_vocabulary(*impl->tokenizer, *impl->encoder, dir);
  impl->max_length = effective_max_length(*impl->encoder, options);
  return std::make_shared<const MaskedLm>(std::move(impl));
}

const Tokenizer& MaskedLm::tokenizer() const { return *impl_->tokenizer; }
int MaskedLm::max_length() const { return impl_->max_length; }
int MaskedLm::vocab_size() const { return impl_->encoder->config().vocab_size; }
std::string MaskedLm::name() const {
  return "transformer " + impl_->encoder->config().model_type + " (" + impl_->dir + ")";
}

std::vector<int> MaskedLm::predict_top1(const std::vector<int>& ids, const std::vector<int>& positions) const {
  std::vector<int> out;
  impl_->run(ids, positions, [&](Workspace& ws) { impl_->top1(ws, {{0, &positions, &out}}); });
  return out;
}

std::vector<std::vector<int>> MaskedLm::predict_top1_batch(std::span<const MaskedLmInput* const> inputs,
                                                           const BatchOptions& options) const {
  std::vector<std::vector<int>> out(inputs.size());
  std::vector<Impl::Masked> sequences;
  impl_->run_batch(inputs, options, [&](Workspace& ws, const std::vector<std::size_t>& batch) {
    sequences.clear();
    for (std::size_t k = 0; k < batch.size(); ++k) {
      sequences.push_back({static_cast<int>(k) * ws.length, &inputs[batch[k]]->masked_positions, &out[batch[k]]});
    }
    impl_->top1(ws, sequences);
  });
  return out;
}

std::vector<float> MaskedLm::logits(const std::vector<int>& ids, const std::vector<int>& positions) const {
  const auto vocab = static_cast<std::size_t>(vocab_size());
  std::vector<float> out(positions.size() * vocab);
  impl_->run(ids, positions, [&](Workspace& ws) {
    impl_->masked_logits(ws, 0, positions, [&](std::size_t row, const float* l) {
      std::copy_n(l, vocab, out.data() + row * vocab);
    });
  });
  return out;
}

std::vector<std::vector<float>> MaskedLm::logits_batch(std::span<const MaskedLmInput* const> inputs,
                                                       const BatchOptions& options) const {
  const auto vocab = static_cast<std::size_t>(vocab_size());
  std::vector<std::vector<float>> out(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) out[i].resize(inputs[i]->masked_positions.size() * vocab);
  impl_->run_batch(inputs, options, [&](Workspace& ws, const std::vector<std::size_t>& batch) {
    for (std::size_t k = 0; k < batch.size(); ++k) {
      std::vector<float>& o = out[batch[k]];
      impl_->masked_logits(ws, static_cast<int>(k) * ws.length, inputs[batch[k]]->masked_positions,
                           [&](std::size_t row, const float* l) { std::copy_n(l, vocab, o.data() + row * vocab); });
    }
  });
  return out;
}

}  // namespace models::transformer
