// A stand-in for the BLANC-help module, to see what BlancScore does with what a loaded metric
// returns. Each instance numbers the pairs handed to its compute: the k-th pair it was ever
// given scores k, so a fresh instance starts again at 1. Its result also holds "mean" (a key
// that the host's summaries have too), "extra" and "pairs_in_process" (the pairs every
// instance in the process has scored: the passes a caller made); a prediction "no scores"
// makes it leave out "scores".
#include <cstdint>

#include "host/evaluate.hpp"
#include "host/version.hpp"

namespace {

long pairs_in_process = 0;

class StandIn final : public host::evaluate::EvaluationModule {
 public:
  void add(const host::Value& kwargs) override { keep(kwargs); }
  void add_batch(const host::Value& kwargs) override { keep(kwargs); }
  host::Value compute(const host::Value& kwargs) override {
    host::Value scores = host::Value::list();
    bool drop = false;
    const host::Value preds = kwargs.contains("predictions") ? kwargs.at("predictions") : kept_;
    for (const host::Value& p : preds.as_list()) {
      scores.push_back(static_cast<double>(++numbered_));
      ++pairs_in_process;
      drop = drop || (p.is_text() && p.as_text() == "no scores");
    }
    host::Value out = host::Value::map();
    if (!drop) out["scores"] = scores;
    out["mean"] = "from the metric";
    out["extra"] = true;
    out["pairs_in_process"] = static_cast<std::int64_t>(pairs_in_process);
    return out;
  }

 private:
  void keep(const host::Value& kwargs) {
    for (const host::Value& p : kwargs.at("predictions").as_list()) kept_.push_back(p);
  }
  host::Value kept_ = host::Value::list();
  long numbered_ = 0;
};

}  // namespace

extern "C" LLM_METRICS_EXPORT const host::evaluate::ModuleInfo* llm_metrics_evaluation_module() {
  static const host::evaluate::ModuleInfo info{
      host::kModuleApiVersion, "standin", []() -> host::evaluate::EvaluationModule* {
        return new StandIn();
      }};
  return &info;
}
