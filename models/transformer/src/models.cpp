/*
 * Runs transformer checkpoints for three tasks: scoring premise and hypothesis pairs, predicting
 * masked tokens, and decoding sequence-to-sequence output. Each loader pairs an encoder with the
 * tokenizer of the same directory, checks that they fit together and fixes the token limit before
 * it hands out a const model. A call leases a workspace, runs the encoder on it and then the head
 * on the same workspace, because the head reads what the pass left there. Batched calls group
 * inputs of equal padded length, longest first, and put the results back under the original
 * indices.
 */
#include "models/transformer/models.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "encoder.hpp"
#include "ops/gemm.hpp"
#include "host/errors.hpp"
#include "models/hub/hub.hpp"
#include "models/transformer/catalog.hpp"

namespace models::transformer {

// Sets the count shared by all of ops; pass_threads reads it when a model is loaded with threads
// 0.
void set_num_threads(int threads) { ops::set_gemm_threads(threads); }

// An existing directory wins over a catalog name, and a catalog name over a plain hub id. The
// error_code overload makes a path that cannot be examined count as no directory instead of
// throwing a filesystem error.
std::string resolve_model_dir(const std::string& dir_or_id) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir_or_id, ec)) return dir_or_id;
  if (auto pinned = recommended_model(dir_or_id)) return hub::snapshot_dir(*pinned);
  if (!hub::looks_like_model_id(dir_or_id)) {
    throw host::ValueError("no model directory '" + dir_or_id + "' (and it is not a Hugging Face model id)");
  }
  return hub::snapshot_dir(dir_or_id);
}
int num_threads() { return ops::gemm_threads(); }

namespace {

int pass_threads(const LoadOptions& o) {
  if (o.threads < 0) throw host::ValueError("threads must not be negative, got " + std::to_string(o.threads));
  return o.threads == 0 ? ops::gemm_threads() : o.threads;
}

// Zero means the encoder's own limit, and a larger request is lowered to it without an error: for
// an encoder of 512 tokens, 0 and 1000 both give 512, while 256 stays 256.
int effective_max_length(const Encoder& e, const LoadOptions& o) {
  if (o.max_length < 0) throw host::ValueError("max_length must not be negative, got " + std::to_string(o.max_length));
  return o.max_length == 0 ? e.max_tokens() : std::min(o.max_length, e.max_tokens());
}

std::string lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which the bytes of a UTF-8 label can be where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Token ids of the tokenizer must fit the embedding table, or the first call would fail
// with an index error far from the cause.
void check_vocabulary(const Tokenizer& tok, const Encoder& e, const std::string& dir) {
  // Only a tokenizer larger than the table is refused; a table with spare rows is accepted.
  if (tok.vocab_size() > static_cast<std::size_t>(e.config().vocab_size)) {
    throw host::ValueError("tokenizer of '" + dir + "' has " + std::to_string(tok.vocab_size()) +
                           " tokens but the model embeds only " + std::to_string(e.config().vocab_size));
  }
}

std::vector<double> softmax(const float* logits, int n) {
  // A single-logit head (a regression or binary "supported" score) is read as transformers
  // reads it: its sigmoid. The softmax of one logit would be 1 for every pair.
  if (n == 1) return {1.0 / (1.0 + std::exp(-static_cast<double>(logits[0])))};
  // Subtracting the largest logit keeps each exponent at or below zero, so exp cannot overflow,
  // and the sum is at least 1. Logits 1000 and 999 become 1 and 0.368, hence about 0.731 and
  // 0.269.
  double mx = logits[0];
  for (int i = 1; i < n; ++i) mx = std::max(mx, static_cast<double>(logits[i]));
  std::vector<double> p(static_cast<std::size_t>(n));
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += p[static_cast<std::size_t>(i)] = std::exp(logits[i] - mx);
  for (auto& v : p) v /= sum;
  return p;
}

}  // namespace

