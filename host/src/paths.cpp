/*
 * Derives directories from where the module holding this code was loaded, so no install path is
 * fixed here. set_data_dir overrides data_dir but not module_root.
 */
#include "host/paths.hpp"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <mutex>

#include "host/errors.hpp"

namespace host {

namespace {

std::mutex g_mu;
std::string g_data_dir;

std::string parent(const std::string& path) {
  // A file directly under the root gives an empty string, so appending "/share" still makes an
  // absolute path.
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

std::string module_path_of(const void* address) {
  Dl_info info{};
  if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr)
    throw GeneralError("cannot tell which module holds address " +
                       std::to_string(reinterpret_cast<uintptr_t>(address)));
  char buf[PATH_MAX];
  if (::realpath(info.dli_fname, buf) == nullptr) return info.dli_fname;
  return buf;
}

std::string data_dir() {
  {
    std::lock_guard lock(g_mu);
    if (!g_data_dir.empty()) return g_data_dir;
  }
  // For a module at /opt/x/lib/h.so the two parents give /opt/x, hence /opt/x/share/llm-metrics.
  return parent(parent(module_path_of(reinterpret_cast<const void*>(&data_dir)))) +
         "/share/llm-metrics";
}

void set_data_dir(std::string dir) {
  std::lock_guard lock(g_mu);
  // An empty dir brings back the computed default.
  g_data_dir = std::move(dir);
}

std::string module_root() {
  return parent(module_path_of(reinterpret_cast<const void*>(&module_root))) + "/llm-metrics";
}

}  // namespace host
