// The embedded default masked language model of BLANC-help: no weights, no download,
// deterministic. It is a baseline, honest about what it is: its name() says so, and BLANC
// results computed with it carry that name.
//
// Tokenizer: BERT's basic tokenization (control characters dropped, lower-cased, accents
// stripped, split at white space and around every punctuation and CJK character); every word
// is one token, so no "##" pieces arise. The vocabulary is built from the text it sees: a new
// word gets the next id, and ids stay fixed for the life of the model.
//
// Predictor: a masked token is filled with a token that occurs in the visible part of the same
// input next to the same neighbours — a token found between the masked token's left and right
// neighbours scores 4, one found after its left neighbour or before its right neighbour scores
// 1, per occurrence; the highest total wins, ties going to the token seen first. With no such
// token it predicts [UNK], which is never right. So it can fill in a word only when the input
// shows it in the same local context, which is what a summary adds in the help input.
//
//   blanc_help::BuiltinMaskedLm lm;
//   lm.tokenize("Héllo, World!");   // {"hello", ",", "world", "!"}
//
// Thread-safe: the vocabulary is guarded by a lock; prediction reads only its inputs.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "models/masked_lm.hpp"

namespace models {

class BuiltinMaskedLm final : public MaskedLm {
 public:
  BuiltinMaskedLm();
  ~BuiltinMaskedLm() override;

  static constexpr std::string_view kName = "builtin context-copy masked LM (no neural weights)";

  std::string name() const override { return std::string(kName); }
  std::vector<std::string> tokenize(std::string_view text) const override;
  std::vector<int> token_ids(const std::vector<std::string>& tokens) const override;
  std::string id_to_token(int id) const override;
  size_t vocab_size() const override;
  int cls_id() const override { return kCls; }
  int sep_id() const override { return kSep; }
  int mask_id() const override { return kMask; }
  int unk_id() const override { return kUnk; }
  std::vector<std::vector<int>> predict_masked(const std::vector<MaskedInput>& batch) const override;

  // The prediction for one input (what predict_masked does for each).
  std::vector<int> predict_one(const MaskedInput& input) const;

 private:
  static constexpr int kPad = 0, kUnk = 1, kCls = 2, kSep = 3, kMask = 4, kFirstWord = 5;
  struct Vocabulary;
  std::unique_ptr<Vocabulary> vocab_;
};

}  // namespace models