// A T5 checkpoint with its decoder (T5ForConditionalGeneration) scores pairs as MiniCheck-FT5
// does: "predict: " premise </s> hypothesis </s>, one decoder step from the start token, and the
// logits of the first tokens of its two answers, "0" (unsupported) and "1" (supported). The
// prompt's space is the premise's: sentencepiece starts every word with it, so "predict:"
// tokenized alone and then the premise give the ids of the text written whole.
constexpr std::string_view kSeq2SeqPrompt = "predict:";
// The order must match the answers tokenized in NliModel::load: logit i belongs to answer i, and
// load takes index 1 as the entailment class by default.
const std::vector<std::string> kSeq2SeqLabels = {"unsupported", "supported"};

// The model type alone does not decide: a T5 checkpoint that lists another architecture is loaded
// with a classification head instead.
bool is_seq2seq_checkpoint(const std::string& dir) {
  namespace fs = std::filesystem;
  const fs::path path = fs::path(dir) / "config.json";
  if (!fs::is_regular_file(path)) return false;  // Encoder::load says what is missing
  const ModelConfig c = ModelConfig::from_file(path.string());
  return c.model_type == "t5" &&
         std::find(c.architectures.begin(), c.architectures.end(), "T5ForConditionalGeneration") != c.architectures.end();
}

// Filled by NliModel::load and only read afterwards. What changes during a call lives in the
// leased Workspace, not here.
struct NliModel::Impl {
  std::string dir;
  std::unique_ptr<Encoder> encoder;
  std::shared_ptr<const Tokenizer> tokenizer;
  std::vector<std::string> labels;
  int entailment = 0;
  int max_length = 0;
  bool use_type_ids = false;
  // A seq2seq detector: the prompt's tokens before the premise and the answer tokens whose
  // logits are the labels' (empty for a classifier).
  std::vector<int> prefix;
  std::vector<int> label_tokens;

  // Tokens of the input left to the premise and the hypothesis.
  int room() const {
    // With a limit of 512, three special tokens around a pair and no prefix, 509 tokens are left.
    // The result can be negative for a tiny max_length, which load refuses.
    return max_length - static_cast<int>(tokenizer->num_special_tokens(true)) - static_cast<int>(prefix.size());
  }

  // After a pass of `count` sequences: their label logits, [count x labels].
  void label_logits(Workspace& ws, float* out) const {
    // Whether label_tokens is empty selects the head. The caller sizes `out` by labels.size(),
    // which fits the decoder branch because load adds one answer token for each name in
    // kSeq2SeqLabels.
    if (label_tokens.empty()) {
      encoder->classify_batch(ws, out);
    } else {
      encoder->decoder_logits(ws, label_tokens, out);
    }
  }

  // The prefix joins the premise in the first segment, so the special tokens are placed around
  // both as one text. in.type_ids stays empty for models that do not use them, and embeddings read
  // that as type 0.
  NliInput input(const std::vector<int>& premise, const std::vector<int>& hypothesis) const {
    std::vector<int> first;
    if (!prefix.empty()) {
      first.reserve(prefix.size() + premise.size());
      first.insert(first.end(), prefix.begin(), prefix.end());
      first.insert(first.end(), premise.begin(), premise.end());
    }
    Encoding enc = tokenizer->build_inputs(prefix.empty() ? premise : first, &hypothesis);
    NliInput in;
    in.ids = std::move(enc.ids);
    if (use_type_ids) in.type_ids = std::move(enc.type_ids);
    return in;
  }

