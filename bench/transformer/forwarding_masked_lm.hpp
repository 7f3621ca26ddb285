// A masked LM that answers for its tokenizer and vocabulary as another one does: the base of
// benchmark wrappers that change only how predictions are made, recorded or counted.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "models/masked_lm.hpp"

class ForwardingMaskedLm : public models::MaskedLm {
 public:
  explicit ForwardingMaskedLm(std::shared_ptr<const models::MaskedLm> lm) : lm_(std::move(lm)) {}
  // One that outlives this wrapper, not owned.
  explicit ForwardingMaskedLm(const models::MaskedLm& lm)
      : lm_(std::shared_ptr<const models::MaskedLm>(std::shared_ptr<const void>(), &lm)) {}

  std::string name() const override { return lm_->name(); }
  std::vector<std::string> tokenize(std::string_view text) const override { return lm_->tokenize(text); }
  std::vector<int> token_ids(const std::vector<std::string>& tokens) const override {
    return lm_->token_ids(tokens);
  }
  std::string id_to_token(int id) const override { return lm_->id_to_token(id); }
  size_t vocab_size() const override { return lm_->vocab_size(); }
  int cls_id() const override { return lm_->cls_id(); }
  int sep_id() const override { return lm_->sep_id(); }
  int mask_id() const override { return lm_->mask_id(); }
  int unk_id() const override { return lm_->unk_id(); }
  size_t max_input_length() const override { return lm_->max_input_length(); }

 private:
  std::shared_ptr<const models::MaskedLm> lm_;
};
