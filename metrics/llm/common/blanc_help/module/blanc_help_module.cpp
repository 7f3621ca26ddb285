// The BLANC-help metric module: what the BLANC metric loads through the evaluation-library
// loader. It keeps the pairs that add and add_batch hand it and scores them with BlancHelp
// (package defaults) over the process-wide masked LM (blanc_help::masked_lm()).
//
//   add(predictions=[...], references=[...])        keeps the pairs (also add_batch)
//   compute()                                       {"scores": [one per kept pair], "masked_lm": name}
//   compute(predictions=[...], references=[...])    the same for exactly these pairs; the kept
//                                                   pairs are left as they are
//
// Predictions are the summaries, references the documents they summarise. Each instance has
// its own kept pairs; scores of kept pairs are remembered, so a second compute() scores only
// the pairs added since.
//
// Any call may name the language of its texts, "language": "de" (an ISO 639-1 code or English
// name), which chooses the sentence splitter (Punkt with that language's parameters); English
// unless named. One instance scores one language: once it has texts, a call naming another
// language is a host::ValueError.
#include <memory>
#include <string>
#include <vector>

#include "blanc_help/blanc_help.hpp"
#include "blanc_help/library.hpp"
#include "host/evaluate.hpp"
#include "host/version.hpp"

namespace {

std::vector<std::string> texts(const host::Value& kwargs, const char* key, const char* what) {
  const host::Value v = kwargs.get(key);
  if (v.is_absent()) throw host::KeyError(std::string("BLANC-help needs the named argument '") + key + "'");
  if (!v.is_list())
    throw host::TypeError(std::string("BLANC-help '") + key + "' must be a list, got " +
                          std::string(v.kind_name()));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    const host::Value& cell = v[i];
    if (!cell.is_text())
      throw host::TypeError(std::string("BLANC-help needs text for every ") + what + "; " + what +
                            " " + std::to_string(i) + " is " +
                            (cell.is_missing() ? std::string("missing") : std::string(cell.kind_name())));
    out.push_back(cell.as_text());
  }
  return out;
}

class BlancHelpMetric final : public host::evaluate::EvaluationModule {
 public:
  BlancHelpMetric()
      : model_(blanc_help::masked_lm()), blanc_(std::make_unique<blanc_help::BlancHelp>(*model_)) {}

  void add(const host::Value& kwargs) override { keep(kwargs); }
  void add_batch(const host::Value& kwargs) override { keep(kwargs); }

  host::Value compute(const host::Value& kwargs) override {
    use_masked_lm(kwargs);
    use_language(kwargs);
    if (kwargs.contains("predictions") || kwargs.contains("references")) {
      std::vector<std::string> summaries = texts(kwargs, "predictions", "prediction");
      std::vector<std::string> documents = texts(kwargs, "references", "reference");
      check_lengths(summaries, documents);
      has_texts_ = has_texts_ || !summaries.empty();
      return result(blanc_->eval_pairs(documents, summaries));
    }
    if (scores_.size() < summaries_.size()) {
      const std::vector<std::string> docs(documents_.begin() + static_cast<std::ptrdiff_t>(scores_.size()),
                                          documents_.end());
      const std::vector<std::string> sums(summaries_.begin() + static_cast<std::ptrdiff_t>(scores_.size()),
                                          summaries_.end());
      for (double s : blanc_->eval_pairs(docs, sums)) scores_.push_back(s);
    }
    return result(scores_);
  }