  std::vector<double> run(const NliInput& in) const {
    // The lease has to last until the logits are read: label_logits works on the states that
    // forward leaves in this workspace.
    auto lease = encoder->acquire();
    Workspace& ws = *lease;
    encoder->forward(in.ids, in.type_ids, ws);
    std::vector<float> logits(labels.size());
    label_logits(ws, logits.data());
    std::vector<double> p = softmax(logits.data(), static_cast<int>(logits.size()));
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
// Defaulted where Impl is a complete type, which deleting one through a unique_ptr requires.
NliModel::~NliModel() = default;

// The steps depend on each other: the vocabulary check needs encoder and tokenizer, the token
// limit comes from the encoder, and room() is right only once the prefix is set. The model is
// returned after every check has passed, so no caller sees one that is partly set up.
std::shared_ptr<const NliModel> NliModel::load(const std::string& dir, const LoadOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->dir = dir;
  const bool seq2seq = is_seq2seq_checkpoint(dir);
  impl->encoder = Encoder::load(dir, seq2seq ? HeadKind::kSeq2SeqLm : HeadKind::kSequenceClassification,
                                pass_threads(options), options.precision);
  impl->tokenizer = Tokenizer::from_directory(dir);
  check_vocabulary(*impl->tokenizer, *impl->encoder, dir);
  impl->max_length = effective_max_length(*impl->encoder, options);
  const auto& cfg = impl->encoder->config();
  // A table with a single type row has no row for type 1, which tokenizers such as BERT's give the
  // second segment; check_token_ids would reject it. Such models get no type ids at all.
  impl->use_type_ids = cfg.architecture->token_types && cfg.type_vocab_size > 1;
  impl->labels = cfg.id2label;
  if (seq2seq) {
    impl->prefix = impl->tokenizer->tokenize_ids(kSeq2SeqPrompt);
    for (const char* answer : {"0", "1"}) {
      const auto ids = impl->tokenizer->tokenize_ids(answer);
      if (ids.empty()) throw host::ValueError("tokenizer of '" + dir + "' gives no token for the answer '" + answer + "'");
      impl->label_tokens.push_back(ids.front());
    }
    // Replaces the names from config.json, because these logits belong to answer tokens and not to
    // the outputs of a classification head.
    impl->labels = kSeq2SeqLabels;
  }
  // Three outputs without names become LABEL_0, LABEL_1 and LABEL_2. None of them starts with
  // "entail", so such a model loads only when options.entailment_label picks a class.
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
  // A seq2seq detector's "supported" class is its second unless named otherwise.
  const bool seq2seq_default = seq2seq && options.entailment_label.empty();
  // Index 1 is "supported" in kSeq2SeqLabels. In that case the loop below is skipped by its
  // condition; otherwise -1 marks that no class has been found yet.
  int found = seq2seq_default ? 1 : -1;
  for (std::size_t i = 0; i < impl->labels.size() && !seq2seq_default; ++i) {
    // Without a requested label, the name must begin with "entail" in any case: "ENTAILMENT"
    // matches, "not_entailment" does not. A requested label must match exactly, case included.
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
  // An index names the class by position, for labels that name nothing ("LABEL_1"), unless
  // a label is spelt so.
  const std::string& want = options.entailment_label;
  // Names were tried first, so this is reached only when no label is spelt like the number. The
  // limit of four digits keeps std::stoi from overflowing; an index past the last label leaves
  // found at -1 and ends in the error below.
  if (found < 0 && !want.empty() && want.size() <= 4 &&
      std::all_of(want.begin(), want.end(), [](unsigned char c) { return std::isdigit(c); })) {
    const int index = std::stoi(want);
    if (index < static_cast<int>(impl->labels.size())) found = index;
  }
  if (found < 0) {
    std::string names;
    for (const auto& l : impl->labels) names += (names.empty() ? "" : ", ") + l;
    throw host::ValueError("model '" + dir + "' has no " +
                           (options.entailment_label.empty() ? std::string("entailment label")
                                                             : "label '" + options.entailment_label + "'") +
                           " in id2label (labels: " + names +
                           "); name the class that means entailment with --entailment-label NAME|INDEX "
                           "(entailment_label= in Python)");
  }
  impl->entailment = found;
  // Two is the least that holds one premise token and one hypothesis token. It also makes room / 2
  // in pair_inputs at least 1, so its window is never empty.
  if (impl->room() < 2) {
    throw host::ValueError("max_length " + std::to_string(impl->max_length) + " is too short for a pair");
  }
  return std::make_shared<const NliModel>(std::move(impl));
}

// Scores the pair in exactly one pass and refuses one that does not fit; splitting a long premise
// into windows is left to pair_inputs.
std::vector<double> NliModel::label_probabilities(std::string_view premise, std::string_view hypothesis) const {
  const auto p = impl_->tokenizer->tokenize_ids(premise);
  const auto h = impl_->tokenizer->tokenize_ids(hypothesis);
  const int room = impl_->room();
  if (static_cast<int>(p.size() + h.size()) > room) {
    throw host::ValueError("pair of " + std::to_string(p.size()) + " + " + std::to_string(h.size()) +
                           " tokens does not fit the model's " + std::to_string(impl_->max_length) + "-token input");
  }
  return impl_->run(p, h);
}

// Gives one input when the pair fits, else several that each hold a window of the premise and the
// whole hypothesis. Callers take the largest entailment probability over them.
std::vector<NliInput> NliModel::pair_inputs(std::string_view premise, std::string_view hypothesis) const {
  const auto p = impl_->tokenizer->tokenize_ids(premise);
  const auto h = impl_->tokenizer->tokenize_ids(hypothesis);
  const int room = impl_->room();
  const int np = static_cast<int>(p.size());
  const int nh = static_cast<int>(h.size());
  std::vector<NliInput> out;
  if (np + nh <= room) {
    out.push_back(impl_->input(p, h));
    return out;
  }
  // This limit applies only once the pair does not fit, and it keeps at least half of the room for
  // the premise. With room 509, a hypothesis of 300 tokens passes beside 209 premise tokens but is
  // refused beside 210, as 300 exceeds 254.
  if (nh > room / 2) {
    throw host::ValueError("hypothesis of " + std::to_string(nh) + " tokens is too long to score against a premise of " +
                           std::to_string(np) + " tokens: the model takes " + std::to_string(impl_->max_length) +
                           " tokens and the hypothesis may use at most " + std::to_string(room / 2));
  }
  const int window = room - nh;
  // Neighbouring windows overlap by half, so a passage cut by the end of one can lie whole in the
  // next. The minimum of 1 keeps the loop moving when the window is a single token.
  const int stride = std::max(1, window / 2);
  std::vector<int> part;
  for (int start = 0;; start += stride) {
    // The last window is pulled back to end with the premise, so all windows are equally long and
    // can share batches. For 1100 premise tokens, window 500 and stride 250, they begin at 0, 250,
    // 500 and 600. The difference np - window is positive here because the pair did not fit.
    const int begin = std::min(start, np - window);
    part.assign(p.begin() + begin, p.begin() + begin + window);
    out.push_back(impl_->input(part, h));
    if (begin + window >= np) break;
  }
  return out;
}

// One supporting window is enough for a high score, since the maximum is taken and not the mean.
// The windows run one after the other; entailment_probabilities applies the same rule in batches.
double NliModel::entailment_probability(std::string_view premise, std::string_view hypothesis) const {
  const auto inputs = pair_inputs(premise, hypothesis);
  const auto entailment = static_cast<std::size_t>(impl_->entailment);
  if (inputs.size() == 1) return impl_->run(inputs[0])[entailment];
  double best = 0.0;
  for (const NliInput& in : inputs) best = std::max(best, impl_->run(in)[entailment]);
  return best;
}

namespace {

// Rounds up to a multiple of the tile: 33 tokens at a tile of 16 give 48. A tile of 0 or less
// counts as 1 and leaves the length as it is.
int padded_length(int tokens, int row_tile) {
  const int tile = std::max(1, row_tile);
  return (tokens + tile - 1) / tile * tile;
}

// plan_batches() for an encoder whose sequences are padded to `row_tile` rows (0: batches
// are not exact).
std::vector<std::vector<std::size_t>> plan_padded(std::span<const int> tokens, const BatchOptions& options,
                                                  int row_tile) {
  // Indices are sorted instead of the inputs, so each batch lists positions in the caller's array.
  // Every index ends up in exactly one batch, which lets callers write results straight to their
  // places.
  std::vector<std::size_t> order(tokens.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Grouping goes by padded length, not token count: at a tile of 16, inputs of 33 and 40 tokens
  // both take 48 rows and may share a pass.
  std::vector<int> length(tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) length[i] = padded_length(tokens[i], row_tile);
  // Longest first, so that the largest passes do not come last; ties keep their order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return length[a] > length[b]; });
  // Batches are exact only where the row tile makes them so; otherwise one input per pass.
  const bool batching = row_tile > 0;
  const long max_rows = std::max(1, options.max_rows);
  std::vector<std::vector<std::size_t>> out;
  for (std::size_t at = 0; at < order.size();) {
    const int l = length[order[at]];
    // The first input is taken before max_rows is looked at, so one that exceeds the limit still
    // gets a pass of its own. With max_rows 256 and length 48, five inputs make 240 rows and a
    // sixth would make 288, so it opens the next batch.
    std::size_t end = at + 1;
    if (batching) {
      while (end < order.size() && length[order[end]] == l && static_cast<long>(end - at + 1) * l <= max_rows) ++end;
    }
    out.emplace_back(order.begin() + static_cast<long>(at), order.begin() + static_cast<long>(end));
    at = end;
  }
  return out;
}

}  // namespace

// The free functions use the tile of ops, whereas MaskedLm asks its encoder for one, so the two
// can pad and group the same token counts differently.
int bucket_length(int tokens) { return padded_length(tokens, ops::row_tile()); }

std::vector<std::vector<std::size_t>> plan_batches(std::span<const int> tokens, const BatchOptions& options) {
  return plan_padded(tokens, options, ops::row_tile());
}

// The qualified name is needed: inside the class, plain bucket_length finds this member and would
// call itself without end.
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
  const int labels = static_cast<int>(impl_->labels.size());
  for (const std::vector<std::size_t>& batch : plan_batches(tokens, options)) {
    ids.clear();
    types.clear();
    for (std::size_t i : batch) {
      ids.emplace_back(inputs[i]->ids);
      // For a model without type ids, `types` stays empty for the whole batch instead of holding
      // empty spans.
      if (impl_->use_type_ids) types.emplace_back(inputs[i]->type_ids);
    }
    // All inputs of a batch have the same padded length, so the first stands for the rest. Taking
    // the larger value makes room for a single input longer than max_rows.
    auto lease = enc.acquire(std::max(options.max_rows, bucket_length(tokens[batch.front()])), options.threads);
    Workspace& ws = *lease;
    enc.forward_batch(ids, types, ws);
    logits.resize(batch.size() * static_cast<std::size_t>(labels));
    impl_->label_logits(ws, logits.data());
    for (std::size_t k = 0; k < batch.size(); ++k) {
      const auto p = softmax(logits.data() + k * static_cast<std::size_t>(labels), labels);
      // Row k of the logits belongs to the k-th input of this batch; batch[k] leads back to its
      // place in the caller's order.
      out[batch[k]] = p[static_cast<std::size_t>(impl_->entailment)];
    }
  }
  return out;
}

std::vector<double> NliModel::entailment_probabilities(
    std::span<const std::pair<std::string_view, std::string_view>> pairs, const BatchOptions& options) const {
  std::vector<NliInput> inputs;
  // owner[i] is the pair that input i came from. If the first of two pairs needs three windows and
  // the second fits whole, it holds 0 0 0 1.
  std::vector<std::size_t> owner;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    for (auto& in : pair_inputs(pairs[i].first, pairs[i].second)) {
      inputs.push_back(std::move(in));
      owner.push_back(i);
    }
  }
  // The pointers are taken only after `inputs` is complete, as a later push_back could move its
  // elements and leave them dangling.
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
  // Counts the single-input passes now running, so that they can share the threads; batched passes
  // are not counted. It is mutable because run is const, and atomic because callers on several
  // threads may share one model.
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
    // The row passed to sink is the index within `positions`, not the row of the hidden states.
    // ws.logits is overwritten by the next chunk, so sink must copy what it wants to keep.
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
    // A chunk never spans two sequences, which keeps the products the same as when each runs
    // alone. Were kMlmChunk 4, sequences with 6 and 3 positions would give chunks of 4, 2 and 3.
    // The spans point into `rows`, which must not grow from here on.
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
    // The ids come back in the order of `rows`, one sequence after the other, so the same running
    // offset cuts them apart again.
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
    // The destructor lowers the count on every way out, including an exception from acquire or
    // forward; otherwise later passes would go on with too small a team.
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { --n; }
    } leave{in_flight};
    // With 8 threads and 3 callers the share is 2, so the team is 2; a lone caller gets 8. With
    // more callers than threads the share is 0 and the team stays at 1. The size is fixed here for
    // the whole pass, even if other callers finish meanwhile.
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
    // An encoder whose row tile is 0 gets one input per pass, as plan_padded does not batch then.
    for (const std::vector<std::size_t>& batch : plan_padded(tokens, options, encoder->row_tile())) {
      ids.clear();
      for (std::size_t i : batch) ids.emplace_back(inputs[i]->ids);
      // Room for one product of the output layer too, however short the inputs.
      auto lease = encoder->acquire(
          std::max({options.max_rows, padded_length(tokens[batch.front()], encoder->row_tile()), kMlmChunk}),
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
  // options.precision is not handed on, so the default of Encoder::load applies, unlike in the
  // other two loaders.
  impl->encoder = Encoder::load(dir, HeadKind::kMaskedLm, pass_threads(options));
  impl->tokenizer = Tokenizer::from_directory(dir);
  check_vocabulary(*impl->tokenizer, *impl->encoder, dir);
  impl->max_length = effective_max_length(*impl->encoder, options);
  return std::make_shared<const MaskedLm>(std::move(impl));
}

int MaskedLm::bucket_length(int tokens) const { return padded_length(tokens, impl_->encoder->row_tile()); }

std::vector<std::vector<std::size_t>> MaskedLm::plan_batches(std::span<const int> tokens,
                                                             const BatchOptions& options) const {
  return plan_padded(tokens, options, impl_->encoder->row_tile());
}

const Tokenizer& MaskedLm::tokenizer() const { return *impl_->tokenizer; }
int MaskedLm::max_length() const { return impl_->max_length; }
int MaskedLm::vocab_size() const { return impl_->encoder->config().vocab_size; }
std::string MaskedLm::name() const {
  return "transformer " + impl_->encoder->config().model_type + " (" + impl_->dir + ")";
}

std::vector<int> MaskedLm::predict_top1(const std::vector<int>& ids, const std::vector<int>& positions) const {
  std::vector<int> out;
  // A lone sequence starts at row 0, so its positions are already the rows of the hidden states.
  impl_->run(ids, positions, [&](Workspace& ws) { impl_->top1(ws, {{0, &positions, &out}}); });
  return out;
}

std::vector<std::vector<int>> MaskedLm::predict_top1_batch(std::span<const MaskedLmInput* const> inputs,
                                                           const BatchOptions& options) const {
  // Sized once before the passes, because the Masked entries hold pointers to its elements.
  std::vector<std::vector<int>> out(inputs.size());
  std::vector<Impl::Masked> sequences;
  impl_->run_batch(inputs, options, [&](Workspace& ws, const std::vector<std::size_t>& batch) {
    sequences.clear();
    for (std::size_t k = 0; k < batch.size(); ++k) {
      // Sequences lie ws.length rows apart, padding included: at length 48, position 5 of the
      // third input (k = 2) is row 101.
      sequences.push_back({static_cast<int>(k) * ws.length, &inputs[batch[k]]->masked_positions, &out[batch[k]]});
    }
    impl_->top1(ws, sequences);
  });
  return out;
}

// Returns positions.size() rows of vocab_size() floats one after the other, in the order in which
// the positions were given, not sorted.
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
  // Each result gets its full size before the passes, since the sink writes by offset. An input
  // without masked positions keeps an empty vector.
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

struct Seq2SeqLm::Impl {
  std::string dir;
  std::unique_ptr<Encoder> encoder;
  std::shared_ptr<const Tokenizer> tokenizer;
  int max_length = 0;

  // One pass over the encoder input and the whole decoder input: the logits of every position.
  void run(const std::vector<int>& ids, const std::vector<int>& decoder_ids, float* out) const {
    if (static_cast<int>(ids.size()) > max_length) {
      throw host::ValueError("input of " + std::to_string(ids.size()) + " tokens is longer than the model's " +
                             std::to_string(max_length));
    }
    if (decoder_ids.empty()) throw host::ValueError("decoder input is empty: it starts with the start token");
    // The workspace must hold the longer of the two sequences, and the decoder input may outgrow
    // the encoder's. Asking for at least max_tokens() makes all shorter calls request the same
    // size.
    const int rows = std::max(static_cast<int>(ids.size()), static_cast<int>(decoder_ids.size()));
    auto lease = encoder->acquire(std::max(rows, encoder->max_tokens()));
    Workspace& ws = *lease;
    ws.decoder_ids = decoder_ids;
    // Declared after the lease, so it is destroyed first: the ids are cleared while the workspace
    // is still held, even when a pass throws. Without this, the next user of the workspace could
    // find the decoder input of this call.
    struct Reset {
      Workspace& ws;
      ~Reset() { ws.decoder_ids.clear(); }
    } reset{ws};
    encoder->forward(ids, {}, ws);
    // No label tokens are named here, so `out` receives the whole vocabulary for each decoder
    // position and must hold decoder_ids.size() * vocab_size floats.
    encoder->decoder_logits(ws, {}, out);
  }
};

Seq2SeqLm::Seq2SeqLm(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Seq2SeqLm::~Seq2SeqLm() = default;

std::shared_ptr<const Seq2SeqLm> Seq2SeqLm::load(const std::string& dir, const LoadOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->dir = dir;
  impl->encoder = Encoder::load(dir, HeadKind::kSeq2SeqLm, pass_threads(options), options.precision);
  impl->tokenizer = Tokenizer::from_directory(dir);
  check_vocabulary(*impl->tokenizer, *impl->encoder, dir);
  impl->max_length = effective_max_length(*impl->encoder, options);
  return std::make_shared<const Seq2SeqLm>(std::move(impl));
}

const Tokenizer& Seq2SeqLm::tokenizer() const { return *impl_->tokenizer; }
int Seq2SeqLm::vocab_size() const { return impl_->encoder->config().vocab_size; }
int Seq2SeqLm::decoder_start_token() const { return impl_->encoder->config().decoder_start_token_id; }
int Seq2SeqLm::eos_token() const { return impl_->encoder->config().eos_token_id; }
std::string Seq2SeqLm::name() const {
  const bool int8 = impl_->encoder->precision() == Precision::kInt8;
  return "transformer " + impl_->encoder->config().model_type + (int8 ? " int8" : "") + " (" + impl_->dir + ")";
}

std::vector<float> Seq2SeqLm::logits(const std::vector<int>& ids, const std::vector<int>& decoder_ids) const {
  std::vector<float> out(decoder_ids.size() * static_cast<std::size_t>(vocab_size()));
  impl_->run(ids, decoder_ids, out.data());
  return out;
}

// Greedy decoding: each step takes the most likely next token and appends it. Nothing is kept
// between steps, so the encoder and the whole decoder input run again each time, and a step costs
// more as the output grows.
std::vector<int> Seq2SeqLm::generate(const std::vector<int>& ids, int max_new_tokens) const {
  std::vector<int> decoder{decoder_start_token()};
  const auto vocab = static_cast<std::size_t>(vocab_size());
  std::vector<float> out;
  for (int step = 0; step < max_new_tokens; ++step) {
    out.resize(decoder.size() * vocab);
    impl_->run(ids, decoder, out.data());
    // Only the last row predicts a new token: with three decoder tokens, row 2 scores the fourth.
    // On equal logits max_element returns the first, hence the lowest id.
    const float* last = out.data() + (decoder.size() - 1) * vocab;
    const int next = static_cast<int>(std::max_element(last, last + vocab) - last);
    decoder.push_back(next);
    if (next == eos_token()) break;
  }
  // The start token is dropped, but an end token that stopped the loop stays in the result. With
  // max_new_tokens at 0 or below, no pass runs and the result is empty.
  return {decoder.begin() + 1, decoder.end()};
}

}  // namespace models::transformer
