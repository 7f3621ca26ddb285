// Setting lookup in configurations.
//
// A configuration holder is a map whose "configuration" entry is the configuration. One
// configuration serves every metric: general settings at its top level, a metric's own under
// configuration[group][metric]:
//
//   {"context_columns": ["ctx"], "record_level": false,
//    "rag": {"faithfulness": {"ngrams": 2, "record_level": true}}}
//
//   host::get_metric_parameter("record_level", holder, false);                       // false
//   host::get_metric_parameter("record_level", holder, groups, "faithfulness", false); // true
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "host/value.hpp"

namespace host {

// The value stored under `key`, else `fallback` (absent when not given). A stored absent
// value counts as missing. host::AttributeError when `map` is not a map.
Value get(const Value& map, std::string_view key, const Value& fallback = Value());

// General form: configuration[name], else default_value. An absent holder or configuration,
// or one that is not a map, has no settings.
Value get_metric_parameter(std::string_view name, const Value& holder,
                           const Value& default_value = Value(false));

// Metric form: for each group of `groups` (a list of group names, or one name) in order,
// configuration[group][metric_name][name]; the first found wins, else `fallback`.
Value get_metric_parameter(std::string_view name, const Value& holder, const Value& groups,
                           std::string_view metric_name, const Value& fallback);

}  // namespace host

// ---- Checked settings ----
//
// A configuration comes from JSON or Python, where "ngrams": 4294967297 and
// "record_level": "false" are easy to write and must not run as 1 and as true. These helpers
// check a value against the type and range its setting really has, with messages that name the
// key by its dotted path in the configuration:
//
//   const int n = host::checked_integer<int>(v, "rag.faithfulness.ngrams", {.min = 1});
//     // host::TypeError  "configuration key 'rag.faithfulness.ngrams' must be an integer, got text 'two'"
//     // host::ValueError "configuration key 'rag.faithfulness.ngrams' must be at least 1, got int 0"
//     // host::ValueError "configuration key 'rag.faithfulness.ngrams' must be at most 2147483647,
//     //                   got int 4294967297"
//   const bool on = host::checked_bool(v, "record_level");
//     // host::TypeError  "configuration key 'record_level' must be true or false, got text 'false'"
//
// Wrong kinds are host::TypeError, values out of range host::ValueError. The values are checked
// as given: callers apply their defaults for absent settings first (absent is "got nothing").
namespace host {

// "configuration key 'rag.faithfulness.ngrams'", the subject of every message below.
std::string setting_subject(std::string_view key);

// "configuration key 'K' must be WANT, got KIND REPR" ("got text 'two'", "got int 0",
// "got nothing" for an absent value, "got the missing value" for NaN).
std::string setting_message(std::string_view key, std::string_view want, const Value& got);

struct IntegerRange {
  int64_t min = std::numeric_limits<int64_t>::min();
  int64_t max = std::numeric_limits<int64_t>::max();
};

// An integer (of any size as written, never a bool and never 2.0) within `range`.
int64_t checked_integer(const Value& v, std::string_view key, const IntegerRange& range = {});

// The same, for a setting held as T: the range is also clipped to T's own, so that the value
// always fits ("ngrams": 4294967297 is an error for an int, not 1).
template <class T>
T checked_integer(const Value& v, std::string_view key, IntegerRange range = {}) {
  range.min = std::max<int64_t>(range.min, std::numeric_limits<T>::min());
  range.max = std::min<int64_t>(range.max, static_cast<int64_t>(std::numeric_limits<T>::max()));
  return static_cast<T>(checked_integer(v, key, range));
}

struct NumberRange {
  double min = -std::numeric_limits<double>::infinity();
  double max = std::numeric_limits<double>::infinity();
};

// A finite number (integer or double, not a bool) within `range`.
double checked_number(const Value& v, std::string_view key, const NumberRange& range = {});

// A JSON boolean, nothing else.
bool checked_bool(const Value& v, std::string_view key);

// A flag as the metrics take them from Python, JSON and the command line alike: true or false,
// nothing else. Numbers are refused as text is ("record_level": 2, -1 or 0.5 are slips, not
// settings; "false" would otherwise count as set): "must be true or false, got int 2".
bool checked_flag(const Value& v, std::string_view key);

// Text, or host::TypeError "configuration key 'K' must be text, got int 3".
const std::string& checked_text(const Value& v, std::string_view key);

// The dotted key ("summarization.blanc.record_level") under which the metric form of
// get_metric_parameter finds `name` for these groups, or "" when it would use its fallback.
std::string metric_parameter_key(std::string_view name, const Value& holder, const Value& groups,
                                 std::string_view metric_name);

// ---- Unknown keys ----

// Edit distance: insertions, deletions, substitutions and swaps of neighbours, each 1.
size_t edit_distance(std::string_view a, std::string_view b);

// The name of `known` closest to `name` when it is close enough to be a slip of the keyboard
// (at most max(1, size / 3) edits away: "ngram" -> "ngrams", "contxt_columns" ->
// "context_columns"); "" when none is. The first of equally close names wins.
std::string closest_name(std::string_view name, const std::vector<std::string>& known);

// "unknown configuration key 'rag.faithfulness.ngram' (did you mean 'ngrams'?)", or, with no
// close name, "unknown configuration key 'x' (known keys: a, b, c)". `key` is the dotted path;
// its last part is compared with `known`.
std::string unknown_key_message(std::string_view key, const std::vector<std::string>& known);

// host::ValueError with unknown_key_message for the first key of the map `v` that is not in
// `known`; `prefix` is the map's own dotted path ("rag.faithfulness"), empty at the top.
void check_known_keys(const Value& v, std::string_view prefix,
                      const std::vector<std::string>& known);

}  // namespace host
