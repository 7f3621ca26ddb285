#include "host/errors.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace host {

namespace {

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// The throw site, then the native call stack. Symbols come from dladdr, which sees the
// exported and dynamic symbols; frames it cannot name are shown as module+offset, which
// addr2line resolves.
std::string capture_trace(const std::source_location& where) {
  std::string out = "  raised in ";
  out += where.function_name();
  out += " at ";
  out += where.file_name();
  out += ':';
  out += std::to_string(where.line());
  out += '\n';
  void* frames[48];
  const int n = ::backtrace(frames, 48);
  // Frame 0 is capture_trace, 1 the Error constructor, 2 usually the derived constructor.
  for (int i = 2; i < n; ++i) {
    Dl_info info{};
    out += "  #" + std::to_string(i - 2) + ' ';
    if (::dladdr(frames[i], &info) != 0) {
      if (info.dli_sname != nullptr) {
        out += demangle(info.dli_sname);
      } else {
        char offset[32];
        std::snprintf(offset, sizeof offset, "+0x%zx",
                      static_cast<size_t>(static_cast<char*>(frames[i]) -
                                          static_cast<char*>(info.dli_fbase)));
        out += "?";
        out += offset;
      }
      if (info.dli_fname != nullptr) {
        out += " in ";
        out += info.dli_fname;
      }
    } else {
      out += "?";
    }
    out += '\n';
  }
  return out;
}

}  // namespace

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kAttribute: return "AttributeError";
    case ErrorKind::kType: return "TypeError";
    case ErrorKind::kValue: return "ValueError";
    case ErrorKind::kKey: return "KeyError";
    case ErrorKind::kIndex: return "IndexError";
    case ErrorKind::kImport: return "ImportError";
    case ErrorKind::kAssertion: return "AssertionError";
    case ErrorKind::kGeneral: return "Error";
  }
  return "Error";
}

Error::Error(ErrorKind kind, const std::string& message, std::source_location where)
    : std::runtime_error(message), kind_(kind), trace_(capture_trace(where)) {}

// Out-of-line destructors anchor each class's type information in the host library, so that
// every module sees one definition and catch clauses match across module boundaries.
Error::~Error() = default;
AttributeError::~AttributeError() = default;
ColumnError::~ColumnError() = default;
TypeError::~TypeError() = default;
ValueError::~ValueError() = default;
KeyError::~KeyError() = default;
IndexError::~IndexError() = default;
ImportError::~ImportError() = default;
AssertionError::~AssertionError() = default;
GeneralError::~GeneralError() = default;
Interrupted::~Interrupted() = default;
RecordError::~RecordError() = default;

std::string GeneralError::cause_message() const {
  return cause_ ? exception_message(cause_) : std::string();
}

std::string exception_message(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace host
