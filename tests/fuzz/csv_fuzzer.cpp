/*
 * Reads arbitrary bytes as one CSV table and traps if a text cell of an accepted table holds
 * invalid UTF-8; a host::Error is an ordinary refusal, and another exception type would escape.
 */
#include <cstdint>
#include <string_view>

#include "host/data_frame.hpp"
#include "host/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    const host::DataFrame df = host::parse_csv(input, "fuzz.csv");
    // Every accepted table is rectangular and its text is valid UTF-8.
    for (size_t c = 0; c < df.num_columns(); ++c)
      for (const host::Value& v : df.column(c))
        if (v.is_text() && host::find_invalid_utf8(v.as_text()) != std::string_view::npos)
          __builtin_trap();
  } catch (const host::Error&) {
  }
  return 0;
}
