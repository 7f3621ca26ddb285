// The evaluation-library loader: loads a metric implementation from a file path and gives a
// handle to add inputs and compute results with named arguments.
//
//   auto metric = host::evaluate::load(dir + "/../libblanc_help.so");
//   metric->add_batch(host::Value::map({{"predictions", preds}, {"references", refs}}));
//   host::Value result = metric->compute();   // {"scores": [...]}
//
// Every load gives a new instance with its own accumulated inputs. The path is used as given
// (a regular file; symbolic links are followed) and is never taken from the data being scored.
//
// A metric implementation module exports:
//   extern "C" LLM_METRICS_EXPORT const host::evaluate::ModuleInfo* llm_metrics_evaluation_module();
#pragma once

#include <memory>
#include <string>

#include "host/errors.hpp"
#include "host/value.hpp"

namespace host::evaluate {

// What a loaded implementation provides; handed to the host by the module's factory.
class EvaluationModule {
 public:
  virtual ~EvaluationModule() = default;
  virtual void add(const Value& kwargs) = 0;
  virtual void add_batch(const Value& kwargs) = 0;
  // With an empty map: over everything handed to add / add_batch.
  virtual Value compute(const Value& kwargs) = 0;
};

struct ModuleInfo {
  int api_version;
  const char* name;
  EvaluationModule* (*create)();  // a new instance, owned by the caller
};

inline constexpr const char* kEntrySymbol = "llm_metrics_evaluation_module";

class Metric {
 public:
  virtual ~Metric() = default;
  virtual void add(const Value& kwargs = Value::map()) = 0;
  virtual void add_batch(const Value& kwargs = Value::map()) = 0;
  virtual Value compute(const Value& kwargs = Value::map()) = 0;
  virtual const std::string& path() const = 0;
};

// host::ImportError for a missing path, a path that is not a regular file, a library that
// fails to load, a missing entry point or a different API version (each its own message).
LLM_METRICS_EXPORT std::unique_ptr<Metric> load(const std::string& path);

// Whether the loader can be used on this platform (dynamic loading present).
LLM_METRICS_EXPORT bool available();

}  // namespace host::evaluate
