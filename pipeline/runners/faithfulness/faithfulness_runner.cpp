// The faithfulness metric (Veltrane) as a runner: the response column is the output table,
// every other column but the id column the input table, in table order (the configuration
// names which of them are contexts and which holds the question).
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "faithfulness/faithfulness_config.hpp"
#include "faithfulness/veltrane.hpp"
#include "host/errors.hpp"
#include "host/metric.hpp"
#include "host/settings.hpp"
#include "models/model_identity.hpp"
#include "models/scoring.hpp"
#include "pipeline/faithfulness_report.hpp"
#include "pipeline/metric_runner.hpp"
#include "pipeline/bad_rows.hpp"
#include "pipeline/columns.hpp"
#include "pipeline/configuration_keys.hpp"
#include "pair_scorers.hpp"
#include "text/function_words.hpp"
#include "text/language.hpp"
#include "text/sentences.hpp"
#include "text/unicode_regex.hpp"

namespace pipeline {

namespace {

using metrics::faithfulness::FaithfulnessConfig;
using metrics::faithfulness::Veltrane;
using Kind = Parameter::Kind;

const host::Value& config_of(const MetricRun& run) { return run.settings.at("config"); }
std::string group_of(const MetricRun& run) { return run.settings.at("metric_group").as_text(); }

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
  throw host::ColumnError("configuration key '" + key + "' names '" + column +
                          "', which is not a column of " + std::string(source_name) + hint +
                          (hint.empty() ? "; columns: " : " columns: ") +
                          joined(table.columns()));
}

std::optional<std::string> not_text(const host::Value& cell, bool missing_ok);

// The texts of a context cell: itself, or the passages of a list of them.
std::vector<const std::string*> passages(const host::Value& cell) {
  std::vector<const std::string*> out;
  if (cell.is_text()) out.push_back(&cell.as_text());
  if (cell.is_list())
    for (const host::Value& p : cell.as_list())
      if (p.is_text()) out.push_back(&p.as_text());
  return out;
}

// What a context cell is when it is neither text, nor missing, nor a list of texts (the
// passages of the record, in order).
std::optional<std::string> not_passages(const host::Value& cell) {
  if (!cell.is_list()) return not_text(cell, true);
  const host::List& items = cell.as_list();
  for (size_t k = 0; k < items.size(); ++k)
    if (!items[k].is_text())
      return "passage " + std::to_string(k) + " is " +
             (items[k].is_missing() ? std::string("missing")
                                    : std::string(items[k].kind_name()) + " " + items[k].repr()) +
             ", not text";
  return std::nullopt;
}

// What a cell the metric reads as text is, when it is not text.
std::optional<std::string> not_text(const host::Value& cell, bool missing_ok) {
  if (cell.is_text() || (missing_ok && cell.is_missing())) return std::nullopt;
  if (cell.is_missing()) return std::string("is missing");
  return "is " + std::string(cell.kind_name()) + " " + cell.repr() + ", not text";
}

// config[group]["faithfulness"], or absent.
host::Value metric_entry(const host::Value& config, const std::string& group) {
  const host::Value g = config.get(group);
  return g.is_map() ? g.get("faithfulness") : host::Value();
}

// The metric's configuration, as make_run parsed it (defined below, with the settings the
// flags fold in).
std::shared_ptr<const FaithfulnessConfig> settings_of(const MetricRun& run);
text::Language language_of(const MetricRun& run) { return settings_of(run)->language; }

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
    for (const std::string* p : passages(c)) context_bytes += p->size();
  auto why = [&](const char* what, size_t n) {
    return std::string(what) + " has " + std::to_string(n) + " sentences, more than max_sentences=" +
           std::to_string(limit);
  };
  if (const size_t n = sentences(response); n > limit) return why("response", n);
  if (context_bytes > limit) {
    size_t n = 0;
    for (const host::Value& c : contexts)
      for (const std::string* p : passages(c)) n += text::sent_tokenize(*p, language_of(run)).size();
    if (n > limit) return why("context", n);
  }
  return std::nullopt;
}

// The context columns of a table as the metric resolves them: the configured ones, else the
// first column that is not the question.
std::vector<std::string> context_columns_of(const MetricRun& run, const host::DataFrame& sources) {
  return settings_of(run)->context_columns_of(sources.columns());
}

