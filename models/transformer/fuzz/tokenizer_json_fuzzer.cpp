// libFuzzer target: any tokenizer.json text loads or fails with a host::ValueError, and a
// tokenizer that loads encodes a few texts without failing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/errors.hpp"
#include "models/transformer/tokenizer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::shared_ptr<const models::transformer::Tokenizer> tok;
  try {
    tok = models::transformer::Tokenizer::from_json(text, "fuzz");
  } catch (const host::ValueError&) {
    return 0;
  }
  (void)tok->encode_pair("The quick brown fox, 3.5 km!", "caf\xc3\xa9 \xe2\x96\x81x [MASK] <s>", {.max_length = 12});
  (void)tok->encode("  \t\n ");
  return 0;
}
