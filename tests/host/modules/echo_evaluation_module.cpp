// An evaluation module that keeps what it is given and scores each pair by the length of its
// prediction, so tests can see accumulation and per-instance state.
#include "host/evaluate.hpp"
#include "host/version.hpp"

namespace {

class LengthMetric final : public host::evaluate::EvaluationModule {
 public:
  void add(const host::Value& kwargs) override { keep(kwargs); }
  void add_batch(const host::Value& kwargs) override { keep(kwargs); }
  host::Value compute(const host::Value& kwargs) override {
    if (kwargs.contains("predictions")) {
      pending_ = host::Value::list();
      keep(kwargs);
    }
    host::Value scores = host::Value::list();
    for (const host::Value& p : pending_.as_list())
      scores.push_back(static_cast<double>(p.as_text().size()));
    return host::Value::map({{"scores", scores}});
  }

 private:
  void keep(const host::Value& kwargs) {
    for (const host::Value& p : kwargs.at("predictions").as_list()) pending_.push_back(p);
  }
  host::Value pending_ = host::Value::list();
};

}  // namespace

extern "C" LLM_METRICS_EXPORT const host::evaluate::ModuleInfo* llm_metrics_evaluation_module() {
  static const host::evaluate::ModuleInfo info{
      host::kModuleApiVersion, "length", []() -> host::evaluate::EvaluationModule* {
        return new LengthMetric();
      }};
  return &info;
}
