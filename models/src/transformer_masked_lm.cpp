// The transformer engine's masked LM (a BERT-style Hugging Face directory) behind the masked-LM
// interface. Built in when the engine is.
#include <memory>

#include "masked_lm_loader.hpp"
#include "host/errors.hpp"
#include "models/transformer/models.hpp"

namespace models {

namespace {

namespace tf = transformer;

class TransformerMaskedLm final : public MaskedLm {
 public:
  explicit TransformerMaskedLm(std::shared_ptr<const tf::MaskedLm> model)
      : model_(std::move(model)), tokenizer_(model_->tokenizer()) {}

  std::string name() const override { return model_->name(); }

  std::vector<std::string> tokenize(std::string_view text) const override {
    std::vector<std::string> out;
    for (int id : tokenizer_.tokenize_ids(text)) out.emplace_back(tokenizer_.id_to_token(id));
    return out;
  }

  std::vector<int> token_ids(const std::vector<std::string>& tokens) const override {
    std::vector<int> out;
    out.reserve(tokens.size());
    for (const std::string& t : tokens) {
      const std::optional<int> id = tokenizer_.token_to_id(t);
      out.push_back(id ? *id : tokenizer_.unk_id());
    }
    return out;
  }

  std::string id_to_token(int id) const override {
    const std::string_view t = tokenizer_.id_to_token(id);
    if (t.empty() && (id < 0 || static_cast<size_t>(id) >= tokenizer_.vocab_size()))
      throw host::IndexError("token id " + std::to_string(id) + " outside the vocabulary of " +
                             std::to_string(tokenizer_.vocab_size()));
    return std::string(t);
  }

  size_t vocab_size() const override { return tokenizer_.vocab_size(); }
  int cls_id() const override { return tokenizer_.cls_id(); }
  int sep_id() const override { return tokenizer_.sep_id(); }
  int mask_id() const override { return tokenizer_.mask_id(); }
  int unk_id() const override { return tokenizer_.unk_id(); }
  size_t max_input_length() const override { return static_cast<size_t>(model_->max_length()); }

  std::vector<std::vector<int>> predict_masked(const std::vector<MaskedInput>& batch) const override {
    std::vector<std::vector<int>> out;
    out.reserve(batch.size());
    for (const MaskedInput& in : batch) {
      std::vector<int> positions(in.masked_positions.begin(), in.masked_positions.end());
      out.push_back(model_->predict_top1(in.ids, positions));
    }
    return out;
  }

 private:
  std::shared_ptr<const tf::MaskedLm> model_;
  const tf::Tokenizer& tokenizer_;
};

}  // namespace

// The loader of a model directory (or a model id in the local Hugging Face cache).
MaskedLmLoader default_masked_lm_loader() {
  return [](const std::string& dir_or_id) -> std::shared_ptr<const MaskedLm> {
    return std::make_shared<TransformerMaskedLm>(tf::MaskedLm::load(tf::resolve_model_dir(dir_or_id)));
  };
}

}  // namespace models
