// The transformer engine's masked LM (a BERT-style Hugging Face directory) behind the masked-LM
// interface. Built in when the engine is.
//
// A predict_masked batch is planned into length-bucketed batched passes and those passes are
// spread over a pool of workers, each pass on one thread: one thread per pass is 4-5 times
// faster per input than one pass on every core, and batches of equal length make products
// large enough to run near the core's peak. The pool of a thread count is shared by every
// caller in the process, so several jobs' batches interleave in one queue and no core idles
// while any has work left.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "masked_lm_loader.hpp"
#include "host/errors.hpp"
#include "models/transformer/models.hpp"
#include "scoring_scheduler.hpp"

namespace models {

namespace {

namespace tf = transformer;

using detail::kBatchRows;
using detail::TeamLoan;

int cores() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

// The process's pool of `threads` workers (0: the machine's cores), made on first use and
// never destroyed (modules may still call during process exit).
detail::ScoringScheduler& shared_workers(int threads) {
  static std::mutex mu;
  static auto* pools = new std::map<int, std::unique_ptr<detail::ScoringScheduler>>();
  const int n = threads > 0 ? threads : cores();
  std::lock_guard lock(mu);
  std::unique_ptr<detail::ScoringScheduler>& pool = (*pools)[n];
  if (!pool) pool = std::make_unique<detail::ScoringScheduler>(n);
  return *pool;
}

class TransformerMaskedLm final : public MaskedLm {
 public:
  TransformerMaskedLm(std::shared_ptr<const tf::MaskedLm> model, int threads)
      : model_(std::move(model)), tokenizer_(model_->tokenizer()), workers_(shared_workers(threads)) {}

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
    const std::vector<std::vector<std::size_t>> plan = tf::plan_batches(tokens, {.max_rows = kBatchRows});
    std::vector<std::vector<int>> out(batch.size());
    // A pass takes idle workers' cores as a team when nothing else is queued (a short
    // document, one job); the team changes the speed only, never a result.
    workers_.run(static_cast<int>(plan.size()), [&](int b) {
      const std::vector<std::size_t>& members = plan[static_cast<std::size_t>(b)];
      std::vector<const tf::MaskedLmInput*> view;
      view.reserve(members.size());
      for (std::size_t i : members) view.push_back(&inputs[i]);
      const TeamLoan loan(workers_, static_cast<int>(members.size()) * tokens[members.front()]);
      std::vector<std::vector<int>> got = model_->predict_top1_batch(view, {.max_rows = kBatchRows, .threads = loan.team()});
      for (std::size_t k = 0; k < members.size(); ++k) out[members[k]] = std::move(got[k]);
    });
    return out;
  }

 private:
  std::shared_ptr<const tf::MaskedLm> model_;
  const tf::Tokenizer& tokenizer_;
  detail::ScoringScheduler& workers_;
};

// One copy of a directory's weights, however many thread counts ask for it.
std::shared_ptr<const tf::MaskedLm> shared_model(const std::string& dir) {
  static std::mutex mu;
  static auto* loaded = new std::map<std::string, std::weak_ptr<const tf::MaskedLm>>();
  {
    std::lock_guard lock(mu);
    if (auto model = (*loaded)[dir].lock()) return model;
  }
  std::shared_ptr<const tf::MaskedLm> model = tf::MaskedLm::load(dir);
  std::lock_guard lock(mu);
  if (auto first = (*loaded)[dir].lock()) return first;
  (*loaded)[dir] = model;
  return model;
}

}  // namespace

// The loader of a model directory (or a model id in the local Hugging Face cache).
MaskedLmLoader default_masked_lm_loader() {
  return [](const std::string& dir_or_id, int threads) -> std::shared_ptr<const MaskedLm> {
    return std::make_shared<TransformerMaskedLm>(shared_model(tf::resolve_model_dir(dir_or_id)), threads);
  };
}

}  // namespace models
