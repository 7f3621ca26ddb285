// The metric base class, the service registry and the enumerations of the host framework.
//
// A plug-in module exports one entry point, llm_metrics_module(), that hands the host a
// ModuleInfo; the host checks its API version and then lets it register its classes:
//
//   extern "C" LLM_METRICS_EXPORT const host::ModuleInfo* llm_metrics_module() {
//     static const host::ModuleInfo info{host::kModuleApiVersion, "blanc", [] {
//       host::service_provider<host::LLMMetric>::register_class<BlancScore>("BlancScore");
//     }};
//     return &info;
//   }
//
//   host::load_module("/usr/lib/llm-metrics/metrics/llm/common/impl/libblanc.so");
//   std::unique_ptr<host::LLMMetric> m = host::service_provider<host::LLMMetric>::create("BlancScore");
//
// Registering from the entry call rather than from static initialisers means that nothing of
// a module runs before its version has been checked.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/data_frame.hpp"
#include "host/errors.hpp"
#include "host/value.hpp"
#include "host/version.hpp"

namespace host {

// An enumeration member: a name and its text value.
struct EnumMember {
  std::string_view name;
  std::string_view value;
};

struct LLMCommonMetrics {
  static constexpr EnumMember FAITHFULNESS{"FAITHFULNESS", "faithfulness"};
};

struct LLMTextMetricGroup {
  static constexpr EnumMember RAG{"RAG", "rag"};
  static constexpr EnumMember SUMMARIZATION{"SUMMARIZATION", "summarization"};
  static constexpr EnumMember GENERATION{"GENERATION", "generation"};
  static constexpr EnumMember EXTRACTION{"EXTRACTION", "extraction"};
  static constexpr EnumMember QA{"QA", "qa"};
};

inline constexpr std::string_view BLANC = "blanc";
inline constexpr std::string_view SHARED_GROUP = "shared";

// Base class of the metrics the host drives by name. Tables are optional (nullptr when not
// given); named options travel as a map Value.
class LLM_METRICS_EXPORT LLMMetric {
 public:
  LLMMetric() = default;
  virtual ~LLMMetric();
  LLMMetric(const LLMMetric&) = delete;
  LLMMetric& operator=(const LLMMetric&) = delete;

  // The host's own set-up: keeps the named options (a map, or absent).
  virtual void initialize(const Value& configuration = Value(), const Value& options = Value());

  virtual std::string get_metric_type() const = 0;
  virtual Value get_metric_group_type() const = 0;

  virtual void add(const DataFrame* sources, const DataFrame* predictions,
                   const DataFrame* references, const Value& options = Value());
  virtual void add_batch(const DataFrame* sources, const DataFrame* predictions,
                         const DataFrame* references, const Value& options = Value());
  virtual Value compute(const DataFrame* sources, const DataFrame* predictions,
                        const DataFrame* references, const Value& options = Value()) = 0;

  // The host's error record: {"error": text}.
  Value get_error(const std::string& text) const;

  // Named options given to the base initialize (a map; empty until then).
  const Value& base_options() const { return base_options_; }

 protected:
  // The base part of initialize, for subclasses that take over initialize's signature.
  void initialize_base(const Value& options);

 private:
  Value base_options_ = Value::map();
};

// The service registry: classes registered under a name, created by name.
template <class Service>
class service_provider {
 public:
  using Factory = std::function<std::unique_ptr<Service>()>;

  template <class Impl>
  static void register_class(const std::string& name) {
    register_factory(name, [] { return std::unique_ptr<Service>(new Impl()); });
  }
  static void register_factory(const std::string& name, Factory factory) {
    std::lock_guard lock(mutex());
    factories()[name] = std::move(factory);
  }
  static bool has(const std::string& name) {
    std::lock_guard lock(mutex());
    return factories().count(name) != 0;
  }
  // host::KeyError naming the class and listing those registered.
  static std::unique_ptr<Service> create(const std::string& name) {
    Factory f;
    {
      std::lock_guard lock(mutex());
      auto it = factories().find(name);
      if (it == factories().end()) {
        std::string known;
        for (const auto& [k, v] : factories()) known += (known.empty() ? "" : ", ") + k;
        throw KeyError("no metric class '" + name + "' is registered; registered: " +
                       (known.empty() ? "(none)" : known));
      }
      f = it->second;
    }
    return f();
  }
  static std::vector<std::string> names() {
    std::lock_guard lock(mutex());
    std::vector<std::string> out;
    for (const auto& [k, v] : factories()) out.push_back(k);
    return out;
  }

 private:
  static std::map<std::string, Factory>& factories();
  static std::mutex& mutex();
};

// Defined in the host library for LLMMetric so that every module shares one registry.
template <>
LLM_METRICS_EXPORT std::map<std::string, service_provider<LLMMetric>::Factory>&
service_provider<LLMMetric>::factories();
template <>
LLM_METRICS_EXPORT std::mutex& service_provider<LLMMetric>::mutex();

// What a plug-in module's entry point returns.
struct ModuleInfo {
  int api_version;
  const char* name;
  void (*register_classes)();
};

inline constexpr const char* kModuleEntrySymbol = "llm_metrics_module";

// Loads a plug-in module from a file path (a regular file; symbolic links are followed) and
// lets it register its classes. A module loaded before is not loaded twice. host::ImportError
// with a distinct message for a missing file, a file that is not a shared library or fails
// to load, a missing entry point, and an API version other than the host's.
LLM_METRICS_EXPORT void load_module(const std::string& path);

}  // namespace host
