// The project's one dlopen: a shared library behind an owner (closed with its last owner), and
// the check of a module's entry point. The host loads plug-ins and metric implementations
// through it; a metric that finds a library of its own by location uses it too.
//
//   std::shared_ptr<host::Library> lib = host::Library::open(path, "plug-in module");
//   void* entry = lib->symbol("llm_metrics_module");
#pragma once

#include <memory>
#include <string>

#include "host/errors.hpp"
#include "host/version.hpp"

namespace host {

// The canonical path of `path` when it names a regular file (links followed), else
// host::ImportError naming `what` and the path.
std::string resolve_regular_file(const std::string& path, const std::string& what);

class Library {
 public:
  // host::ImportError with the loader's own reason when the library cannot be loaded.
  static std::shared_ptr<Library> open(const std::string& path, const std::string& what);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  void* symbol(const char* name) const;
  const std::string& path() const { return path_; }

 private:
  Library(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  void* handle_;
  std::string path_;
};

// What the entry point `symbol` of a loaded module returns, checked before anything else of the
// module runs: host::ImportError (naming `what` and the file) when the symbol is missing, it
// returns nothing or an incomplete record, or the module was built for another API version.
template <class Info>
const Info& module_info(const Library& lib, const char* symbol, const std::string& what,
                        bool (*complete)(const Info&)) {
  using Entry = const Info* (*)();
  const std::string name = what + " '" + lib.path() + "'";
  auto entry = reinterpret_cast<Entry>(lib.symbol(symbol));
  if (entry == nullptr)
    throw ImportError(name + " has no entry point '" + symbol + "': it is not an llm-metrics " +
                      what);
  const Info* info = entry();
  if (info == nullptr || !complete(*info))
    throw ImportError(name + " returned no module information");
  if (info->api_version != kModuleApiVersion)
    throw ImportError(name + " was built for module API " + std::to_string(info->api_version) +
                      ", this host has API " + std::to_string(kModuleApiVersion));
  return *info;
}

}  // namespace host
