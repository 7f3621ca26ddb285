// Hugging Face encoder models run on the CPU: a natural-language-inference cross-encoder
// (premise/hypothesis -> entailment probability) and a masked language model.
//
//   auto nli = models::transformer::NliModel::load("/models/nli-deberta-v3-base");
//   double p = nli->entailment_probability("A man is sleeping.", "A person rests.");
//
//   auto mlm = models::transformer::MaskedLm::load("/models/bert-base-uncased");
//   const auto& tok = mlm->tokenizer();
//   auto enc = tok.encode("The capital of France is [MASK].");
//   std::vector<int> best = mlm->predict_top1(enc.ids, {6});   // id of "paris"
//
// A model directory holds config.json, model.safetensors (or shards named by
// model.safetensors.index.json) and a tokenizer (tokenizer.json,
// or spm.model, sentencepiece.bpe.model or vocab.txt). Supported: BERT (model_type "bert"),
// RoBERTa ("roberta", "xlm-roberta", "camembert"), DeBERTa-v2/v3 ("deberta-v2"), DistilBERT,
// ALBERT, ELECTRA, ModernBERT, BART (encoder-decoder, NLI only) and T5 (Seq2SeqLm; as an NLI
// model, a seq2seq detector read at one decoder step); masked-LM heads of BERT, RoBERTa,
// DeBERTa, DistilBERT and ModernBERT. catalog.hpp lists what a machine holds. Loading fails
// with host::ValueError for a directory without these files, an unsupported architecture
// (named), an unsupported tokenizer component (named) or a corrupt file.
//
// Compute is fp32 (or int8 in the encoder layers, LoadOptions::precision); float matrix
// products go to single-threaded OpenBLAS. A loaded model is
// immutable and shared; every call takes its own scratch buffers (and, with more than one
// thread per pass, its own team of threads) from a pool sized at load, so a warm forward pass
// allocates nothing and calls from many threads at once are safe and independent. The thread
// layout is fixed when a model is loaded: LoadOptions::threads per pass, times however many
// callers run passes at once; nothing process-wide changes during a pass.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/transformer/tokenizer.hpp"

