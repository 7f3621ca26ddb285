// The host's JSON reading, shared by Value::parse and the JSON Lines reader.
#pragma once

#include <string>
#include <string_view>

#include "host/value.hpp"

namespace host {

struct JsonParse {
  Value value;
  // The parser's message when the text is malformed, else empty.
  std::string error;
  // Byte offset where nesting first exceeds kMaxJsonDepth, else npos.
  size_t too_deep_at = std::string_view::npos;
};

// Never throws for bad input: the caller words the error with what it knows (file, line).
JsonParse parse_json_value(std::string_view json_text);

}  // namespace host
