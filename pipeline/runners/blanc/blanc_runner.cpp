// The BLANC metric (BlancScore, a plug-in module created through the host registry) as a
// runner: the summaries are the predictions and the documents the references.
#include <mutex>
#include <optional>

#include "blanc_help/library.hpp"
#include "blanc_score.hpp"
#include "host/errors.hpp"
#include "host/metric.hpp"
#include "host/paths.hpp"
#include "host/settings.hpp"
#include "host/summaries.hpp"
#include "models/model_identity.hpp"
#include "pipeline/bad_rows.hpp"
#include "pipeline/columns.hpp"
#include "pipeline/configuration_keys.hpp"
#include "pipeline/metric_runner.hpp"
#include "text/language.hpp"

namespace pipeline {

namespace {

using Kind = Parameter::Kind;

// The language the configuration gives the metric, as BlancScore resolves it (its entry in
// the first of its groups that has one, else the top level), with the key it is under.
std::pair<host::Value, std::string> configured_language(const host::Value& config) {
  const host::Value holder = host::Value::map({{"configuration", config}});
  const host::Value groups = host::Value::list(
      {host::LLMTextMetricGroup::SUMMARIZATION.value, host::LLMTextMetricGroup::GENERATION.value,
       host::LLMTextMetricGroup::EXTRACTION.value, host::LLMTextMetricGroup::QA.value,
       host::SHARED_GROUP});
  const host::Value general = host::get_metric_parameter("language", holder, host::Value());
  const host::Value language =
      host::get_metric_parameter("language", holder, groups, host::BLANC, general);
  const std::string key = host::metric_parameter_key("language", holder, groups, host::BLANC);
  return {language, key.empty() ? "language" : key};
}

// The configuration map the metric is handed ({"configuration": it}); --record-level sets
// its record_level, --language its language when the configuration gives none
// (check_settings refuses the two disagreeing); the run's masked LM and its threads go with it.
host::Value configuration_of(const MetricRun& run) {
  host::Value config = run.settings.at("config").clone();
  if (run.settings.at("record_level").truth()) config["record_level"] = true;
  const host::Value language = run.settings.get("language");
  if (language.is_text() && configured_language(config).first.is_absent())
    config["language"] = language;
  config["masked_lm"] = run.models.masked_lm;
  // --threads: the workers of a transformer masked LM (the speed only, never a score); the
  // configuration's masked_lm_threads where --threads is left at its default.
  if (run.models.threads != 0 || !config.contains("masked_lm_threads"))
    config["masked_lm_threads"] = static_cast<int64_t>(run.models.threads);
  return config;
}

// The BLANC module registers BlancScore when it loads; loading it again does nothing.
void load_blanc_module() {
  host::load_module(host::module_root() + "/metrics/llm/common/impl/libblanc.so");
}

std::unique_ptr<host::LLMMetric> new_metric(const host::Value& configuration) {
  std::unique_ptr<host::LLMMetric> metric =
      host::service_provider<host::LLMMetric>::create("BlancScore");
  metric->initialize(host::Value::map({{"configuration", configuration}}));
  return metric;
}

// The layout of a result of the metric: its per-record switch, and its entries other than
// the scores and their summary statistics (the model name).
PartLayout layout_of(const host::Value& result) {
  PartLayout layout{.record_level = result.contains("record_level_metrics")};
  const host::Value summary_keys = host::get_summaries(host::Value::list());
  for (const auto& [k, v] : result.as_map())
    if (k != "record_level_metrics" && k != "scores" && !summary_keys.contains(k))
      layout.extra[k] = v;
  return layout;
}

class BlancRunner final : public MetricRunner {
 public:
  // BLANC-help is (S01 - S10) / total: a summary can hurt the filling-in as much as help it.
  std::pair<double, double> score_range() const override { return {-1.0, 1.0}; }
  std::string name() const override { return "blanc"; }
  std::string title() const override { return "BLANC"; }
  std::string description() const override {
    return "BLANC-help: how much each summary helps a masked language model fill in its "
           "document";
  }
  std::string input_help() const override { return "Table of records (.csv, .jsonl)"; }
  const std::vector<Parameter>& parameters() const override {
    static const std::vector<Parameter> params{
        {.name = "document_column",
         .help = "Column of the documents (references)",
         .required = true},
        {.name = "summary_column",
         .help = "Column of the summaries (predictions)",
         .required = true},
        {.name = "id_column", .help = kIdColumnHelp},
        {.name = "config", .kind = Kind::config, .help = "Metric configuration (JSON object)"},
        {.name = "record_level", .kind = Kind::flag, .help = "One score per record as well"},
        {.name = "mlm",
         .kind = Kind::masked_lm,
         .help = "Masked language model: builtin, a BERT-style model directory, or a Hugging Face "
                 "model id (e.g. google-bert/bert-base-uncased: from the hub cache, fetched into "
                 "it once when absent)",
         .default_value = host::Value("builtin"),
         .show_default = true},
        {.name = "language",
         .help = "Language of the texts (ISO 639-1 code or English name, e.g. de, german): "
                 "the sentence splitter; the configuration key \"language\" (default en)"},
        max_cell_bytes_parameter(),
        {.name = "allow_unknown_keys",
         .kind = Kind::flag,
         .help = "Accept configuration keys no metric knows (a configuration shared with "
                 "other tools)",
         .affects_results = false},
    };
    return params;
  }
  std::vector<std::string> record_columns() const override { return {"record_id", "blanc"}; }

