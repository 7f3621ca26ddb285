// The faithfulness metric (Veltrane) as a runner: the response column is the output table,
// every other column but the id column the input table, in table order (the configuration
// names which of them are contexts and which holds the question).
#include <algorithm>

#include "faithfulness/veltrane.hpp"
#include "host/errors.hpp"
#include "host/metric.hpp"
#include "models/scoring.hpp"
#include "pipeline/faithfulness_report.hpp"
#include "pipeline/metric_runner.hpp"
#include "pipeline/columns.hpp"
#include "text/language.hpp"
#include "text/sentences.hpp"

namespace pipeline {

namespace {

using metrics::faithfulness::Veltrane;
using Kind = Parameter::Kind;

const host::Value& config_of(const MetricRun& run) { return run.settings.at("config"); }
std::string group_of(const MetricRun& run) { return run.settings.at("metric_group").as_text(); }

// The metric groups a configuration may hold settings under.
const std::vector<std::string>& metric_groups() {
  static const std::vector<std::string> groups{
      std::string(host::LLMTextMetricGroup::RAG.value),
      std::string(host::LLMTextMetricGroup::SUMMARIZATION.value),
      std::string(host::LLMTextMetricGroup::GENERATION.value),
      std::string(host::LLMTextMetricGroup::EXTRACTION.value),
      std::string(host::LLMTextMetricGroup::QA.value), std::string(host::SHARED_GROUP)};
  return groups;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// "configuration key 'question_column' names 'questoin', which is not a column of f.csv; did
// you mean 'question'? columns: id, question, context, response"
void require_config_column(const host::DataFrame& table, const std::string& key,
                           const std::string& column, std::string_view source_name) {
  if (table.has_column(column)) return;
  const std::string hint = did_you_mean(column, table.columns());
  throw host::KeyError("configuration key '" + key + "' names '" + column +
                       "', which is not a column of " + std::string(source_name) + hint +
                       (hint.empty() ? "; columns: " : " columns: ") + joined(table.columns()));
}

// What a cell the metric reads as text is, when it is not text.
std::optional<std::string> not_text(const host::Value& cell, bool missing_ok) {
  if (cell.is_text() || (missing_ok && cell.is_missing())) return std::nullopt;
  if (cell.is_missing()) return std::string("is missing");
  return "is " + std::string(cell.kind_name()) + " " + cell.repr() + ", not text";
}

// The language the metric splits sentences in (checked with the settings).
text::Language language_of(const MetricRun& run) {
  const host::Value language = config_of(run).get("language");
  return language.is_text() ? text::parse_language(language.as_text()) : text::Language::english;
}

// Why a record is too long to score: a response or context of more sentences than the
// run's max_sentences (every response sentence is scored against every context piece, so
// the work grows with the product). Texts too short to hold that many sentences (each takes
// a byte at least) are not split.
std::optional<std::string> too_many_sentences(const MetricRun& run, const host::Value& response,
                                              const std::vector<host::Value>& contexts) {
  const auto limit = static_cast<size_t>(run.settings.at("max_sentences").as_int());
  auto sentences = [&](const host::Value& cell) -> size_t {
    if (!cell.is_text() || cell.as_text().size() <= limit) return 0;
    return text::sent_tokenize(cell.as_text(), language_of(run)).size();
  };
  size_t context_bytes = 0;
  for (const host::Value& c : contexts)
    if (c.is_text()) context_bytes += c.as_text().size();
  auto why = [&](const char* what, size_t n) {
    return std::string(what) + " has " + std::to_string(n) + " sentences, more than max_sentences=" +
           std::to_string(limit);
  };
  if (const size_t n = sentences(response); n > limit) return why("response", n);
  if (context_bytes > limit) {
    size_t n = 0;
    for (const host::Value& c : contexts)
      if (c.is_text()) n += text::sent_tokenize(c.as_text(), language_of(run)).size();
    if (n > limit) return why("context", n);
  }
  return std::nullopt;
}

// The context cells of row `row` as the metric resolves its context columns: the
// configured ones, else the first column that is not the question.
std::vector<std::string> context_columns_of(const MetricRun& run, const host::DataFrame& sources) {
  const host::Value& config = config_of(run);
  const host::Value question = config.get("question_column");
  const bool has_question = question.is_text() && sources.has_column(question.as_text());
  std::vector<std::string> columns;
  const host::Value configured = config.get("context_columns");
  if (configured.is_list())
    for (const host::Value& c : configured.as_list()) columns.push_back(c.as_text());
  if (columns.empty())
    for (const std::string& c : sources.columns())
      if (!(has_question && c == question.as_text())) {
        columns.push_back(c);
        break;
      }
  return columns;
}

std::vector<host::Value> context_cells(const std::vector<std::string>& columns,
                                       const host::DataFrame& sources, size_t row) {
  std::vector<host::Value> out;
  for (const std::string& c : columns)
    if (sources.has_column(c)) out.push_back(sources.column(c)[row]);
  return out;
}

// The setting scoring_fn of the metric's group, when the configuration holds one (Python).
bool names_scoring_fn(const host::Value& config, const std::string& group) {
  const host::Value g = config.get(group);
  const host::Value metric = g.is_map() ? g.get("faithfulness") : host::Value();
  return metric.is_map() && metric.contains("scoring_fn");
}

class FaithfulnessRunner final : public MetricRunner {
 public:
  std::string name() const override { return "faithfulness"; }
  std::string description() const override {
    return "Faithfulness: how far each response is supported by its context passages";
  }
  std::string input_help() const override {
    return "Table of records (.csv, .jsonl): context and question columns, the response "
           "column, optionally an id column";
  }
  const std::vector<Parameter>& parameters() const override {
    static const std::vector<Parameter> params{
        {.name = "config",
         .kind = Kind::config,
         .help = "Metric configuration (JSON object: context_columns, question_column, "
                 "record_level, <group>.faithfulness settings)",
         .required = true},
        {.name = "metric_group",
         .help = "Metric group the settings are read from",
         .default_value = host::Value("rag"),
         .show_default = true},
        {.name = "response_column",
         .help = "Column of the responses",
         .default_value = host::Value("response"),
         .show_default = true},
        {.name = "id_column", .help = kIdColumnHelp},
        {.name = "allow_unknown_keys",
         .kind = Kind::flag,
         .help = "Accept top-level configuration keys the metric does not know (a configuration "
                 "shared with other tools)",
         .affects_results = false},
        {.name = "max_sentences",
         .kind = Kind::count,
         .help = "Most sentences a record's response or context may have: a longer record is "
                 "a bad row (named before scoring; --on-bad-row skip scores the others)",
         .default_value = host::Value(10000),
         .show_default = true,
         .affects_results = false},
        {.name = "nli_model",
         .kind = Kind::nli_model,
         .help = "Entailment scorer: builtin, table:FILE (JSON Lines of recorded scores), an NLI "
                 "model directory, or a model id of the local Hugging Face cache",
         .default_value = host::Value("builtin"),
         .show_default = true},
    };
    return params;
  }
  std::vector<std::string> record_columns() const override {
    return {"record_id", "faithfulness", "faithfulness_attributions"};
  }

  MetricInputs inputs(const host::DataFrame& table, const MetricRun& run,
                      std::string_view source_name) const override {
    const std::string response = run.settings.at("response_column").as_text();
    require_column(table, response, "response", source_name);
    std::optional<std::string> id = id_column_of(table, run.settings.get("id_column"), source_name);
    if (id && *id == response) id.reset();
    const host::Value& config = config_of(run);
    const host::Value question = config.get("question_column");
    if (question.is_text())
      require_config_column(table, "question_column", question.as_text(), source_name);
    // Context columns missing from the table fail the metric's own validation, with the
    // message the metric defines (naming the columns it has).
    std::vector<std::string> input_columns;
    for (const std::string& column : table.columns())
      if (column != response && !(id && column == *id)) input_columns.push_back(column);
    return {.sources = table.select(input_columns),
            .predictions = table.select({response}),
            .references = {},
            .record_ids = record_ids_of(table, id)};
  }

  void check_table(const MetricRun& run, const MetricInputs& inputs) const override {
    Veltrane checker(config_of(run), host::Value(group_of(run)), inputs.record_ids);
    checker.validate_table(inputs.sources, inputs.predictions);
  }

  // The checks read of a table only whether it has a response and a row with a context
  // cell (blank cells are missing), and its columns: one row of each is kept.
  std::unique_ptr<TableCheck> table_check(const MetricRun& run,
                                          const MetricInputs& columns) const override {
    class Check final : public TableCheck {
     public:
      Check(const FaithfulnessRunner& runner, const MetricRun& run, const MetricInputs& columns)
          : runner_(runner), run_(run), kept_(columns) {
        const host::Value q = config_of(run).get("question_column");
        if (q.is_text()) question_ = q.as_text();
      }
      void add(const MetricInputs& chunk) override {
        if (kept_.predictions.num_rows() == 0 && chunk.predictions.num_rows() > 0)
          kept_.predictions = chunk.predictions.slice(0, 1);
        if (has_context_) return;
        host::DataFrame working = chunk.sources;
        if (!question_.empty() && working.has_column(question_))
          working = working.drop_column(question_);
        working.replace(host::Value(""), host::Value::missing());
        working.replace(host::Value(" "), host::Value::missing());
        const host::DataFrame cleaned = working.drop_all_missing_rows();
        if (cleaned.num_rows() > 0) {
          kept_.sources = cleaned.slice(0, 1);
          has_context_ = true;
        }
      }
      void finish() override { runner_.check_table(run_, kept_); }

     private:
      const FaithfulnessRunner& runner_;
      const MetricRun& run_;
      MetricInputs kept_;
      std::string question_;
      bool has_context_ = false;
    };
    return std::make_unique<Check>(*this, run, columns);
  }

  std::optional<std::string> bad_cell(const MetricRun& run, const MetricInputs& inputs,
                                      size_t row) const override {
    if (auto why = not_text(inputs.predictions.cell(row, 0), false)) return "response " + *why;
    const host::Value& config = config_of(run);
    const host::Value question = config.get("question_column");
    const bool has_question = question.is_text() && inputs.sources.has_column(question.as_text());
    if (has_question)
      if (auto why = not_text(inputs.sources.column(question.as_text())[row], true))
        return "question " + *why;
    const std::vector<std::string> columns = context_columns_of(run, inputs.sources);
    for (const std::string& c : columns)
      if (inputs.sources.has_column(c))
        if (auto why = not_text(inputs.sources.column(c)[row], true))
          return "context '" + c + "' " + *why;
    return too_many_sentences(run, inputs.predictions.cell(row, 0),
                              context_cells(columns, inputs.sources, row));
  }

  std::string load_models(const MetricRun& run) const override {
    return models::cached_backend(run.models)->name();
  }

  ChunkScorer chunk_scorer(const MetricRun& run, const MetricInputs&) const override {
    const std::string group = group_of(run);
    auto metric = std::make_shared<Veltrane>(config_of(run).clone(), host::Value(group),
                                             host::Value::list());
    // The run's model scores unless the configuration names a scoring function of its own.
    if (!names_scoring_fn(config_of(run), group))
      metric->set_scoring_fn(
          host::Value(models::scoring_function(models::cached_backend(run.models))));
    return [metric, run](const MetricInputs& in, size_t begin, size_t end) {
      // Hosts that make no bad-row pass (Python) meet a record too long to score here.
      const std::vector<std::string> columns = context_columns_of(run, in.sources);
      for (size_t r = begin; r < end; ++r)
        if (auto why = too_many_sentences(run, in.predictions.cell(r, 0),
                                          context_cells(columns, in.sources, r)))
          throw host::ValueError("record " + record_key(in.record_ids[r]) + ": " + *why);
      host::DataFrame sources = in.sources.slice(begin, end);
      const host::DataFrame predictions = in.predictions.slice(begin, end);
      metric->record_ids = slice_list(in.record_ids, begin, end);
      ChunkResult out;
      out.records =
          metric->score_records(sources, predictions, {.validate = false}).records.as_list();
      return out;
    };
  }

  PartLayout layout(const MetricRun& run, const MetricInputs& inputs) const override {
    const Veltrane metric(config_of(run), host::Value(group_of(run)), inputs.record_ids);
    return {.record_level = metric.record_level.truth()};
  }

  host::Value summarize(const host::Value& records, size_t total_records,
                        const PartLayout& layout) const override {
    return Veltrane::summarize(records, total_records, layout.record_level);
  }

  host::Value summarize_stream(const RecordVisitor& records, size_t total_records,
                               const PartLayout& layout) const override {
    host::Value values = host::Value::list();
    records([&](const host::Value& r) {
      Veltrane::append_faithfulness_values(r, values.as_list());
    });
    host::Value result = Veltrane::summarize_array(values, total_records);
    if (layout.record_level) result["record_level_metrics"] = host::Value::list();
    return result;
  }

  bool has_report() const override { return true; }
  std::optional<std::string> report_html(const host::Value& result, const std::string& source,
                                         const MetricRun& run, const MetricInputs& inputs,
                                         const Shard& shard) const override {
    return faithfulness_report_html(
        result, {.source = source,
                 .inputs = faithfulness_report_inputs(config_of(run), inputs.sources,
                                                      inputs.record_ids, shard)});
  }
  bool calibrates() const override { return true; }

 protected:
  void check_settings(const MetricRun& run) const override {
    const host::Value& config = config_of(run);
    const std::string group = group_of(run);
    const std::vector<std::string>& groups = metric_groups();
    if (std::find(groups.begin(), groups.end(), group) == groups.end())
      throw host::ValueError("unknown metric group '" + group + "'" + did_you_mean(group, groups) +
                             (did_you_mean(group, groups).empty() ? "; " : " ") +
                             "groups: " + joined(groups));
    if (!run.settings.at("allow_unknown_keys").truth()) {
      std::vector<std::string> known{"context_columns", "question_column", "record_level",
                                     "language"};
      known.insert(known.end(), groups.begin(), groups.end());
      for (const auto& [key, value] : config.as_map())
        if (std::find(known.begin(), known.end(), key) == known.end())
          throw host::KeyError("unknown configuration key '" + key + "'" +
                               did_you_mean(key, known) +
                               " (--allow-unknown-keys, allow_unknown_keys=True in Python, accepts keys meant for "
                               "other tools)");
    }
    Veltrane::check_config(config_of(run), group_of(run));
  }
};

}  // namespace

std::unique_ptr<const MetricRunner> make_faithfulness_runner() {
  return std::make_unique<FaithfulnessRunner>();
}

}  // namespace pipeline
