// What a configuration may hold. One configuration serves every metric (host/settings.hpp):
// general settings at its top level, a metric's own under configuration[group][metric]. A key
// is unknown only when no metric reads it, so that a configuration shared by faithfulness and
// BLANC runs with both, while a slip of the keyboard ("record_levl", "faithfulnes") is an error
// rather than a setting silently left at its default.
//
//   pipeline::check_configuration_keys(config, {.hint = " (--allow-unknown-keys ...)"});
//     // host::KeyError   "unknown configuration key 'record_levl'; did you mean 'record_level'? (...)"
//     // host::KeyError   "unknown configuration key 'rag.faithfulnes' (did you mean 'faithfulness'?)"
//     // host::ValueError "unknown configuration key 'rag.faithfulness.ngram' (did you mean 'ngrams'?)"
//     // host::TypeError  "configuration key 'rag.faithfulness' must be an object, got list []"
#pragma once

#include <string>
#include <vector>

#include "host/value.hpp"

namespace pipeline {

struct ConfigurationKeysOptions {
  // Unknown keys are accepted (a configuration that also holds other tools' settings); the
  // groups and the metrics' entries must still be objects.
  bool allow_unknown = false;
  // Appended to the message of an unknown top-level key (how to accept such keys).
  std::string hint = {};
};

// The general settings some metric reads, the metric groups and, per metric, its own settings.
const std::vector<std::string>& general_configuration_keys();
const std::vector<std::string>& configuration_groups();
const std::vector<std::string>& configuration_metrics();
const std::vector<std::string>& metric_configuration_keys(const std::string& metric);

// Throws as above for the first key of `config` (a map) that no metric reads, or the first
// group or metric entry that is not an object.
void check_configuration_keys(const host::Value& config, const ConfigurationKeysOptions& options);

}  // namespace pipeline
