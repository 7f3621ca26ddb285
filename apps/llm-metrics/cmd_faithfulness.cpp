// llm-metrics faithfulness: how far each response is supported by its context passages.
//
//   llm-metrics faithfulness --input records.csv --config config.json [--metric-group rag]
//       [--response-column response] [--id-column id] [--nli-model builtin|table:FILE|DIR]
//       [--output result.json] [--jobs N] [--shard I/N] [--records-jsonl F [--resume]]
//       [--report report.html] [--progress auto|always|never]
//
// The response column is the output table; every other column but the id column is the input
// table, in file order (the configuration names which of them are contexts and which holds
// the question). The id column gives the record identifiers; without one the records are
// numbered "1", "2", ... The result map is printed as JSON, NaN as null.
#include <iostream>
#include <memory>
#include <string>

#include "commands.hpp"
#include "host/errors.hpp"
#include "models/scoring.hpp"
#include "pipeline/faithfulness_report.hpp"
#include "run_common.hpp"

namespace app {

namespace {

struct FaithfulnessArgs {
  RunArgs run;
  std::string config;
  std::string metric_group = "rag";
  std::string response_column = "response";
  std::string id_column;
  std::string nli_model = "builtin";
  std::string report;
};

int run_faithfulness(const FaithfulnessArgs& args) {
  const host::DataFrame table = read_input(args.run.input);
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
  // Records run in parallel: a transformer model then gets one BLAS thread per record.
  models::configure({.nli_model = args.nli_model, .threads = args.run.jobs > 1 ? 1 : 0});
  try {
    models::backend();
  } catch (const host::Error& e) {
    throw UsageError(std::string("--nli-model: ") + e.what());
  }
  const pipeline::Part part =
      run_parts(args.run, "faithfulness", inputs.record_ids, [&](const pipeline::RunOptions& o) {
        try {
          return pipeline::run_faithfulness(config, args.metric_group, inputs, o);
        } catch (const host::AttributeError& e) {
          // The table checks (empty tables, context columns) are about the input.
          throw UsageError(e.what());
        }
      });
  finish(args.run, part);
  if (!args.report.empty()) {
    // The report shows every record, also when the result itself has no per-record list;
    // with --shard it is the report of the shard's records.
    pipeline::Part with_records = part;
    with_records.record_level = true;
    with_records.shard = {};
    const host::Value full = pipeline::merge({with_records});
    write_text(args.report, pipeline::faithfulness_report_html(
                                full, {.source = "input: " + args.run.input + ", scorer: " +
                                                 models::backend()->name()}));
  }
  return kExitOk;
}

}  // namespace

Runner add_faithfulness_command(CLI::App& app) {
  auto args = std::make_shared<FaithfulnessArgs>();
  CLI::App* cmd = app.add_subcommand(
      "faithfulness", "Faithfulness: how far each response is supported by its context passages");
  cmd->add_option("--input", args->run.input,
                  "Table of records (.csv, .jsonl): context and question columns, the response "
                  "column, optionally an id column")
      ->required();
  cmd->add_option("--config", args->config,
                  "Metric configuration (JSON object: context_columns, question_column, "
                  "record_level, <group>.faithfulness settings)")
      ->required();
  cmd->add_option("--metric-group", args->metric_group, "Metric group the settings are read from")
      ->capture_default_str();
  cmd->add_option("--response-column", args->response_column, "Column of the responses")
      ->capture_default_str();
  cmd->add_option("--id-column", args->id_column,
                  "Column of record identifiers (default: \"id\" when present, else row numbers)");
  cmd->add_option("--nli-model", args->nli_model,
                  "Entailment scorer: builtin, table:FILE (JSON Lines of recorded scores), or a "
                  "model directory")
      ->capture_default_str();
  cmd->add_option("--report", args->report,
                  "Also write a self-contained HTML page of the scores and attributions");
  add_run_options(cmd, args->run);
  return [args] { return run_faithfulness(*args); };
}

}  // namespace app
