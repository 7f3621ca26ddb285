// The faithfulness metric's configuration as one value, parsed and checked once: what
// Veltrane reads of a configuration, resolved as Veltrane resolves it, for hosts (the
// faithfulness runner) that need the settings without building the metric.
//
//   const auto settings = metrics::faithfulness::FaithfulnessConfig::parse(config, "rag");
//   settings.use_nlp_model;                              // row scoring
//   settings.context_columns_of(table.columns());        // {"context"}
//
// parse throws what building the metric throws, with the checks of Veltrane::check_config
// first (host::TypeError / host::ValueError naming the key).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/errors.hpp"
#include "host/value.hpp"

namespace text {
enum class Language;
}  // namespace text

namespace metrics::faithfulness {

// The texts a context or question cell holds that count as no text (the missing value).
inline constexpr std::array<std::string_view, 2> kBlankTexts = {"", " "};

struct LLM_METRICS_EXPORT FaithfulnessConfig {
  std::string metric_group;
  // "context_columns"; empty when not given (context_columns_of then picks one).
  std::vector<std::string> context_columns;
  std::optional<std::string> question_column;
  // The general "record_level", then the metric's own in its group.
  bool record_level = false;
  int n_grams = 2;
  int n_skip = 1;
  int attributions_count = 3;
  bool use_cpu_model = false;
  bool use_nlp_model = false;  // row scoring
  // Whether the metric's entry names a "scoring_fn" (a host's function scores the pairs).
  bool names_scoring_fn = false;
  // "language" of the metric's entry, else of the top level; English when neither gives one.
  text::Language language{};
  // Where the language was given ("rag.faithfulness.language", "language"); none for the
  // default.
  std::optional<std::string> language_key;

  // host::AttributeError when `config` is not a map; otherwise what Veltrane::check_config
  // and building the metric throw.
  static FaithfulnessConfig parse(const host::Value& config, const std::string& metric_group);

  // The context columns of a table with `columns`: the configured ones, else the first column
  // that is not the question column (none for a table without such a column).
  std::vector<std::string> context_columns_of(const std::vector<std::string>& columns) const;
};

}  // namespace metrics::faithfulness
