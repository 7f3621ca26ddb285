// The transformer engine's masked LM (a BERT-style Hugging Face directory) behind the masked-LM
// interface. Built in when the engine is.
//
// A predict_masked batch is planned into length-bucketed batched passes and those passes are
// spread over the process's pool of model workers (pass_pool.hpp), each pass on one thread:
// one thread per pass is 4-5 times faster per input than one pass on every core, and batches
// of equal length make products large enough to run near the core's peak. The pool is shared
// by every model in the process, so several jobs' batches (and NLI passes) interleave in one
// queue and no core idles while any has work left.
#include <algorithm>
#include <memory>

#include "masked_lm_loader.hpp"
#include "host/errors.hpp"
#include "models/transformer/models.hpp"
#include "model_index.hpp"
#include "pass_pool.hpp"

namespace models {

namespace {

namespace tf = transformer;

using detail::kBatchRows;
using detail::TeamLoan;

class TransformerMaskedLm final : public MaskedLm {
 public:
  TransformerMaskedLm(std::shared_ptr<const tf::MaskedLm> model, int threads)
      : model_(std::move(model)), tokenizer_(model_->tokenizer()), threads_(threads), workers_(detail::pass_pool(threads)) {}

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
    std::vector<tf::MaskedLmInput> inputs(batch.size());
    std::vector<int> tokens(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      inputs[i].ids = batch[i].ids;
      inputs[i].masked_positions.assign(batch[i].masked_positions.begin(), batch[i].masked_positions.end());
      tokens[i] = static_cast<int>(batch[i].ids.size());
    }
    const std::vector<std::vector<std::size_t>> plan = model_->plan_batches(tokens, {.max_rows = kBatchRows});
    std::vector<std::vector<int>> out(batch.size());
    // A pass takes idle workers' cores as a team when nothing else is queued (a short
    // document, one job); the team changes the speed only, never a result.
    workers_.run(static_cast<int>(plan.size()), [&](int b) {
      const std::vector<std::size_t>& members = plan[static_cast<std::size_t>(b)];
      std::vector<const tf::MaskedLmInput*> view;
      view.reserve(members.size());
      for (std::size_t i : members) view.push_back(&inputs[i]);
      const TeamLoan loan(workers_, static_cast<int>(members.size()) * model_->bucket_length(tokens[members.front()]),
                          threads_);
      std::vector<std::vector<int>> got = model_->predict_top1_batch(view, {.max_rows = kBatchRows, .threads = loan.team()});
      for (std::size_t k = 0; k < members.size(); ++k) out[members[k]] = std::move(got[k]);
    }, {.most = threads_});
    return out;
  }

 private:
  std::shared_ptr<const tf::MaskedLm> model_;
  const tf::Tokenizer& tokenizer_;
  int threads_;  // this model's share of the workers (0: all)
  host::ThreadPool& workers_;
};

// One copy of a directory's weights while any model uses it, however many thread counts ask.
std::shared_ptr<const tf::MaskedLm> shared_model(const std::string& dir) {
  return detail::shared_load<const tf::MaskedLm>("masked-lm weights\n" + dir,
                                                 [&] { return tf::MaskedLm::load(dir); });
}

}  // namespace

// The loader of a model directory (or a model id in the local Hugging Face cache).
MaskedLmLoader default_masked_lm_loader() {
  return [](const std::string& dir_or_id, int threads) -> std::shared_ptr<const MaskedLm> {
    return std::make_shared<TransformerMaskedLm>(shared_model(tf::resolve_model_dir(dir_or_id)), threads);
  };
}

}  // namespace models
