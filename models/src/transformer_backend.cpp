#include "transformer_backend.hpp"

#include "models/transformer/models.hpp"

namespace models::detail {

namespace {

class TransformerBackend final : public EntailmentBackend {
 public:
  explicit TransformerBackend(std::shared_ptr<const transformer::NliModel> model)
      : model_(std::move(model)) {}
  double score(std::string_view, std::string_view premise,
               std::string_view hypothesis) const override {
    return model_->entailment_probability(premise, hypothesis);
  }
  std::string name() const override { return model_->name(); }

 private:
  std::shared_ptr<const transformer::NliModel> model_;
};

}  // namespace

std::shared_ptr<const EntailmentBackend> load_transformer_backend(const std::string& dir,
                                                                  int threads) {
  transformer::set_num_threads(threads);
  return std::make_shared<TransformerBackend>(transformer::NliModel::load(dir));
}

}  // namespace models::detail
