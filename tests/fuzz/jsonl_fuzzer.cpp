/*
 * Parses arbitrary bytes as JSON Lines and dumps each accepted row, so reading and writing both
 * run; a host::Error is an ordinary refusal.
 */
#include <cstdint>
#include <string_view>

#include "host/data_frame.hpp"
#include "host/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    const host::DataFrame df = host::parse_jsonl(input, "fuzz.jsonl");
    for (size_t r = 0; r < df.num_rows(); ++r) (void)host::Value(df.row(r)).dump();
  } catch (const host::Error&) {
  }
  return 0;
}
