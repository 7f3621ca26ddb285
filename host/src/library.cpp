/*
 * Wraps the dynamic loader in an owning object and reports load failures as ImportError. Callers
 * pass a path through resolve_regular_file and then to Library::open. The handle is closed when
 * the last shared pointer goes, so nothing obtained through symbol may be used after that.
 */
#include "host/library.hpp"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "host/errors.hpp"

namespace host {

std::string resolve_regular_file(const std::string& path, const std::string& what) {
  if (path.empty()) throw ImportError(what + ": empty path");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    throw ImportError(what + " '" + path + "' not found (" + std::strerror(errno) + ")");
  if (!S_ISREG(st.st_mode)) throw ImportError(what + " '" + path + "' is not a regular file");
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr)
    throw ImportError(what + " '" + path + "': cannot resolve (" + std::strerror(errno) + ")");
  return buf;
}

std::shared_ptr<Library> Library::open(const std::string& path, const std::string& what) {
  ::dlerror();
  // RTLD_NOW makes an unresolved function fail here, with a reason, instead of at its first call.
  // RTLD_LOCAL keeps the library's symbols from serving libraries opened later.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    throw ImportError(what + " '" + path + "' could not be loaded: " +
                      (why != nullptr ? why : "unknown reason"));
  }
  return std::shared_ptr<Library>(new Library(handle, path));
}

Library::~Library() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

void* Library::symbol(const char* name) const {
  ::dlerror();
  return ::dlsym(handle_, name);
}

}  // namespace host
