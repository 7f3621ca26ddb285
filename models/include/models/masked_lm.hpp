// The masked language model that BLANC-help asks to fill in masked words.
//
// BlancHelp needs four things of a model: its tokenizer (text to WordPiece-style token
// strings, "##" marking a continuation piece), the ids of those strings and back, the ids of
// the special tokens, and the top-1 prediction at the masked positions of a batch of inputs.
// Any masked LM with a WordPiece-like vocabulary fits: the builtin one (builtin_masked_lm.hpp)
// and, through a thin adapter, a BERT-style transformer with an MLM head.
//
//   class MyLm final : public models::MaskedLm { ... };
//   MyLm lm;
//   blanc_help::BlancHelp blanc(lm);
//   double score = blanc.eval_once(document, summary);
//
// Implementations must be safe to call from several threads at once when they are shared
// (BlancHelp holds a const reference and calls only const members).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace models {

// One model input: token ids with the special tokens already in place ([CLS] first, [SEP]
// last), token type ids all 0 and attention over every token, and the positions that hold
// [MASK], in increasing order.
struct MaskedInput {
  std::vector<int> ids;
  std::vector<size_t> masked_positions;
};

class MaskedLm {
 public:
  virtual ~MaskedLm() = default;

  // What the model is, for results and logs ("bert-base-uncased", "builtin ...").
  virtual std::string name() const = 0;

  // The token strings of a text, without special tokens and without truncation, after the
  // model's own normalisation (lower-casing, accent stripping, ...). A continuation piece
  // starts with "##".
  virtual std::vector<std::string> tokenize(std::string_view text) const = 0;

  // The id of each token string; a string outside the vocabulary gets unk_id().
  virtual std::vector<int> token_ids(const std::vector<std::string>& tokens) const = 0;

  // The token string of an id; host::IndexError for an id outside the vocabulary.
  virtual std::string id_to_token(int id) const = 0;

  virtual size_t vocab_size() const = 0;

  virtual int cls_id() const = 0;
  virtual int sep_id() const = 0;
  virtual int mask_id() const = 0;
  virtual int unk_id() const = 0;

  // Longest input the model takes, special tokens included.
  virtual size_t max_input_length() const { return 512; }

  // For every input of the batch, the id of the most likely token over the whole vocabulary
  // at each of its masked positions, in the order of masked_positions. Inputs may differ in
  // length; the result must not depend on how inputs are grouped into batches.
  virtual std::vector<std::vector<int>> predict_masked(
      const std::vector<MaskedInput>& batch) const = 0;
};

// The masked LM a run names: "builtin" (or empty) the embedded BuiltinMaskedLm, else a
// BERT-style model directory or a model id of the local Hugging Face cache, read by the
// transformer engine. host::ValueError when it is neither (or `threads` is negative),
// host::ImportError when this build has no engine for a directory or the model cannot be
// loaded.
//
// A transformer model's predict_masked runs a batch in length-bucketed batched passes, each
// on one thread, at most `threads` at once (0: as many as there are workers) on the
// process's one pool of model workers, which the NLI models share; models of one directory
// share its weights while both live. The thread count changes the speed only, never a
// prediction. Each call loads afresh: models::ModelCache (models/model_cache.hpp) is what
// keeps a model for a run.
std::shared_ptr<const MaskedLm> load_masked_lm(const std::string& choice, int threads = 0);

}  // namespace models