  MetricInputs inputs(const host::DataFrame& table, const MetricRun& run,
                      std::string_view source_name) const override {
    const std::string document = run.settings.at("document_column").as_text();
    const std::string summary = run.settings.at("summary_column").as_text();
    require_column(table, document, "document", source_name);
    require_column(table, summary, "summary", source_name);
    const std::optional<std::string> id =
        id_column_of(table, run.settings.get("id_column"), source_name);
    return {.sources = {},
            .predictions = table.select({summary}),
            .references = table.select({document}),
            .record_ids = record_ids_of(table, id)};
  }

  // The metric makes no whole-table checks (check_table), so chunks need not be kept.
  std::unique_ptr<TableCheck> table_check(const MetricRun&, const MetricInputs&) const override {
    struct None final : TableCheck {
      void add(const MetricInputs&) override {}
      void finish() override {}
    };
    return std::make_unique<None>();
  }

  std::optional<std::string> bad_cell(const MetricRun&, const MetricInputs& inputs,
                                      size_t row) const override {
    auto why = [](const host::Value& cell) -> std::optional<std::string> {
      if (cell.is_text()) return std::nullopt;
      if (cell.is_missing()) return std::string("is missing");
      return "is " + std::string(cell.kind_name()) + " " + cell.repr() + ", not text";
    };
    if (auto w = why(inputs.references.cell(row, 0))) return "document " + *w;
    if (auto w = why(inputs.predictions.cell(row, 0))) return "summary " + *w;
    return std::nullopt;
  }

  std::string load_models(const MetricRun& run) const override {
    load_blanc_module();
    // The run's masked LM travels in the metric's configuration; setting the metric up loads
    // it, so that one that cannot be loaded fails before any record.
    const host::Value config = configuration_of(run);
    new_metric(config);
    // Held by the run, so that the model its metric objects ask for (blanc_help::masked_lm)
    // stays loaded from this check to the last chunk, and goes with the run.
    const host::Value threads = config.get("masked_lm_threads");
    (void)run.model_cache->masked_lm(run.models.masked_lm,
                                     threads.is_int64() ? static_cast<int>(threads.as_int()) : 0);
    return "masked LM: " + run.models.masked_lm;
  }

  host::Value scorer(const MetricRun& run) const override {
    return models::masked_lm_identity(run.models).to_value();
  }
  std::string language(const MetricRun& run) const override {
    const host::Value language = configured_language(configuration_of(run)).first;
    if (!language.is_text()) return "en";
    return std::string(text::language_info(text::parse_language(language.as_text())).code);
  }

