// llm-metrics merge: the full result from the parts that `--shard I/N` runs wrote.
//
//   llm-metrics faithfulness ... --shard 1/2 --output part1.json   (on one machine)
//   llm-metrics faithfulness ... --shard 2/2 --output part2.json   (on another)
//   llm-metrics merge part1.json part2.json [--output result.json] [--format json|jsonl|csv]
//       [--sentences sentences.csv] [--skipped skipped.csv]
//
// The result is the one a single run over the whole file gives, in any of the formats of the
// metric's subcommand.
#include <iostream>
#include <memory>

#include "commands.hpp"
#include "flat_output.hpp"
#include "host/errors.hpp"
#include "output_paths.hpp"
#include "pipeline/metric_runner.hpp"
#include "pipeline/run.hpp"
#include "run_common.hpp"

namespace app {

namespace {

struct MergeArgs {
  std::vector<std::string> parts;
  std::string output;
  FlatOutputArgs flat;
};

int run_merge(const MergeArgs& args) {
  std::vector<PathUse> reads;
  for (const std::string& path : args.parts)
    reads.push_back({.name = "part", .role = "part file", .path = path});
  check_output_paths(reads, {args.output.empty() ? standard_output()
                                                 : PathUse{.name = "--output", .role = "output", .path = args.output},
                             {.name = "--sentences", .role = "sentence table", .path = args.flat.sentences},
                             {.name = "--skipped", .role = "table of skipped rows", .path = args.flat.skipped}});
  const pipeline::Format format = check_flat_output(args.flat, args.output, false);
  std::vector<pipeline::Part> parts;
  for (const std::string& path : args.parts) {
    const host::Value part = read_json_file(path, "part file");
    try {
      parts.push_back(pipeline::part_from_value(part, path));  // its message names the file
    } catch (const host::Error& e) {
      throw UsageError(e.what());
    }
  }
  host::Value result;
  try {
    result = pipeline::merge(parts);
  } catch (const host::ValueError& e) {
    throw UsageError(e.what());
  }
  const bool failed = result.is_map() && result.contains("error");
  // Every record of the run, in shard order (merge has checked that the shards are 1..N).
  host::Value records = host::Value::list();
  if (!failed && (format != pipeline::Format::json || !args.flat.sentences.empty())) {
    std::vector<const pipeline::Part*> order(parts.size());
    for (const pipeline::Part& p : parts) order[p.shard.index] = &p;
    for (const pipeline::Part* p : order)
      for (const host::Value& r : p->records.as_list()) records.push_back(r);
  }
  if (format == pipeline::Format::json) {
    write_output(args.output, result.dump(2) + "\n");
  } else if (!failed) {
    write_records(format, args.output, pipeline::runner(parts.front().metric), records);
  }
  if (failed) {
    // The whole error record (with its trace) is the JSON result; the terminal gets its
    // first line.
    const host::Value error = result.at("error");
    const std::string text = error.is_text() ? error.as_text() : error.repr();
    std::cerr << "llm-metrics merge: " << text.substr(0, text.find('\n')) << '\n';
    return kExitFailure;
  }
  write_sentences(args.flat, pipeline::runner(parts.front().metric), records);
  const host::Value skipped = result.get("skipped_rows");
  report_skipped("merge", "", skipped.is_map() ? skipped.get("rows") : host::Value(), args.flat,
                 "--on-bad-row skip or --on-record-error skip");
  warn_records_without_score(parts.front().metric, result.get("records_without_score"));
  return kExitOk;
}

}  // namespace

Runner add_merge_command(CLI::App& app) {
  auto args = std::make_shared<MergeArgs>();
  CLI::App* cmd = app.add_subcommand(
      "merge", "Combine the parts written by `--shard I/N` runs into the full result");
  cmd->add_option("parts", args->parts, "Part files, one per shard, in any order")
      ->required()
      ->check(CLI::ExistingFile);
  cmd->add_option("--output", args->output, "Write the result here instead of standard output");
  add_flat_output_options(cmd, args->flat, true);
  return [args] { return run_merge(*args); };
}

}  // namespace app
