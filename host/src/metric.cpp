/*
 * Supplies the default behaviour of LLMMetric, the process-wide table of its factories, and the
 * loading of plug-in modules that register classes. add and add_batch throw AttributeError unless
 * a subclass overrides them.
 */
#include "host/metric.hpp"

#include "host/library.hpp"

namespace host {

LLMMetric::~LLMMetric() = default;

void LLMMetric::initialize(const Value& /*configuration*/, const Value& options) {
  initialize_base(options);
}

// Leaves base_options_ as a map, empty when options are absent. On TypeError the previous options
// are kept.
void LLMMetric::initialize_base(const Value& options) {
  if (options.is_absent()) {
    base_options_ = Value::map();
  } else if (options.is_map()) {
    base_options_ = options;
  } else {
    throw TypeError("named options must be a map, got " + std::string(options.kind_name()));
  }
}

void LLMMetric::add(const DataFrame*, const DataFrame*, const DataFrame*, const Value&) {
  throw AttributeError("metric '" + get_metric_type() + "' has no add");
}

void LLMMetric::add_batch(const DataFrame*, const DataFrame*, const DataFrame*, const Value&) {
  throw AttributeError("metric '" + get_metric_type() + "' has no add_batch");
}

Value LLMMetric::get_error(const std::string& text) const { return Value::map({{"error", text}}); }

template <>
std::map<std::string, service_provider<LLMMetric>::Factory>&
service_provider<LLMMetric>::factories() {
  // Not freed, so the table and its mutex remain usable while static objects are destroyed at
  // exit.
  static auto* f = new std::map<std::string, Factory>();
  return *f;
}

template <>
std::mutex& service_provider<LLMMetric>::mutex() {
  static auto* m = new std::mutex();
  return *m;
}

void load_module(const std::string& path) {
  static std::mutex mu;
  static auto* loaded = new std::map<std::string, std::shared_ptr<Library>>();
  std::lock_guard lock(mu);
  // The resolved path is the key, so a link and its target count as one module, and loading the
  // second returns early.
  const std::string resolved = resolve_regular_file(path, "plug-in module");
  if (loaded->count(resolved) != 0) return;
  auto lib = Library::open(resolved, "plug-in module");
  const ModuleInfo& info = module_info<ModuleInfo>(
      *lib, kModuleEntrySymbol, "plug-in module",
      [](const ModuleInfo& i) { return i.register_classes != nullptr; });
  // Runs with mu held, so register_classes must not call load_module: the mutex is not recursive.
  info.register_classes();
  // Modules stay loaded for the life of the process: registered classes point into them.
  (*loaded)[resolved] = std::move(lib);
}

}  // namespace host