std::vector<host::Value> context_cells(const std::vector<std::string>& columns,
                                       const host::DataFrame& sources, size_t row) {
  std::vector<host::Value> out;
  for (const std::string& c : columns)
    if (sources.has_column(c)) out.push_back(sources.column(c)[row]);
  return out;
}

// Hosts that make no bad-row pass (Python) meet a record too long to score here.
void refuse_too_long(const MetricRun& run, const MetricInputs& in, size_t begin, size_t end) {
  refuse_oversized_cells(run, in, begin, end);
  const std::vector<std::string> columns = context_columns_of(run, in.sources);
  for (size_t r = begin; r < end; ++r)
    if (auto why = too_many_sentences(run, in.predictions.cell(r, 0),
                                      context_cells(columns, in.sources, r)))
      throw host::ValueError("record " + record_key(in.record_ids[r]) + ": " + *why);
}

// A record's sentence attributions ("faithfulness_attributions"): one map per response
// sentence with "output_text", "veltrane" and "attributions", each attribution naming its
// column ("feature_name") with one piece ("feature_value", "veltranes" a number) or several
// ("feature_values", "veltranes" a list), in either scoring mode.
// (A list shares its items, so the copy costs nothing.)
host::Value sentences_of(const host::Value& record) {
  const host::Value a = record.get("faithfulness_attributions");
  return a.is_list() ? a : host::Value::list();
}

double score_of(const host::Value& v) { return v.is_number() ? v.as_double() : std::nan(""); }

// The best-supported piece of a sentence: its text, column and score (absent when the
// sentence has no attributed piece). The first of equal scores wins.
struct Piece {
  host::Value text, column, score;
};
Piece best_piece(const host::Value& sentence) {
  Piece best{host::Value::missing(), host::Value::missing(), host::Value::missing()};
  double best_score = -std::numeric_limits<double>::infinity();
  const host::Value attributions = sentence.get("attributions");
  if (!attributions.is_list()) return best;
  // A piece of a column of passages is named with its passage: "contexts[1]".
  auto consider = [&](const host::Value& text, const host::Value& column, const host::Value& v,
                      const host::Value& passage) {
    const double x = score_of(v);
    if (std::isnan(x) || x <= best_score) return;
    best_score = x;
    host::Value where = column;
    if (passage.is_int() && column.is_text())
      where = host::Value(column.as_text() + "[" + std::to_string(passage.as_int()) + "]");
    best = {text, where, host::Value(x)};
  };
  for (const host::Value& a : attributions.as_list()) {
    if (!a.is_map()) continue;
    const host::Value column = a.get("feature_name");
    const host::Value scores = a.get("veltranes");
    if (scores.is_list()) {
      const host::Value texts = a.get("feature_values");
      const host::Value at = a.get("passages");
      for (size_t k = 0; k < scores.size(); ++k)
        consider(texts.is_list() && k < texts.size() ? texts[k] : host::Value::missing(), column,
                 scores[k], at.is_list() && k < at.size() ? at[k] : host::Value());
    } else {
      consider(a.get("feature_value"), column, scores, a.get("passage"));
    }
  }
  return best;
}

// The language the configuration gives the metric, as the metric resolves it (its own entry,
// then the top level), with the key it is under; absent when it gives none.
std::pair<host::Value, std::string> configured_language(const host::Value& config,
                                                        const std::string& group) {
  const host::Value g = config.get(group);
  const host::Value metric = g.is_map() ? g.get("faithfulness") : host::Value();
  if (metric.is_map() && metric.contains("language"))
    return {metric.get("language"), group + ".faithfulness.language"};
  return {config.get("language"), "language"};
}

bool is_auto(const host::Value& language) {
  return language.is_text() && text::lower(text::strip(language.as_text())) == "auto";
}

// Whether the run chooses the language of each record from its text (--language auto,
// language="auto", or "language": "auto" in the configuration).
bool auto_language(const MetricRun& run) {
  return is_auto(run.settings.get("language")) ||
         is_auto(configured_language(config_of(run), group_of(run)).first);
}

