// Limits every JSON reader of the framework shares.
//
// Configurations, JSON Lines tables, records files, parts and calibration maps are read by
// host::Value::parse and host::parse_jsonl, which refuse nesting deeper than kMaxJsonDepth with
// a host::ValueError before anything deep is built: a value nested 100,000 levels deep would
// otherwise exhaust the stack of every recursive walk over it (conversion, writing, copying,
// freeing).
// Readers that parse with nlohmann::json directly check the text first:
//
//   host::check_json_depth(text, "config.json");   // host::ValueError when too deep
//   const auto j = nlohmann::json::parse(text);
//
// Depth counts open arrays and objects: a scalar has depth 0, [1] depth 1, {"a": [1]} depth 2.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "host/errors.hpp"

namespace host {

// The deepest nesting of arrays and objects a JSON reader accepts.
inline constexpr size_t kMaxJsonDepth = 256;

// Byte offset of the first '[' or '{' that opens level `limit + 1`, or npos when the text never
// nests deeper than `limit`. Exact for well-formed JSON (brackets inside strings do not count);
// on malformed text it is a bound good enough for refusing input before a parser sees it.
LLM_METRICS_EXPORT size_t find_json_depth_excess(std::string_view text,
                                                 size_t limit = kMaxJsonDepth);

// "JSON nested deeper than 256 levels at line 3, column 12", for the excess at `offset` of
// `text` (as find_json_depth_excess gives it).
LLM_METRICS_EXPORT std::string json_depth_message(std::string_view text, size_t offset,
                                                  size_t limit = kMaxJsonDepth);

// host::ValueError "<source>: JSON nested deeper than 256 levels at line L, column C" (without
// the "<source>: " when source is empty) when `text` nests deeper than kMaxJsonDepth.
LLM_METRICS_EXPORT void check_json_depth(std::string_view text, std::string_view source = {});

}  // namespace host
