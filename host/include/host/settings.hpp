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

#include <string_view>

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
