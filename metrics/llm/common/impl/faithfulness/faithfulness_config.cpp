/*
 * Turns a configuration map into one checked settings value for a metric group. check_shapes first
 * tests kinds and ranges, so that its errors name the key; then a temporary Veltrane is built,
 * which applies the defaults and its own checks, and its members are copied into the result. The
 * raw map is read a second time for what those members do not tell, such as which level gave the
 * language. context_columns_of later applies the settings to a table's column names.
 */
#include "faithfulness/faithfulness_config.hpp"

#include <algorithm>

#include "faithfulness/veltrane.hpp"
#include "host/errors.hpp"
#include "text/language.hpp"

namespace metrics::faithfulness {

namespace {

// The kinds and ranges a host checks before anything is built, so that a wrong one is
// reported as bad input naming the key.
void check_shapes(const host::Value& config, const std::string& group) {
  // `range` picks the error type: ValueError for a value of the right kind outside its range,
  // TypeError for a wrong kind.
  auto fail = [](const std::string& key, const std::string& want, const host::Value& v,
                 bool range) -> void {
    const std::string text = "configuration key '" + key + "' must be " + want + ", got " +
                             std::string(v.kind_name()) + " " + v.repr();
    if (range) throw host::ValueError(text);
    throw host::TypeError(text);
  };
  const host::Value columns = config.get("context_columns");
  if (!columns.is_absent()) {
    if (!columns.is_list()) fail("context_columns", "a list of column names", columns, false);
    for (const host::Value& c : columns.as_list())
      if (!c.is_text()) fail("context_columns", "a list of column names", columns, false);
  }
  const host::Value question = config.get("question_column");
  if (!question.is_absent() && !question.is_text())
    fail("question_column", "a column name", question, false);
  const host::Value groupv = config.get(group);
  // A falsy value here passes as if no group were given, because Veltrane::initialize replaces it
  // with an empty map too.
  if (groupv.truth() && !groupv.is_map()) fail(group, "an object", groupv, false);
  const host::Value metric = groupv.is_map() ? groupv.get("faithfulness") : host::Value();
  if (metric.truth() && !metric.is_map())
    fail(group + ".faithfulness", "an object", metric, false);
  if (metric.is_map()) {
    for (const char* key : {"ngrams", "nskip", "attributions_count"}) {
      const host::Value v = metric.get(key);
      if (!v.is_absent() && !v.is_int())
        fail(group + ".faithfulness." + key, "an integer", v, false);
    }
    // The loop above has rejected other kinds, so a value that is not an integer here is an absent
    // one and keeps its default. "ngrams": 0 ends as a ValueError.
    for (const char* key : {"ngrams", "nskip"}) {
      const host::Value v = metric.get(key);
      if (v.is_int() && v.as_int() < 1)
        fail(group + ".faithfulness." + key, "at least 1", v, true);
    }
    const host::Value count = metric.get("attributions_count");
    if (count.is_int() && count.as_int() < 0)
      fail(group + ".faithfulness.attributions_count", "0 or more", count, true);
  }
}

}  // namespace

FaithfulnessConfig FaithfulnessConfig::parse(const host::Value& config,
                                             const std::string& metric_group) {
  // This has to come before check_shapes, which calls config.get straight away.
  if (!config.is_map())
    throw host::AttributeError("'" + std::string(config.kind_name()) +
                               "' object has no attribute 'get'");
  check_shapes(config, metric_group);
  // The rest (ranges of the integers, the flags, the language and whether it has a tagger)
  // is what building the metric checks; its resolution of each setting is the one read.
  const Veltrane metric(config, host::Value(metric_group));
  FaithfulnessConfig out;
  out.metric_group = metric_group;
  if (metric.context_columns.is_list())
    for (const host::Value& c : metric.context_columns.as_list()) out.context_columns.push_back(c.as_text());
  if (metric.question_column.is_text()) out.question_column = metric.question_column.as_text();
  out.record_level = metric.record_level.truth();
  // The casts lose nothing: the constructor has already passed the three integers through
  // int_setting, which rejects a value that does not fit an int.
  out.n_grams = static_cast<int>(metric.n_grams.as_int());
  out.n_skip = static_cast<int>(metric.n_skip.as_int());
  out.attributions_count = static_cast<int>(metric.attributions_count.as_int());
  out.use_cpu_model = metric.use_cpu_model.truth();
  out.use_nlp_model = metric.use_nlp_model.truth();
  // The metric holds the resolved language but not its origin, so the entry is looked up again
  // here.
  const host::Value group = config.get(metric_group);
  const host::Value entry = group.is_map() ? group.get("faithfulness") : host::Value();
  out.names_scoring_fn = entry.is_map() && entry.contains("scoring_fn");
  out.language = text::Language::english;
  if (metric.language.is_text()) {
    out.language = text::parse_language(metric.language.as_text());
    // The entry is asked first because initialize prefers its language over the top-level one.
    out.language_key = entry.is_map() && entry.contains("language")
                           ? metric_group + ".faithfulness.language"
                           : std::string("language");
  }
  return out;
}

std::vector<std::string> FaithfulnessConfig::context_columns_of(
    const std::vector<std::string>& columns) const {
  // With no configured columns, a question column "question" and a table {"question", "context"},
  // the loop passes over the first name and returns {"context"}.
  if (!context_columns.empty()) return context_columns;
  for (const std::string& c : columns)
    if (!(question_column && c == *question_column)) return {c};
  return {};
}

}  // namespace metrics::faithfulness
