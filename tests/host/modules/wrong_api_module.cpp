// A module built for a different plug-in API: the host must refuse it before it runs.
#include "host/metric.hpp"

extern "C" LLM_METRICS_EXPORT const host::ModuleInfo* llm_metrics_module() {
  static const host::ModuleInfo info{host::kModuleApiVersion + 1, "wrong", [] {
    host::service_provider<host::LLMMetric>::register_factory("ShouldNotRegister", nullptr);
  }};
  return &info;
}
