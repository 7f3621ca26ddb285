// A minimal plug-in module with one metric class, loaded by path in the host tests.
#include "host/metric.hpp"

namespace {

// Stands in for a real metric: its result depends on the predictions' row count alone, so tests
// can predict it.
class EchoMetric final : public host::LLMMetric {
 public:
  std::string get_metric_type() const override { return "echo"; }
  host::Value get_metric_group_type() const override {
    return host::Value::list({std::string(host::SHARED_GROUP)});
  }
  host::Value compute(const host::DataFrame*, const host::DataFrame* predictions,
                      const host::DataFrame*, const host::Value&) override {
    // Null predictions count as 0 rows instead of being dereferenced.
    return host::Value::map(
        {{"rows", static_cast<int64_t>(predictions ? predictions->num_rows() : 0)}});
  }
};

}  // namespace

extern "C" LLM_METRICS_EXPORT const host::ModuleInfo* llm_metrics_module() {
  // Static, because the host receives a pointer that must outlive this call. The class is
  // registered when the callback runs, not when the entry point is called.
  static const host::ModuleInfo info{host::kModuleApiVersion, "good", [] {
    host::service_provider<host::LLMMetric>::register_class<EchoMetric>("EchoMetric");
  }};
  return &info;
}