// The configuration the metric is handed: the config setting, with --language as its key
// "language" when the configuration gives none (check_settings refuses the two disagreeing).
// With the language chosen per record, the metric of each language is handed its own
// (language_config); this one, for the checks, reads English.
host::Value metric_config(const MetricRun& run) {
  if (auto_language(run)) {
    host::Value config = config_of(run).clone();
    if (config.contains("language")) config.as_map().erase("language");
    const host::Value g = config.get(group_of(run));
    if (g.is_map() && g.get("faithfulness").is_map() &&
        g.get("faithfulness").contains("language"))
      config[group_of(run)]["faithfulness"].as_map().erase("language");
    return config;
  }
  const host::Value flag = run.settings.get("language");
  if (flag.is_absent() || !configured_language(config_of(run), group_of(run)).first.is_absent())
    return config_of(run);
  host::Value config = config_of(run).clone();
  config["language"] = flag;
  return config;
}

// metric_config for records of `language`.
host::Value language_config(const MetricRun& run, text::Language language) {
  host::Value config = metric_config(run).clone();
  config["language"] = std::string(text::language_info(language).code);
  return config;
}

std::shared_ptr<const FaithfulnessConfig> settings_of(const MetricRun& run) {
  using Parsed = std::shared_ptr<const FaithfulnessConfig>;
  if (const auto* parsed = std::any_cast<Parsed>(&run.parsed)) return *parsed;
  // A run not made by make_run.
  return std::make_shared<const FaithfulnessConfig>(
      FaithfulnessConfig::parse(metric_config(run), group_of(run)));
}

// The run's models, reading the run's language (the builtin scorer stems and skips stop words
// by it).
models::ModelSettings models_of(const MetricRun& run, std::optional<text::Language> language = {}) {
  models::ModelSettings settings = run.models;
  settings.language = language ? *language : language_of(run);
  return settings;
}

// The texts of a record that tell its language: the response and the context cells.
std::vector<std::string_view> record_texts(const host::DataFrame& sources,
                                           const host::DataFrame& predictions, size_t row) {
  std::vector<std::string_view> texts;
  const host::Value& response = predictions.cell(row, 0);
  if (response.is_text()) texts.push_back(response.as_text());
  for (size_t c = 0; c < sources.num_columns(); ++c)
    for (const std::string* p : passages(sources.column(c)[row])) texts.push_back(*p);
  return texts;
}

// The language --language auto reads a record in: the shipped language whose function words
// its texts hold most of, English when they hold too few words to tell.
text::Language record_language(const host::DataFrame& sources, const host::DataFrame& predictions,
                               size_t row) {
  const auto guess = text::guess_language(record_texts(sources, predictions, row));
  return guess ? guess->language : text::Language::english;
}

// The aggregates of a run's records. A record without a score (a response that makes no
// claim, a scorer that gave NaN) would turn the mean, minimum and maximum into NaN, written as
// null, with nothing to say which record did it: it is left out of them and named under
// "records_without_score" ({"count", "records": ids}) after them, as the metric's own
// aggregates of the other records.
class Aggregates {
 public:
  void add(const host::Value& record) {
    const size_t before = values_.as_list().size();
    Veltrane::append_faithfulness_values(record, values_.as_list());
    host::List& values = values_.as_list();
    bool scored = values.size() > before;
    for (size_t k = before; k < values.size(); ++k)
      if (!values[k].is_number() || std::isnan(values[k].as_double())) scored = false;
    if (scored) return;
    values.resize(before);
    unscored_.push_back(record.get("record_id"));
  }
  host::Value result(size_t total_records) const {
    if (unscored_.empty()) return Veltrane::summarize_array(values_, total_records);
    host::Value result = host::Value::map();
    if (values_.as_list().empty()) {
      for (const char* key : {"metric_value", "mean", "min", "max"})
        result[key] = std::numeric_limits<double>::quiet_NaN();
      result["total_records"] = static_cast<int64_t>(total_records);
    } else {
      result = Veltrane::summarize_array(values_, total_records);
    }
    result["records_without_score"] =
        host::Value::map({{"count", static_cast<int64_t>(unscored_.size())},
                          {"records", host::Value(unscored_)}});
    return result;
  }

