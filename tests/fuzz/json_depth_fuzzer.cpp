// Nested JSON: the readers must refuse deep nesting with an error, never overflow the stack.
// Random bytes rarely nest deeply, so the input is read as REPEAT '\0' COUNT-BYTE TAIL: REPEAT
// is written (COUNT-BYTE * 400) times before TAIL, which turns a short input such as
// `{"a":[` + `\0` + `\xff` + `1]}` into a document 100,000 levels deep.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/data_frame.hpp"
#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string text;
  const size_t nul = input.find('\0');
  if (nul != std::string_view::npos && nul + 1 < input.size()) {
    const std::string_view repeat = input.substr(0, nul);
    const size_t times = static_cast<unsigned char>(input[nul + 1]) * size_t{400};
    for (size_t i = 0; i < times && text.size() < (size_t{8} << 20); ++i) text += repeat;
    text += input.substr(nul + 2);
  } else {
    text = std::string(input);
  }
  const bool too_deep = host::find_json_depth_excess(text) != std::string::npos;
  try {
    const host::Value v = host::Value::parse(text);
    // Accepted: within the limit, and written back it reads as the same value.
    if (too_deep) std::abort();
    if (!(host::Value::parse(v.dump()).dump() == v.dump())) std::abort();
  } catch (const host::ValueError&) {
  }
  try {
    (void)host::parse_jsonl(text, "fuzz.jsonl");
  } catch (const host::ValueError&) {
  }
  return 0;
}
