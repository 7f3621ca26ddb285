/*
 * Asks the dynamic linker which file holds a function of the host library, then climbs two levels
 * from that file and appends share/llm-metrics. The path is returned without checking that the
 * directory exists.
 */
#include "data_dir.hpp"

#include <dlfcn.h>

#include <system_error>

#include "host/errors.hpp"

namespace text::detail {

std::filesystem::path shipped_data_dir() {
  // Any function defined in the host library locates it.
  Dl_info info{};
  const auto* anchor = reinterpret_cast<const void*>(&host::error_kind_name);
  if (::dladdr(anchor, &info) == 0 || info.dli_fname == nullptr || *info.dli_fname == '\0') {
    throw host::ImportError("cannot locate the host library to find the shipped data directory");
  }
  std::error_code ec;
  std::filesystem::path lib = std::filesystem::weakly_canonical(info.dli_fname, ec);
  if (ec) lib = info.dli_fname;
  // For example, /opt/x/lib/libhost.so gives /opt/x/share/llm-metrics.
  return lib.parent_path().parent_path() / "share" / "llm-metrics";
}

}  // namespace text::detail