 private:
  host::Value values_ = host::Value::list();
  host::List unscored_;
};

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
                 "record_level, <group>.faithfulness settings); the flags below set its keys"},
        {.name = "metric_group",
         .help = "Metric group the settings are read from",
         .default_value = host::Value("rag"),
         .show_default = true},
        {.name = "context_columns",
         .kind = Kind::texts,
         .help = "A column of context passages (repeat for several, in order): the "
                 "configuration's context_columns",
         .option = "context-column"},
        {.name = "question_column",
         .help = "Column of the questions: the configuration's question_column"},
        {.name = "record_level",
         .kind = Kind::flag,
         .help = "Every record's score and sentence attributions in the result: the "
                 "configuration's record_level"},
        {.name = "mode",
         .help = "record: one detector call per record over all its contexts joined, scores "
                 "rounded to 4 places; row: every response sentence against every context "
                 "cell, not rounded (the configuration's <group>.faithfulness.use_nlp_model "
                 "false / true; default record)"},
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
        max_cell_bytes_parameter(),
        {.name = "max_sentences",
         .kind = Kind::count,
         .help = "Most sentences a record's response or context may have: a longer record is "
                 "a bad row (named before scoring; --on-bad-row skip scores the others)",
         .default_value = host::Value(10000),
         .show_default = true,
         .affects_results = false},
        {.name = "nli_model",
         .kind = Kind::nli_model,
         .help = "Entailment scorer: builtin (= builtin-v1, lexical overlap, any language with "
                 "word lists), builtin-v2 (learned lexical alignment with WordNet, English only: "
                 "reproduces results of the days it was the default), table:FILE (JSON Lines of "
                 "recorded scores), an NLI model directory, a Hugging Face model id (org/name[@revision]: from the hub cache, "
                 "fetched into it once when absent), or recommended, recommended-multilingual "
                 "(measured checkpoints, pinned to a commit; README: Which scorer?)",
         .default_value = host::Value("builtin"),
         .show_default = true},
        {.name = "entailment_label",
         .kind = Kind::entailment_label,
         .help = "The class of a transformer NLI model read as supported: an id2label name or an "
                 "index (default: the label whose name starts with entail, any case); needed for "
                 "a model whose labels name no entailment (LABEL_0, ...)"},
        {.name = "nli_precision",
         .kind = Kind::nli_precision,
         .help = "Precision of a transformer NLI model: fp32, or int8 (the encoder layers' "
                 "weights quantized per channel at load, their inputs per row; how much faster "
                 "depends on the processor and the model: `make bench-compare` measures it, and "
                 "the README's speed table gives its figures; entailment probabilities about "
                 "0.007 from fp32's on average on a trained model; the scorer's name ends in "
                 "\"int8\", and records or parts of the two never mix). Only for a model "
                 "directory or id: with builtin or table: it is a usage error",
         .default_value = host::Value("fp32"),
         .show_default = true},
        {.name = "language",
         .help = "Language of the texts (ISO 639-1 code or English name, e.g. de, german): "
                 "sentence splitter, tagger and builtin scorer; the configuration key "
                 "\"language\" (default en; without it, text that looks written in another "
                 "language gets a warning). auto: each record in the language its texts look "
                 "written in (en, de, fr, es, pt, nl), recorded as its \"language\""},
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
    if (const auto& question = settings_of(run)->question_column)
      require_config_column(table, "question_column", *question, source_name);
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
    Veltrane checker(metric_config(run), host::Value(group_of(run)), inputs.record_ids);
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
        question_ = settings_of(run)->question_column.value_or("");
      }
      void add(const MetricInputs& chunk) override {
        if (kept_.predictions.num_rows() == 0 && chunk.predictions.num_rows() > 0)
          kept_.predictions = chunk.predictions.slice(0, 1);
        if (has_context_) return;
        host::DataFrame working = chunk.sources;
        if (!question_.empty() && working.has_column(question_))
          working = working.drop_column(question_);
        for (std::string_view blank : metrics::faithfulness::kBlankTexts)
          working.replace(host::Value(std::string(blank)), host::Value::missing());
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
    if (text::strip(inputs.predictions.cell(row, 0).as_text()).empty())
      return std::string("response is blank");
    const auto& question = settings_of(run)->question_column;
    if (question && inputs.sources.has_column(*question))
      if (auto why = not_text(inputs.sources.column(*question)[row], true))
        return "question " + *why;
    const std::vector<std::string> columns = context_columns_of(run, inputs.sources);
    for (const std::string& c : columns)
      if (inputs.sources.has_column(c))
        if (auto why = not_passages(inputs.sources.column(c)[row]))
          return "context '" + c + "' " + *why;
    return too_many_sentences(run, inputs.predictions.cell(row, 0),
                              context_cells(columns, inputs.sources, row));
  }

  std::string load_models(const MetricRun& run) const override {
    // A scoring function of the configuration (Python) scores instead of the run's model.
    if (settings_of(run)->names_scoring_fn) return group_of(run) + ".faithfulness.scoring_fn";
    if (auto_language(run) && run.models.nli_model == "builtin-v2")
      throw host::ValueError("--language auto (language=\"auto\") reads records in German, French, "
                             "Spanish, Portuguese and Dutch too, which builtin-v2 does not score "
                             "(English only): use builtin (builtin-v1) or a multilingual NLI "
                             "model");
    return run.model_cache->backend(models_of(run))->name();
  }

  std::string language(const MetricRun& run) const override {
    if (auto_language(run)) return "auto";
    return std::string(text::language_info(language_of(run)).code);
  }

  std::vector<std::string> input_warnings(const MetricRun& run,
                                          const MetricInputs& sample) const override {
    // Only where nothing says the language: English is then assumed.
    if (!run.settings.get("language").is_absent() ||
        !configured_language(config_of(run), group_of(run)).first.is_absent())
      return {};
    constexpr size_t kRecords = 50;
    std::vector<std::string_view> texts;
    for (size_t r = 0; r < std::min(kRecords, sample.rows()); ++r)
      for (std::string_view t : record_texts(sample.sources, sample.predictions, r))
        texts.push_back(t);
    const auto guess = text::guess_language(texts, 20);
    if (!guess || guess->language == text::Language::english || guess->share <= guess->english_share)
      return {};
    const text::LanguageInfo& info = text::language_info(guess->language);
    auto percent = [](double x) { return std::to_string(static_cast<int>(std::lround(x * 100))) + "%"; };
    std::string name(info.name);
    name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return {"the texts look " + name + " (" + percent(guess->share) + " of " +
            std::to_string(guess->words) + " words of the first records are " + name +
            " function words, " + percent(guess->english_share) +
            " English ones), and are read as English: give --language " +
            std::string(info.code) + " (language=\"" + std::string(info.code) +
            "\" in Python, \"language\" in the configuration), or --language auto to choose "
            "each record's language"};
  }

  host::Value scoring_mode(const MetricRun& run) const override {
    return host::Value(settings_of(run)->use_nlp_model ? "row" : "record");
  }

  bool scores_pairs() const override { return true; }

  host::Value scorer(const MetricRun& run) const override {
    // A function of the front end (a Python callable) scores instead of the model.
    if (run.batch_scoring_fn) return host::Value::map({{"name", "batch_scoring_fn"}});
    if (run.scoring_fn || settings_of(run)->names_scoring_fn)
      return host::Value::map({{"name", "scoring_fn"}});
    return models::model_identity(models_of(run)).to_value();
  }

  ChunkScorer chunk_scorer(const MetricRun& run, const MetricInputs& inputs) const override {
    if (auto_language(run)) return per_language_scorer(run, inputs);
    const std::string group = group_of(run);
    auto metric = std::make_shared<Veltrane>(metric_config(run).clone(), host::Value(group),
                                             host::Value::list());
    const bool own_fn = settings_of(run)->names_scoring_fn;
    // Every record of a chunk in one call of the metric: its pairs in two batches, for a
    // model (scored in length-bucketed passes on all its threads) and for a batch scoring
    // function (one call per batch, naming the record of a wrong score).
    auto score_chunk = [metric, run](const MetricInputs& in, size_t begin, size_t end,
                                     const Veltrane::ScoreOptions& options) {
      host::DataFrame sources = in.sources.slice(begin, end);
      const host::DataFrame predictions = in.predictions.slice(begin, end);
      Veltrane::ScoreOptions with_ids = options;
      with_ids.record_ids = slice_list(in.record_ids, begin, end);
      ChunkResult out;
      out.records = metric->score_records(sources, predictions, with_ids).records.as_list();
      return out;
    };
    if (run.batch_scoring_fn) {
      const BatchScoringFunction batch = run.batch_scoring_fn;
      return [score_chunk, batch, run](const MetricInputs& in, size_t begin, size_t end) {
        refuse_too_long(run, in, begin, end);
        const host::List& ids = in.record_ids.as_list();
        return score_chunk(in, begin, end,
                           {.validate = false,
                            .score_batch = [&](const metrics::faithfulness::PairBatch& pairs) {
                              return faithfulness::batch_scores(batch, pairs, ids, begin);
                            }});
      };
    }
    if (!own_fn && !run.scoring_fn) {
      metric->set_scorer(models::pair_scorer(run.model_cache->backend(models_of(run))));
      return [score_chunk, run](const MetricInputs& in, size_t begin, size_t end) {
        refuse_too_long(run, in, begin, end);
        return score_chunk(in, begin, end, {.validate = false});
      };
    }
    // A function of the front end's (or of the configuration) scores pair by pair: records
    // one by one, so that a score it gets wrong names its record.
    auto current = std::make_shared<host::Value>();
    if (run.scoring_fn && run.pair_scoring_fn) {
      metric->set_scorer(faithfulness::checked_scorer(run.pair_scoring_fn, "scoring_fn", current));
    } else {
      const models::ScoringFunction fn = run.scoring_fn ? run.scoring_fn : metric->scoring_fn();
      metric->set_scorer(faithfulness::checked_scorer(fn, "scoring_fn", current));
    }
    return [score_chunk, current, run](const MetricInputs& in, size_t begin, size_t end) {
      refuse_too_long(run, in, begin, end);
      ChunkResult out;
      for (size_t r = begin; r < end; ++r) {
        *current = in.record_ids[r];
        const ChunkResult one = score_chunk(in, r, r + 1, {.validate = false});
        out.records.push_back(one.records[0]);
      }
      return out;
    };
  }

  // --language auto: each record is read in the language its texts look written in, by a
  // metric and a model of that language made when a record first needs them, and says which
  // ("language": its code, after the metric's keys).
  ChunkScorer per_language_scorer(const MetricRun& run, const MetricInputs&) const {
    if (run.scoring_fn || run.batch_scoring_fn || settings_of(run)->names_scoring_fn)
      throw host::ValueError(
          "--language auto (language=\"auto\") chooses each record's model by its language; "
          "with a scoring function of your own, give the language");
    auto scorers = std::make_shared<std::map<text::Language, std::shared_ptr<Veltrane>>>();
    return [scorers, run](const MetricInputs& in, size_t begin, size_t end) {
      refuse_too_long(run, in, begin, end);
      std::map<text::Language, std::vector<size_t>> rows;
      for (size_t r = begin; r < end; ++r)
        rows[record_language(in.sources, in.predictions, r)].push_back(r);
      std::vector<host::Value> records(end - begin);
      for (const auto& [language, at] : rows) {
        std::shared_ptr<Veltrane>& metric = (*scorers)[language];
        if (!metric) {
          metric = std::make_shared<Veltrane>(language_config(run, language),
                                              host::Value(group_of(run)), host::Value::list());
          metric->set_scorer(models::pair_scorer(run.model_cache->backend(models_of(run, language))));
        }
        const MetricInputs part = select_rows(in, at);
        host::DataFrame sources = part.sources;
        const host::List scored =
            metric->score_records(sources, part.predictions,
                                  {.validate = false, .record_ids = part.record_ids})
                .records.as_list();
        const std::string code(text::language_info(language).code);
        for (size_t k = 0; k < at.size() && k < scored.size(); ++k) {
          host::Value record = scored[k];
          record["language"] = code;
          records[at[k] - begin] = std::move(record);
        }
      }
      ChunkResult out;
      out.records = host::List(records.begin(), records.end());
      return out;
    };
  }

  PartLayout layout(const MetricRun& run, const MetricInputs& inputs) const override {
    (void)inputs;
    return {.record_level = settings_of(run)->record_level};
  }

  host::Value summarize(const host::Value& records, size_t total_records,
                        const PartLayout& layout) const override {
    Aggregates aggregates;
    for (const host::Value& r : records.as_list()) aggregates.add(r);
    host::Value result = aggregates.result(total_records);
    if (layout.record_level) result["record_level_metrics"] = records;
    return result;
  }

  host::Value summarize_stream(const RecordVisitor& records, size_t total_records,
                               const PartLayout& layout) const override {
    Aggregates aggregates;
    records([&](const host::Value& r) { aggregates.add(r); });
    host::Value result = aggregates.result(total_records);
    if (layout.record_level) result["record_level_metrics"] = host::Value::list();
    return result;
  }

  bool has_report() const override { return true; }
  bool write_report(const host::Value& result, const RecordRows& records,
                    const std::string& source, const MetricRun& run,
                    const std::function<void(std::string_view)>& write) const override {
    const host::Value& config = config_of(run);
    // The end of the scorer's range, for the shading and its legend: what it gives a
    // sentence against itself (1 for builtin-v1, 0.83 for builtin-v2). A scorer that cannot
    // say (a table of recorded scores, a function of the caller's) is taken to reach 1.
    double copy_score = 1.0;
    if (!run.scoring_fn && !run.batch_scoring_fn && !settings_of(run)->names_scoring_fn) {
      try {
        const std::string s = "The tower was built in 1889 in Paris.";
        copy_score = run.model_cache->backend(models_of(run))->score(s, s);
      } catch (const host::Error&) {
        copy_score = 1.0;
      }
    }
    write_faithfulness_report(
        result,
        [&](const ReportRecordVisitor& visit) {
          records([&](const host::Value& record, const MetricInputs& chunk, size_t row) {
            const ReportRecordInput input =
                faithfulness_report_input(config, chunk.sources, chunk.record_ids[row], row);
            visit(record, &input);
          });
        },
        {.source = source, .copy_score = copy_score}, write);
    return true;
  }
  bool calibrates() const override { return true; }

  std::optional<FlatTable> sentence_table(const host::Value& records) const override {
    FlatTable table;
    table.columns = {"record_id",  "sentence_index", "sentence",        "sentence_score",
                     "best_piece", "best_piece_column", "best_piece_score"};
    for (const host::Value& r : records.as_list()) {
      const host::Value sentences = sentences_of(r);
      for (size_t i = 0; i < sentences.size(); ++i) {
        const host::Value& s = sentences[i];
        const Piece p = best_piece(s);
        table.rows.push_back({r.get("record_id"), host::Value(static_cast<int64_t>(i)),
                              s.get("output_text"), host::Value(score_of(s.get("veltrane"))),
                              p.text, p.column, p.score});
      }
    }
    return table;
  }

 protected:
  // The flags that stand for configuration keys, folded into the configuration; a key the
  // configuration already has must say the same.
  void complete_settings(MetricRun& run) const override {
    host::Value config = config_of(run).clone();
    const std::string group = group_of(run);
    auto disagree = [](const std::string& setting, const host::Value& given,
                       const std::string& key, const host::Value& have) {
      throw host::ValueError("setting " + setting + " " + given.dump() +
                             " disagrees with configuration key '" + key + "' " + have.dump());
    };
    auto fold = [&](const std::string& setting, const std::string& key) {
      const host::Value given = run.settings.get(setting);
      if (given.is_absent()) return;
      const host::Value have = config.get(key);
      if (!have.is_absent() && have.dump() != given.dump()) disagree(setting, given, key, have);
      config[key] = given;
    };
    fold("context_columns", "context_columns");
    fold("question_column", "question_column");
    if (run.settings.get("record_level").truth()) {
      const host::Value top = config.get("record_level");
      if (!top.is_absent() && !top.truth())
        disagree("record_level", host::Value(true), "record_level", top);
      const host::Value own = metric_entry(config, group);
      const host::Value in_group = own.is_map() ? own.get("record_level") : host::Value();
      if (!in_group.is_absent() && !in_group.truth())
        disagree("record_level", host::Value(true), group + ".faithfulness.record_level",
                 in_group);
      config["record_level"] = true;
    }
    const host::Value mode = run.settings.get("mode");
    if (!mode.is_absent()) {
      const std::string m = mode.as_text();
      if (m != "record" && m != "row")
        throw host::ValueError("setting mode must be 'record' or 'row', got '" + m + "'");
      const host::Value row(m == "row");
      const host::Value groupv = config.get(group);
      const host::Value own = metric_entry(config, group);
      // A group or entry that is not an object is left to check_settings, which names it.
      if ((groupv.is_absent() || groupv.is_map()) && (own.is_absent() || own.is_map())) {
        const host::Value have = own.is_map() ? own.get("use_nlp_model") : host::Value();
        if (!have.is_absent() && have.truth() != row.truth())
          disagree("mode", mode, group + ".faithfulness.use_nlp_model", have);
        if (groupv.is_absent()) config[group] = host::Value::map();
        if (own.is_absent()) config[group]["faithfulness"] = host::Value::map();
        config[group]["faithfulness"]["use_nlp_model"] = row;
      }
    }
    run.settings["config"] = config;
  }

  std::vector<std::string> record_table_columns() const override {
    return {"most_supported_sentence", "most_supported_score", "least_supported_sentence",
            "least_supported_score"};
  }
  // The sentences of highest and lowest score (the first of equal ones); missing for a
  // record without sentences.
  std::vector<host::Value> record_table_cells(const host::Value& record) const override {
    const host::Value* most = nullptr;
    const host::Value* least = nullptr;
    double hi = 0, lo = 0;
    const host::Value sentences = sentences_of(record);
    for (const host::Value& s : sentences.as_list()) {
      const double x = score_of(s.get("veltrane"));
      if (std::isnan(x)) continue;
      if (!most || x > hi) most = &s, hi = x;
      if (!least || x < lo) least = &s, lo = x;
    }
    if (!most) return {host::Value::missing(), host::Value::missing(), host::Value::missing(),
                       host::Value::missing()};
    return {most->get("output_text"), host::Value(hi), least->get("output_text"),
            host::Value(lo)};
  }

  void check_settings(const MetricRun& run) const override {
    const host::Value& config = config_of(run);
    const std::string group = group_of(run);
    const std::vector<std::string>& groups = configuration_groups();
    if (std::find(groups.begin(), groups.end(), group) == groups.end())
      throw host::ValueError("unknown metric group '" + group + "'" + did_you_mean(group, groups) +
                             (did_you_mean(group, groups).empty() ? "; " : " ") +
                             "groups: " + joined(groups));
    check_configuration_keys(
        config, {.allow_unknown = run.settings.at("allow_unknown_keys").truth(),
                 .hint = " (--allow-unknown-keys, allow_unknown_keys=True in Python, accepts keys "
                         "meant for other tools)"});
    const host::Value flag = run.settings.get("language");
    if (is_auto(flag) || is_auto(configured_language(config, group).first)) {
      const auto [configured, key] = configured_language(config, group);
      const host::Value other = is_auto(flag) ? configured : flag;
      if (other.is_text() && !is_auto(other))
        throw host::ValueError("--language auto (language=\"auto\") and " +
                               (is_auto(flag) ? "configuration key '" + key + "' " : std::string("--language ")) +
                               other.repr() + " disagree; give the language once");
    } else if (flag.is_text()) {
      const text::Language given = text::parse_language(flag.as_text());
      const auto [configured, key] = configured_language(config, group);
      if (configured.is_text()) {
        const text::Language set = text::parse_language(configured.as_text());
        if (set != given)
          throw host::ValueError(
              "--language " + flag.as_text() + " (language= in Python) and configuration key '" +
              key + "' " + configured.repr() + " name different languages (" +
              std::string(text::language_info(given).name) + ", " +
              std::string(text::language_info(set).name) + "); give the language once");
      }
    }
  }

  // The configuration value every other call reads: parsed and checked once.
  std::any parse_settings(const MetricRun& run) const override {
    return std::shared_ptr<const FaithfulnessConfig>(std::make_shared<const FaithfulnessConfig>(
        FaithfulnessConfig::parse(metric_config(run), group_of(run))));
  }
};

}  // namespace

std::unique_ptr<const MetricRunner> make_faithfulness_runner() {
  return std::make_unique<FaithfulnessRunner>();
}

}  // namespace pipeline
