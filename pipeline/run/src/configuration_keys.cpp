/*
 * Checks the shape and the keys of a run's configuration before it is used. The top level holds
 * general keys and metric groups, a group holds metrics, and a metric holds its own keys. The
 * check walks these levels against fixed lists and throws at the first problem, naming the place
 * by its dotted path.
 */
#include "pipeline/configuration_keys.hpp"

#include <algorithm>

#include "host/errors.hpp"
#include "host/metric.hpp"
#include "host/settings.hpp"
#include "pipeline/columns.hpp"

namespace pipeline {

namespace {

bool known(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

void require_object(const host::Value& v, const std::string& key) {
  if (!v.is_map()) throw host::TypeError(host::setting_message(key, "an object", v));
}

}  // namespace

// The list is built on the first call and shared afterwards, so the returned reference stays
// valid. The same holds for the other lists below.
const std::vector<std::string>& general_configuration_keys() {
  // faithfulness: the columns, record_level, language; BLANC: record_level, language, and the
  // workers of its masked LM.
  static const std::vector<std::string> keys{"context_columns", "question_column", "record_level",
                                             "language", "masked_lm_threads"};
  return keys;
}

const std::vector<std::string>& configuration_groups() {
  static const std::vector<std::string> groups{
      std::string(host::LLMTextMetricGroup::RAG.value),
      std::string(host::LLMTextMetricGroup::SUMMARIZATION.value),
      std::string(host::LLMTextMetricGroup::GENERATION.value),
      std::string(host::LLMTextMetricGroup::EXTRACTION.value),
      std::string(host::LLMTextMetricGroup::QA.value), std::string(host::SHARED_GROUP)};
  return groups;
}

// A metric added here also needs its keys in metric_configuration_keys, which otherwise returns
// the empty list for it.
const std::vector<std::string>& configuration_metrics() {
  static const std::vector<std::string> metrics{
      std::string(host::LLMCommonMetrics::FAITHFULNESS.value), std::string(host::BLANC)};
  return metrics;
}

const std::vector<std::string>& metric_configuration_keys(const std::string& metric) {
  static const std::vector<std::string> faithfulness{
      "ngrams",    "nskip",           "attributions_count", "use_cpu_model", "use_nlp_model",
      "scoring_fn", "batch_scoring_fn", "record_level",      "language"};
  static const std::vector<std::string> blanc{"record_level", "language"};
  static const std::vector<std::string> none;
  if (metric == host::LLMCommonMetrics::FAITHFULNESS.value) return faithfulness;
  if (metric == host::BLANC) return blanc;
  return none;
}

// allow_unknown lets unknown keys through at each level, but a known group, and a known metric
// inside it, must still be an object. The values of general keys are not looked at here, and a
// configuration that is not a map is accepted without a check.
void check_configuration_keys(const host::Value& config, const ConfigurationKeysOptions& options) {
  if (!config.is_map()) return;
  const std::vector<std::string>& general = general_configuration_keys();
  const std::vector<std::string>& groups = configuration_groups();
  // Suggestions for a misspelt top-level key are drawn from the general keys and the groups
  // together.
  std::vector<std::string> top = general;
  top.insert(top.end(), groups.begin(), groups.end());
  for (const auto& [key, value] : config.as_map()) {
    if (known(groups, key)) {
      require_object(value, key);
      for (const auto& [metric, entry] : value.as_map()) {
        const std::string path = key + "." + metric;
        if (!known(configuration_metrics(), metric)) {
          // Skips the entry altogether, so the value of an unknown metric may be of any type.
          if (options.allow_unknown) continue;
          throw host::KeyError(host::unknown_key_message(path, configuration_metrics()));
        }
        require_object(entry, path);
        if (!options.allow_unknown)
          host::check_known_keys(entry, path, metric_configuration_keys(metric));
      }
    } else if (!options.allow_unknown && !known(general, key)) {
      throw host::KeyError("unknown configuration key '" + key + "'" + did_you_mean(key, top) +
                           options.hint);
    }
  }
}

}  // namespace pipeline
