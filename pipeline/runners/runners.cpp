// The metrics this project ships, one line each in the order --help lists them: a new metric
// adds its runner folder (with its CMakeLists.txt) and one line here (see
// docs/architecture.md).
#include <memory>
#include <mutex>

#include "pipeline/metric_runner.hpp"

namespace pipeline {

void register_builtin_runners() {
  static std::once_flag once;
  std::call_once(once, [] {
    LLM_METRICS_REGISTER_RUNNER(faithfulness);
    LLM_METRICS_REGISTER_RUNNER(blanc);
  });
}

}  // namespace pipeline
