// A metric derived from BlancScore whose pre_processing puts each reference in place of its
// prediction, to see that add and add_batch use the tables that pre_processing returns.
#include "blanc_score.hpp"
#include "host/metric.hpp"
#include "host/version.hpp"

namespace {

class SelfSummaryBlanc final : public blanc::BlancScore {
 public:
  blanc::Tables pre_processing(const host::DataFrame* predictions,
                               const host::DataFrame* references) override {
    blanc::Tables t = BlancScore::pre_processing(predictions, references);
    if (t.predictions && t.references)
      for (size_t r = 0; r < t.predictions->num_rows() && r < t.references->num_rows(); ++r)
        t.predictions->set_cell(r, 0, t.references->cell(r, 0));
    return t;
  }
};

}  // namespace

extern "C" LLM_METRICS_EXPORT const host::ModuleInfo* llm_metrics_module() {
  static const host::ModuleInfo info{host::kModuleApiVersion, "self_summary_blanc", [] {
    host::service_provider<host::LLMMetric>::register_class<SelfSummaryBlanc>("SelfSummaryBlanc");
  }};
  return &info;
}