 private:
  // The masked LM a call names, if any ("builtin" or a model directory, with
  // "masked_lm_threads" the workers of a transformer model's passes, 0 or absent for all
  // cores): the model of this instance from now on. One instance scores with one model; its
  // threads may change, as they change the speed only.
  void use_masked_lm(const host::Value& kwargs) {
    const host::Value v = kwargs.get("masked_lm");
    if (v.is_absent()) return;
    if (!v.is_text())
      throw host::TypeError("BLANC-help 'masked_lm' must be a model name or directory, got " +
                            std::string(v.kind_name()) + " " + v.repr());
    const host::Value t = kwargs.get("masked_lm_threads");
    if (!t.is_absent() && !(t.is_int64() && t.as_int() >= 0 && t.as_int() <= 1 << 20))
      throw host::TypeError("BLANC-help 'masked_lm_threads' must be a count of threads, got " +
                            std::string(t.kind_name()) + " " + t.repr());
    const int threads = t.is_absent() ? 0 : static_cast<int>(t.as_int());
    std::shared_ptr<const models::MaskedLm> model = blanc_help::masked_lm(v.as_text(), threads);
    if (model == model_) return;
    if (has_texts_ && model->name() == model_->name()) {
      model_ = std::move(model);
      blanc_ = std::make_unique<blanc_help::BlancHelp>(
          *model_, blanc_help::BlancHelpOptions{.sentence_splitter = blanc_help::sentence_splitter(language_)});
      return;
    }
    if (has_texts_)
      throw host::ValueError("BLANC-help was handed texts for masked LM '" + model_->name() +
                             "' and then '" + model->name() + "'; one instance scores with one model");
    model_ = std::move(model);
    blanc_ = std::make_unique<blanc_help::BlancHelp>(
        *model_, blanc_help::BlancHelpOptions{.sentence_splitter = blanc_help::sentence_splitter(language_)});
  }

  // The language a call names, if any: a BlancHelp splitting by it from now on.
  void use_language(const host::Value& kwargs) {
    const host::Value v = kwargs.get("language");
    if (v.is_absent()) return;
    if (!v.is_text())
      throw host::TypeError("BLANC-help 'language' must be a language code or name, got " +
                            std::string(v.kind_name()) + " " + v.repr());
    const std::string code = blanc_help::language_code(v.as_text());
    if (code == language_) return;
    if (has_texts_)
      throw host::ValueError("BLANC-help was handed texts in language '" + language_ +
                             "' and then '" + code + "'; one instance scores one language");
    blanc_ = std::make_unique<blanc_help::BlancHelp>(
        *model_, blanc_help::BlancHelpOptions{.sentence_splitter = blanc_help::sentence_splitter(code)});
    language_ = code;
  }

  static void check_lengths(const std::vector<std::string>& summaries,
                            const std::vector<std::string>& documents) {
    if (summaries.size() != documents.size())
      throw host::ValueError("BLANC-help needs one reference per prediction, got " +
                             std::to_string(summaries.size()) + " predictions and " +
                             std::to_string(documents.size()) + " references");
  }

  void keep(const host::Value& kwargs) {
    use_masked_lm(kwargs);
    use_language(kwargs);
    std::vector<std::string> summaries = texts(kwargs, "predictions", "prediction");
    std::vector<std::string> documents = texts(kwargs, "references", "reference");
    check_lengths(summaries, documents);
    has_texts_ = has_texts_ || !summaries.empty();
    summaries_.insert(summaries_.end(), summaries.begin(), summaries.end());
    documents_.insert(documents_.end(), documents.begin(), documents.end());
  }

  host::Value result(const std::vector<double>& scores) const {
    return host::Value::map({{"scores", host::Value(scores)}, {"masked_lm", model_->name()}});
  }

  std::shared_ptr<const models::MaskedLm> model_;
  std::unique_ptr<blanc_help::BlancHelp> blanc_;  // of language_
  std::string language_ = "en";
  bool has_texts_ = false;  // whether any pair was handed in (in language_)
  std::vector<std::string> summaries_;
  std::vector<std::string> documents_;
  std::vector<double> scores_;  // of the first kept pairs
};

}  // namespace

extern "C" LLM_METRICS_EXPORT const host::evaluate::ModuleInfo* llm_metrics_evaluation_module() {
  static const host::evaluate::ModuleInfo info{
      host::kModuleApiVersion, "blanc_help", []() -> host::evaluate::EvaluationModule* {
        return new BlancHelpMetric();
      }};
  return &info;
}