  ChunkScorer chunk_scorer(const MetricRun& run, const MetricInputs&) const override {
    std::shared_ptr<host::LLMMetric> metric = new_metric(configuration_of(run));
    return [metric, run](const MetricInputs& in, size_t begin, size_t end) {
      refuse_oversized_cells(run, in, begin, end);
      const host::DataFrame predictions = in.predictions.slice(begin, end);
      const host::DataFrame references = in.references.slice(begin, end);
      const host::Value ids = slice_list(in.record_ids, begin, end);
      const host::Value result = metric->compute(nullptr, &predictions, &references,
                                                 host::Value::map({{"record_ids", ids}}));
      ChunkResult out;
      if (result.contains("error")) {
        out.error = result;
        return out;
      }
      // Each pair is scored on its own, so the aggregate's scores are the records' scores.
      const std::string key(host::BLANC);
      const host::List& scores = result.at("scores").as_list();
      for (size_t k = 0; k < end - begin; ++k)
        out.records.push_back(host::Value::map({{"record_id", ids[k]}, {key, scores.at(k)}}));
      // Only the earliest chunk's layout is kept: a result holds every per-record entry its
      // metric object made.
      out.layout = layout_of(result);
      return out;
    };
  }

  PartLayout layout(const MetricRun& run, const MetricInputs& inputs) const override {
    // As the metric resolves it, also when a part scored nothing.
    const host::DataFrame none = inputs.predictions.slice(0, 0);
    return layout_of(
        new_metric(configuration_of(run))->compute(nullptr, &none, &none, host::Value::map()));
  }

  // summarize() with the scores alone held.
  host::Value summarize_stream(const RecordVisitor& records, size_t,
                               const PartLayout& layout) const override {
    const std::string key(host::BLANC);
    host::Value scores = host::Value::list();
    records([&](const host::Value& r) { scores.push_back(r.at(key)); });
    host::Value score_map = host::Value::map({{"scores", scores}});
    for (const auto& [k, v] : layout.extra.as_map()) score_map[k] = v;
    return blanc::lay_out_result(layout.record_level ? host::Value::list() : host::Value(),
                                 score_map);
  }

  // As the BLANC metric lays out its result (blanc::lay_out_result): the per-record list,
  // the scores and the loaded metric's entries, the summary statistics.
  host::Value summarize(const host::Value& records, size_t, const PartLayout& layout) const override {
    const std::string key(host::BLANC);
    host::Value scores = host::Value::list();
    for (const host::Value& r : records.as_list()) scores.push_back(r.at(key));
    host::Value score_map = host::Value::map({{"scores", scores}});
    for (const auto& [k, v] : layout.extra.as_map()) score_map[k] = v;
    return blanc::lay_out_result(layout.record_level ? records : host::Value(), score_map);
  }

 protected:
  void check_settings(const MetricRun& run) const override {
    const host::Value& config = run.settings.at("config");
    check_configuration_keys(
        config, {.allow_unknown = run.settings.at("allow_unknown_keys").truth(),
                 .hint = " (--allow-unknown-keys, allow_unknown_keys=True in Python, accepts keys "
                         "meant for other tools)"});
    // Checked whatever the masked LM: the builtin one ignores it, a model directory would not.
    const host::Value threads = config.get("masked_lm_threads");
    if (!threads.is_absent())
      host::checked_integer(threads, "masked_lm_threads", {.min = 0, .max = kMaxJobs});
    const host::Value flag = run.settings.get("language");
    const auto [configured, key] = configured_language(run.settings.at("config"));
    if (!configured.is_absent() && !configured.is_text())
      throw host::TypeError("configuration key '" + key + "' must be a language code or name "
                            "such as \"de\" or \"german\", got " +
                            std::string(configured.kind_name()) + " " + configured.repr());
    const text::Language set = configured.is_text() ? text::parse_language(configured.as_text())
                                                    : text::Language::english;
    if (!flag.is_text()) return;
    const text::Language given = text::parse_language(flag.as_text());
    if (configured.is_text() && set != given)
      throw host::ValueError(
          "--language " + flag.as_text() + " (language= in Python) and configuration key '" + key +
          "' " + configured.repr() + " name different languages (" +
          std::string(text::language_info(given).name) + ", " +
          std::string(text::language_info(set).name) + "); give the language once");
  }
};

}  // namespace

std::unique_ptr<const MetricRunner> make_blanc_runner() { return std::make_unique<BlancRunner>(); }

}  // namespace pipeline
