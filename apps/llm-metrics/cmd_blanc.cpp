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
#include "metric_commands.hpp"
#include "pipeline/run.hpp"
#include "run_common.hpp"
#include "host/data_frame.hpp"
#include "host/errors.hpp"
#include "host/metric.hpp"
#include "host/paths.hpp"
#include "host/value.hpp"

namespace app {

namespace {

int run_blanc(const BlancOptions& args) {
  const host::DataFrame table = read_input(args.run.input);
  const pipeline::Part part = score_blanc(args, table);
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
  auto args = std::make_shared<BlancOptions>();
  CLI::App* cmd = app.add_subcommand(
      "blanc", "BLANC-help: how much each summary helps a masked language model fill in its document");
  add_blanc_options(cmd, *args);
  add_run_options(cmd, args->run);
  return [args] { return run_blanc(*args); };
}

}  // namespace app
