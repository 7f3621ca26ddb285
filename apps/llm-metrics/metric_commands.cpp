#include "metric_commands.hpp"

#include <string>

#include "host/errors.hpp"
#include "host/value.hpp"
#include "models/scoring.hpp"

namespace app {

void add_faithfulness_options(CLI::App* cmd, FaithfulnessOptions& options) {
  cmd->add_option("--input", options.run.input,
                  "Table of records (.csv, .jsonl): context and question columns, the response "
                  "column, optionally an id column")
      ->required();
  cmd->add_option("--config", options.config,
                  "Metric configuration (JSON object: context_columns, question_column, "
                  "record_level, <group>.faithfulness settings)")
      ->required();
  cmd->add_option("--metric-group", options.metric_group, "Metric group the settings are read from")
      ->capture_default_str();
  cmd->add_option("--response-column", options.response_column, "Column of the responses")
      ->capture_default_str();
  cmd->add_option("--id-column", options.id_column,
                  "Column of record identifiers (default: \"id\" when present, else row numbers)");
  cmd->add_option("--nli-model", options.nli_model,
                  "Entailment scorer: builtin, table:FILE (JSON Lines of recorded scores), an NLI "
                  "model directory, or a model id of the local Hugging Face cache")
      ->capture_default_str();
  cmd->add_option("--threads", options.threads,
                  "Threads of a transformer NLI model (0: all cores). Each chunk's pairs are "
                  "scored ahead in batched passes by this many workers, whatever --jobs is")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
}

pipeline::Part score_faithfulness(const FaithfulnessOptions& args, const host::DataFrame& table) {
  const host::Value config = read_config_file(args.config);
  try {
    pipeline::check_faithfulness_config(config, args.metric_group);
  } catch (const host::Error& e) {
    throw UsageError(e.what());
  }
  pipeline::FaithfulnessInputs inputs;
  try {
    pipeline::FaithfulnessColumns columns{.response_column = args.response_column};
    if (!args.id_column.empty()) columns.id_column = args.id_column;
    inputs = pipeline::faithfulness_inputs(table, columns, args.run.input);
  } catch (const host::Error& e) {
    throw UsageError(e.what());
  }
  models::configure({.nli_model = args.nli_model, .threads = args.threads});
  try {
    models::backend();
  } catch (const host::Error& e) {
    throw UsageError(std::string("--nli-model: ") + e.what());
  }
  return run_parts(args.run, "faithfulness", inputs.record_ids, [&](const pipeline::RunOptions& o) {
    try {
      return pipeline::run_faithfulness(config, args.metric_group, inputs, o);
    } catch (const host::AttributeError& e) {
      // The table checks (empty tables, context columns) are about the input.
      throw UsageError(e.what());
    }
  });
}

void add_blanc_options(CLI::App* cmd, BlancOptions& options) {
  cmd->add_option("--input", options.run.input, "Table of records (.csv, .jsonl)")->required();
  cmd->add_option("--document-column", options.document_column, "Column of the documents (references)")
      ->required();
  cmd->add_option("--summary-column", options.summary_column, "Column of the summaries (predictions)")
      ->required();
  cmd->add_option("--id-column", options.id_column,
                  "Column of record identifiers (default: \"id\" when present, else row numbers)");
  cmd->add_option("--config", options.config, "Metric configuration (JSON object)");
  cmd->add_flag("--record-level", options.record_level, "One score per record as well");
  cmd->add_option("--mlm", options.mlm, "Masked language model: builtin, a BERT-style model directory, or a model id of the "
                  "local Hugging Face cache (e.g. bert-base-uncased)")
      ->capture_default_str();
}

pipeline::Part score_blanc(const BlancOptions& args, const host::DataFrame& table) {
  pipeline::BlancInputs inputs;
  try {
    pipeline::BlancColumns columns{.document_column = args.document_column,
                                   .summary_column = args.summary_column};
    if (!args.id_column.empty()) columns.id_column = args.id_column;
    inputs = pipeline::blanc_inputs(table, columns, args.run.input);
  } catch (const host::Error& e) {
    throw UsageError(e.what());
  }
  host::Value config = args.config.empty() ? host::Value::map() : read_config_file(args.config);
  if (args.record_level) config["record_level"] = true;
  try {
    pipeline::load_blanc(args.mlm);
  } catch (const host::ValueError& e) {
    throw UsageError(std::string("--mlm: ") + e.what());  // no such model directory or id
  }
  return run_parts(args.run, "blanc", inputs.record_ids, [&](const pipeline::RunOptions& o) {
    return pipeline::run_blanc(config, inputs, o);
  });
}

pipeline::Calibration load_calibration(const std::string& path, const std::string& score_key) {
  const host::Value value = read_json_file(path, "calibration file");
  const host::Value column = value.is_map() ? value.get(kCalibrationScoreColumnKey) : host::Value();
  if (column.is_text() && column.as_text() != score_key)
    throw UsageError("calibration file '" + path + "' maps \"" + column.as_text() +
                     "\" scores, not \"" + score_key + "\"");
  try {
    return pipeline::Calibration::from_value(value, path);
  } catch (const host::Error& e) {
    throw UsageError(e.what());
  }
}

}  // namespace app
