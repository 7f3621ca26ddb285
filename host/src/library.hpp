// dlopen behind an owner; internal to the host library.
#pragma once

#include <memory>
#include <string>

namespace host::detail {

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

}  // namespace host::detail
