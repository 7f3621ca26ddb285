// Shared inputs of the BLANC tests: where the built modules are, and three small records.
#pragma once

#include <string>
#include <vector>

#include "host/data_frame.hpp"
#include "host/value.hpp"

namespace blanc_test {

inline const std::string kModuleRoot = LLM_METRICS_BUILD_MODULE_ROOT;
inline const std::string kBlancModule = kModuleRoot + "/metrics/llm/common/impl/libblanc.so";
inline const std::string kCommonDir = kModuleRoot + "/metrics/llm/common";
inline const std::string kBlancHelpModule = kCommonDir + "/libblanc_help.so";
inline const std::string kBlancHelpLibrary = kCommonDir + "/libllm_metrics_blanc_help.so";

inline const std::vector<std::string> kDocuments = {
    "Jack drove his minivan to the bazaar to purchase milk and honey for his large family.",
    "The council approved the new budget on Monday. Schools will receive more funding next year.",
    "Heavy rain flooded the streets of the old town. Residents were moved to safety by boat.",
};
inline const std::vector<std::string> kSummaries = {
    "Jack bought milk and honey.",
    "The council approved the new budget.",
    "Rain flooded the old town.",
};

// A German record that German Punkt splits otherwise than English Punkt ("Nr. 5" stays
// together: "Nr." is a German abbreviation); the builtin masked LM scores the two splits
// differently.
inline const std::string kGermanDocument =
    "Der Zug fuhr am 3. Okt. nach Berlin. Siehe Nr. 5 im Fahrplan der Bahn. Die Reisenden "
    "kamen spät an.";
inline const std::string kGermanSummary = "Der Zug fuhr nach Berlin, siehe Nr. 5 im Fahrplan.";

inline host::DataFrame one_column(const std::string& name, const std::vector<std::string>& cells) {
  std::vector<host::Value> column(cells.begin(), cells.end());
  return host::DataFrame({name}, {column});
}

// {"configuration": configuration}
inline host::Value holder(const host::Value& configuration) {
  return host::Value::map({{"configuration", configuration}});
}

}  // namespace blanc_test
