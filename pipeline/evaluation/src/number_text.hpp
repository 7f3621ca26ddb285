// Numbers in messages: whole numbers as integers ("label of record 2 is 3"), the rest in
// the shortest form that reads back the same ("0.1", "nan").
#pragma once

#include <cmath>
#include <string>

#include "host/value.hpp"

namespace pipeline::detail {

inline std::string number_text(double d) {
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) {
    return std::to_string(static_cast<long long>(d));
  }
  return host::format_double(d);
}

}  // namespace pipeline::detail
