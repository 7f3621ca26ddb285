/*
 * Turns the path of a shared library into a usable metric object. load resolves the path, opens
 * the library, gets a creation function through its entry symbol and wraps the new instance
 * together with the library. Calls on the wrapper that take arguments pass them through normalise
 * on their way to the instance.
 */
#include "host/evaluate.hpp"

#include "host/library.hpp"

namespace host::evaluate {

namespace {

// The instance must go before the library that holds its code, so the handle owns both,
// in that order.
class LoadedMetric final : public Metric {
 public:
  LoadedMetric(std::shared_ptr<Library> lib, std::unique_ptr<EvaluationModule> impl)
      : lib_(std::move(lib)), impl_(std::move(impl)) {}
  ~LoadedMetric() override { impl_.reset(); }

  void add(const Value& kwargs) override { impl_->add(normalise(kwargs)); }
  void add_batch(const Value& kwargs) override { impl_->add_batch(normalise(kwargs)); }
  Value compute(const Value& kwargs) override { return impl_->compute(normalise(kwargs)); }
  const std::string& path() const override { return lib_->path(); }

 private:
  // Absent arguments become an empty map and other non-maps throw TypeError, so impl_ is handed a
  // map in each call.
  static Value normalise(const Value& kwargs) {
    if (kwargs.is_absent()) return Value::map();
    if (!kwargs.is_map())
      throw TypeError("named arguments must be a map, got " + std::string(kwargs.kind_name()));
    return kwargs;
  }

  std::shared_ptr<Library> lib_;
  std::unique_ptr<EvaluationModule> impl_;
};

}  // namespace

std::unique_ptr<Metric> load(const std::string& path) {
  const std::string resolved = resolve_regular_file(path, "metric implementation");
  auto lib = Library::open(resolved, "metric implementation");
  const ModuleInfo& info = module_info<ModuleInfo>(
      *lib, kEntrySymbol, "metric implementation",
      [](const ModuleInfo& i) { return i.create != nullptr; });
  // Declared after lib, so if a later line throws, the instance is destroyed before its code can
  // be unloaded.
  std::unique_ptr<EvaluationModule> impl(info.create());
  if (!impl) throw ImportError("metric implementation '" + resolved + "' created no instance");
  return std::make_unique<LoadedMetric>(std::move(lib), std::move(impl));
}

bool available() { return true; }

}  // namespace host::evaluate
