// The metrics this project ships, one line each: a new metric adds its runner folder here
// and nowhere else (see docs/architecture.md).
#include <memory>
#include <mutex>

#include "pipeline/metric_runner.hpp"

namespace pipeline {

std::unique_ptr<const MetricRunner> make_faithfulness_runner();  // faithfulness/
std::unique_ptr<const MetricRunner> make_blanc_runner();         // blanc/

void register_builtin_runners() {
  static std::once_flag once;
  std::call_once(once, [] {
    register_runner(make_faithfulness_runner());
    register_runner(make_blanc_runner());
  });
}

}  // namespace pipeline
