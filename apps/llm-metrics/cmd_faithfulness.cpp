// llm-metrics faithfulness: how far each response is supported by its context passages.
//
//   llm-metrics faithfulness --input records.csv --config config.json [--metric-group rag]
//       [--response-column response] [--id-column id] [--nli-model builtin|table:FILE|DIR]
//       [--output result.json]
//
// The response column is the output table; every other column but the id column is the input
// table, in file order (the configuration names which of them are contexts and which holds
// the question). The id column gives the record identifiers; a file without one gets
// generated identifiers. The result map is printed as JSON, NaN as null.
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "commands.hpp"
#include "host/data_frame.hpp"
#include "host/errors.hpp"
#include "host/summaries.hpp"
#include "host/value.hpp"

#if __has_include("faithfulness/veltrane.hpp")
#include "faithfulness/veltrane.hpp"
#include "models/scoring.hpp"
#define LLM_METRICS_HAVE_VELTRANE 1
#endif

namespace app {

namespace {

struct FaithfulnessArgs {
  std::string input;
  std::string config;
  std::string metric_group = "rag";
  std::string response_column = "response";
  std::string id_column = "id";
  std::string nli_model = "builtin";
  std::string output;
};

#ifdef LLM_METRICS_HAVE_VELTRANE
host::Value read_config_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw host::ValueError("cannot read configuration file '" + path + "'");
  std::stringstream text;
  text << in.rdbuf();
  host::Value config = host::Value::parse(text.str());
  if (!config.is_map())
    throw host::ValueError("configuration file '" + path + "' must hold a JSON object, got " +
                           std::string(config.kind_name()));
  return config;
}

int run_faithfulness(const FaithfulnessArgs& args, bool id_column_given) {
  host::DataFrame table = host::read_table(args.input);
  if (!table.has_column(args.response_column)) {
    std::cerr << "llm-metrics faithfulness: response column '" << args.response_column
              << "' not in " << args.input << '\n';
    return kExitUsage;
  }
  const bool has_ids = table.has_column(args.id_column) && args.id_column != args.response_column;
  if (id_column_given && !has_ids) {
    std::cerr << "llm-metrics faithfulness: id column '" << args.id_column << "' not in "
              << args.input << '\n';
    return kExitUsage;
  }
  const host::Value config = read_config_file(args.config);
  models::configure({.nli_model = args.nli_model});

  std::vector<std::string> input_columns;
  for (const std::string& name : table.columns())
    if (name != args.response_column && !(has_ids && name == args.id_column))
      input_columns.push_back(name);
  host::DataFrame sources = table.select(input_columns);
  const host::DataFrame predictions = table.select({args.response_column});
  const host::Value record_ids = has_ids ? host::Value(host::List(table.column(args.id_column)))
                                         : host::generate_uuids(table.num_rows());

  metrics::faithfulness::Veltrane metric(config, host::Value(args.metric_group), record_ids);
  const host::Value result = metric.compute(sources, predictions);

  const std::string json = result.dump(2);
  if (args.output.empty()) {
    std::cout << json << '\n';
  } else {
    std::ofstream out(args.output);
    if (!out) throw host::ValueError("cannot write output file '" + args.output + "'");
    out << json << '\n';
    if (!out.flush()) throw host::ValueError("cannot write output file '" + args.output + "'");
  }
  return kExitOk;
}
#endif

}  // namespace

Runner add_faithfulness_command(CLI::App& app) {
  auto args = std::make_shared<FaithfulnessArgs>();
  CLI::App* cmd = app.add_subcommand(
      "faithfulness", "Faithfulness: how far each response is supported by its context passages");
  cmd->add_option("--input", args->input,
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
  CLI::Option* id = cmd->add_option("--id-column", args->id_column,
                                    "Column of record identifiers; generated when absent")
                        ->capture_default_str();
  cmd->add_option("--nli-model", args->nli_model,
                  "Entailment scorer: builtin, table:FILE (JSON Lines of recorded scores), or a "
                  "model directory")
      ->capture_default_str();
  cmd->add_option("--output", args->output, "Write the result here instead of standard output");
#ifdef LLM_METRICS_HAVE_VELTRANE
  return [args, id] { return run_faithfulness(*args, id->count() > 0); };
#else
  (void)id;
  return [] {
    std::cerr << "llm-metrics faithfulness: this build has no faithfulness metric\n";
    return kExitFailure;
  };
#endif
}

}  // namespace app
