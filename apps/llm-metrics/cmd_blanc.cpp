// llm-metrics blanc: BLANC-help scores of summaries against their documents.
//
//   llm-metrics blanc --input news.csv --document-column document --summary-column summary
//       [--id-column id] [--config config.json] [--record-level] [--mlm builtin|DIR]
//
// The summaries are the predictions and the documents the references; the id column, when the
// table has it, gives the record identifiers. The result map is printed as JSON. A result that
// is the metric's error record is printed too, and the command then exits with 1.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "commands.hpp"
#include "pipeline/run.hpp"
#include "run_common.hpp"
#include "host/data_frame.hpp"
#include "host/errors.hpp"
#include "host/metric.hpp"
#include "host/paths.hpp"
#include "host/value.hpp"

namespace app {

namespace {

struct BlancArgs {
  RunArgs run;
  std::string document_column;
  std::string summary_column;
  std::string id_column;
  std::string config;
  bool record_level = false;
  std::string mlm = "builtin";
};


int run_blanc(const BlancArgs& args) {
  const host::DataFrame table = read_input(args.run.input);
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
  pipeline::load_blanc(args.mlm);
  const pipeline::Part part =
      run_parts(args.run, "blanc", inputs.record_ids, [&](const pipeline::RunOptions& o) {
        return pipeline::run_blanc(config, inputs, o);
      });
  finish(args.run, part);
  // The metric's error record; with --shard it is also inside the part that was written.
  if (part.error.is_map() && part.error.contains("error")) {
    const host::Value& error = part.error.at("error");
    const std::string text = error.is_text() ? error.as_text() : error.repr();
    std::cerr << "llm-metrics blanc: " << text.substr(0, text.find('\n')) << '\n';
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace

Runner add_blanc_command(CLI::App& app) {
  auto args = std::make_shared<BlancArgs>();
  CLI::App* cmd = app.add_subcommand(
      "blanc", "BLANC-help: how much each summary helps a masked language model fill in its document");
  cmd->add_option("--input", args->run.input, "Table of records (.csv, .jsonl)")->required();
  cmd->add_option("--document-column", args->document_column, "Column of the documents (references)")
      ->required();
  cmd->add_option("--summary-column", args->summary_column, "Column of the summaries (predictions)")
      ->required();
  cmd->add_option("--id-column", args->id_column,
                  "Column of record identifiers (default: \"id\" when present, else row numbers)");
  cmd->add_option("--config", args->config, "Metric configuration (JSON object)");
  cmd->add_flag("--record-level", args->record_level, "One score per record as well");
  cmd->add_option("--mlm", args->mlm, "Masked language model: builtin, or a model directory")
      ->capture_default_str();
  add_run_options(cmd, args->run);
  return [args] { return run_blanc(*args); };
}

}  // namespace app