namespace models::transformer {

// Threads of one forward pass for models loaded afterwards whose LoadOptions::threads is 0;
// <= 0 means the machine's cores, which is also the setting until this is called.
void set_num_threads(int threads);
int num_threads();

// The directory of a model given either as a directory or as a Hugging Face model id
// ("cross-encoder/nli-deberta-v3-base", optionally "@<branch, tag or commit>"): the snapshot in
// the local Hugging Face cache ($HF_HUB_CACHE, else $HF_HOME/hub, else
// ~/.cache/huggingface/hub) when it is there, used without any network call; else fetched from
// the hub into that cache (models/hub/hub.hpp; never with $HF_HUB_OFFLINE set).
// host::ValueError for an unknown model or a bad id, host::GeneralError for a failed fetch.
std::string resolve_model_dir(const std::string& dir_or_id);

// How the encoder layers' dense products run. kInt8: their weights quantized per output channel
// at load (symmetric, [-127, 127]), each product's input quantized per row as it runs, the
// products accumulated exactly in int32 (AVX-VNNI or AVX2 kernels, a portable loop otherwise);
// embeddings, norms, attention softmax, DeBERTa's relative projections, the pooler and the
// classifier stay float. Faster than kFp32 by what the processor's int8 products gain (`make
// bench-compare` measures it on trained checkpoints), a quarter of the layers' memory, and
// entailment probabilities within a few hundredths of kFp32's (the test suite bounds the
// difference per model). Results are as deterministic as kFp32's: the same whatever
// the threads, batches or processor.
enum class Precision { kFp32, kInt8 };

struct LoadOptions {
  // Longest input of one forward pass in tokens; 0: the model's limit (at most 512).
  int max_length = 0;
  // The id2label name of the entailment class, or its index when no label is spelt so; "":
  // the label whose lower-cased name starts with "entail" (ENTAILMENT, entailment, Entails, ...).
  std::string entailment_label = {};
  // Threads of one forward pass (each pass's own team; the products of a pass are shared out
  // over it). 0: set_num_threads()'s value. A masked LM's passes divide them among the
  // callers in flight (one caller: all; as many callers as threads: one each).
  int threads = 0;
  // Of the encoder layers' dense products (see Precision). Read by NliModel::load; a MaskedLm
  // runs fp32 whatever this says.
  Precision precision = Precision::kFp32;
};

// One model input of a premise/hypothesis pair: the whole pair, or the hypothesis with one
// window of a long premise; special tokens included.
struct NliInput {
  std::vector<int> ids;
  std::vector<int> type_ids;  // empty when the model takes none
};

struct BatchOptions {
  // Rows (sequences x padded length) of one batched pass at most; a longer input runs alone.
  int max_rows = 1024;
  // Threads of each pass.
  int threads = 1;
};

// The length an input of `tokens` tokens is padded to in a batched pass: a multiple of the
// engine's row tile, so that every row rounds as it does in a pass of its own.
int bucket_length(int tokens);

// The batched passes a set of inputs of these token counts runs in: inputs sorted by
// bucket_length, longest first (ties in their order), and each bucket cut into batches of at
// most options.max_rows rows (an input longer than that alone). Where the row tile does not
// make batches exact, every input is a batch of its own. Each batch lists indices into
// `tokens`. The batched calls below run their inputs so; a caller that spreads batches over
// its own workers plans them with this too.
std::vector<std::vector<std::size_t>> plan_batches(std::span<const int> tokens, const BatchOptions& options = {});

class NliModel {
 public:
  static std::shared_ptr<const NliModel> load(const std::string& dir, const LoadOptions& options = {});

  // softmax(logits)[entailment label] for the pair tokenized as the model expects it
  // ([CLS] premise [SEP] hypothesis [SEP] or its RoBERTa/DeBERTa equivalent).
  //
  // The hypothesis is never truncated. When the pair does not fit in max_length(), the
  // premise is cut into overlapping windows (each as long as the room beside the hypothesis
  // allows, advancing by half a window, the last one ending at the premise's end), every
  // window is scored with the whole hypothesis, and the largest probability is returned:
  // the hypothesis is supported when some part of the premise supports it. A hypothesis so
  // long that it would leave less than half of the input to the premise is a
  // host::ValueError that gives both lengths.
  double entailment_probability(std::string_view premise, std::string_view hypothesis) const;

  // The inputs entailment_probability runs for a pair (one, or one per premise window; the
  // pair's probability is their largest). Throws as entailment_probability does.
  std::vector<NliInput> pair_inputs(std::string_view premise, std::string_view hypothesis) const;

  // The entailment probability of every input, computed in batched passes: the inputs are
  // sorted by length into buckets whose members are padded to the same length (a multiple of
  // the engine's row tile, so no input is padded by more than that), and each bucket runs in
  // batches of at most options.max_rows rows. Every result equals, bit for bit, what one
  // pass over that input alone gives.
  std::vector<double> input_probabilities(std::span<const NliInput* const> inputs,
                                          const BatchOptions& options = {}) const;

  // entailment_probability of every pair through input_probabilities.
  std::vector<double> entailment_probabilities(
      std::span<const std::pair<std::string_view, std::string_view>> pairs, const BatchOptions& options = {}) const;

  // The length an input of `tokens` tokens is padded to in a batch (bucket_length()).
  int bucket_length(int tokens) const;

  // The probabilities of every label, in id2label order, for a pair that fits in one window
  // (host::ValueError otherwise).
  std::vector<double> label_probabilities(std::string_view premise, std::string_view hypothesis) const;

