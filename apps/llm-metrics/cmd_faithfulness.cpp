// llm-metrics faithfulness: how far each response is supported by its context passages.
//
//   llm-metrics faithfulness --input records.csv --config config.json [--metric-group rag]
//       [--response-column response] [--id-column id] [--nli-model builtin|table:FILE|DIR]
//       [--output result.json] [--jobs N] [--shard I/N] [--records-jsonl F [--resume]]
//       [--report report.html] [--calibration map.json] [--progress auto|always|never]
//
// The response column is the output table; every other column but the id column is the input
// table, in file order (the configuration names which of them are contexts and which holds
// the question). The id column gives the record identifiers; without one the records are
// numbered "1", "2", ... The result map is printed as JSON, NaN as null.
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "commands.hpp"
#include "metric_commands.hpp"
#include "host/errors.hpp"
#include "models/scoring.hpp"
#include "pipeline/calibration.hpp"
#include "pipeline/faithfulness_report.hpp"
#include "run_common.hpp"

namespace app {

namespace {

struct FaithfulnessArgs {
  FaithfulnessOptions metric;
  std::string report;
  std::string calibration;
};

int run_faithfulness(const FaithfulnessArgs& args) {
  const host::DataFrame table = read_input(args.metric.run.input);
  std::optional<pipeline::Calibration> calibration;
  if (!args.calibration.empty()) {
    if (!args.metric.run.shard.empty())
      throw UsageError("--calibration applies to a whole result, not to a --shard part");
    calibration = load_calibration(args.calibration, "faithfulness");
  }
  FaithfulnessUsed used;
  pipeline::Part part = score_faithfulness(args.metric, table, args.report.empty() ? nullptr : &used);
  if (calibration) {
    try {
      pipeline::add_calibrated_probabilities(part.records, *calibration);
    } catch (const host::ValueError& e) {
      throw UsageError("--calibration: " + std::string(e.what()));
    }
  }
  finish(args.metric.run, part);
  if (!args.report.empty()) {
    // The report shows every record, also when the result itself has no per-record list;
    // with --shard it is the report of the shard's records.
    pipeline::Part with_records = part;
    with_records.record_level = true;
    with_records.shard = {};
    const host::Value full = pipeline::merge({with_records});
    write_text(args.report,
               pipeline::faithfulness_report_html(
                   full, {.source = "input: " + args.metric.run.input +
                                    ", scorer: " + models::backend()->name(),
                          .inputs = pipeline::faithfulness_report_inputs(
                              used.config, used.inputs,
                              args.metric.run.shard.empty()
                                  ? pipeline::Shard{}
                                  : pipeline::parse_shard(args.metric.run.shard))}));
  }
  return kExitOk;
}

}  // namespace

Runner add_faithfulness_command(CLI::App& app) {
  auto args = std::make_shared<FaithfulnessArgs>();
  CLI::App* cmd = app.add_subcommand(
      "faithfulness", "Faithfulness: how far each response is supported by its context passages");
  add_faithfulness_options(cmd, args->metric);
  cmd->add_option("--report", args->report,
                  "Also write a self-contained HTML page of the scores and attributions");
  cmd->add_option("--calibration", args->calibration,
                  "A map written by `llm-metrics calibrate`: adds \"faithfulness_probability\" "
                  "to each per-record result (record_level); refused when the scores lie "
                  "outside the range it was fitted on");
  add_run_options(cmd, args->metric.run);
  return [args] { return run_faithfulness(*args); };
}

}  // namespace app