  const std::vector<std::string>& labels() const;
  int entailment_index() const;
  int max_length() const;
  const Tokenizer& tokenizer() const;
  // "transformer deberta-v2 (<dir>)": names the engine, the architecture and the directory
  // ("transformer deberta-v2 int8 (<dir>)" with Precision::kInt8).
  std::string name() const;

  ~NliModel();
  struct Impl;
  explicit NliModel(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// One input of a masked LM: a whole model input (special tokens included) and the positions
// that hold the mask token.
struct MaskedLmInput {
  std::vector<int> ids;
  std::vector<int> masked_positions;
};

class MaskedLm {
 public:
  static std::shared_ptr<const MaskedLm> load(const std::string& dir, const LoadOptions& options = {});

  const Tokenizer& tokenizer() const;
  int max_length() const;
  int vocab_size() const;  // rows of the output layer (may exceed the tokenizer's vocabulary)
  std::string name() const;

  // The most probable token id at each masked position (the first one on a tie). input_ids
  // is a whole model input, special tokens included, at most max_length() long; positions
  // index into it. Logits are computed only at those positions.
  std::vector<int> predict_top1(const std::vector<int>& input_ids, const std::vector<int>& masked_positions) const;

  // The length an input of `tokens` tokens is padded to in a batch: bucket_length(), or the
  // input's own length where the model's rows round alone whatever the rows run with them
  // (BERT and RoBERTa, whose products are all on packed weights).
  int bucket_length(int tokens) const;
  // plan_batches() with this model's bucket_length: the passes predict_top1_batch runs.
  std::vector<std::vector<std::size_t>> plan_batches(std::span<const int> tokens, const BatchOptions& options = {}) const;

  // predict_top1 of every input, computed in batched passes (plan_batches: buckets of one
  // padded length, at most options.max_rows rows a pass), logits again only at the masked
  // positions. Every result equals, bit for bit, what predict_top1 gives that input alone.
  // Throws as predict_top1 does for the first bad input, before any pass.
  std::vector<std::vector<int>> predict_top1_batch(std::span<const MaskedLmInput* const> inputs,
                                                   const BatchOptions& options = {}) const;

  // The vocabulary logits at each masked position, row-major [positions x vocab_size()].
  std::vector<float> logits(const std::vector<int>& input_ids, const std::vector<int>& masked_positions) const;
  // logits() of every input, in the batched passes of predict_top1_batch; bit for bit the same.
  std::vector<std::vector<float>> logits_batch(std::span<const MaskedLmInput* const> inputs,
                                               const BatchOptions& options = {}) const;

  ~MaskedLm();
  struct Impl;
  explicit MaskedLm(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// An encoder-decoder language model (T5, Flan-T5): the output layer's logits over a decoder
// input, and greedy decoding. NliModel::load runs the same checkpoints as detectors.
//
//   auto lm = models::transformer::Seq2SeqLm::load("google/flan-t5-small");
//   auto out = lm->generate(lm->tokenizer().encode("translate English to German: Thank you.").ids, 8);
class Seq2SeqLm {
 public:
  // host::ValueError for a checkpoint without a decoder (T5EncoderModel) or of another family.
  static std::shared_ptr<const Seq2SeqLm> load(const std::string& dir, const LoadOptions& options = {});

  const Tokenizer& tokenizer() const;
  int vocab_size() const;
  int decoder_start_token() const;
  int eos_token() const;
  std::string name() const;

  // The vocabulary logits at every decoder position, [decoder_ids.size() x vocab_size()], for
  // an encoder input (special tokens included) and a decoder input starting with
  // decoder_start_token().
  std::vector<float> logits(const std::vector<int>& input_ids, const std::vector<int>& decoder_ids) const;

  // Greedy decoding: up to max_new_tokens tokens after the start token, stopping after
  // eos_token(); the start token is not returned.
  std::vector<int> generate(const std::vector<int>& input_ids, int max_new_tokens) const;

  ~Seq2SeqLm();
  struct Impl;
  explicit Seq2SeqLm(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace models::transformer
