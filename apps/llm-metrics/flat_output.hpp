// --format and --sentences: the result of a metric subcommand (or of `merge`) as the result
// map, as its per-record results one per line, or as flat tables (pipeline/flat.hpp).
#pragma once

#include <string>

#include "commands.hpp"
#include "host/value.hpp"
#include "pipeline/flat.hpp"
#include "pipeline/metric_runner.hpp"

namespace app {

struct FlatOutputArgs {
  std::string format;  // empty: from the extension of --output, else json
  std::string sentences;
  std::string skipped;
};

// --format, --skipped, and --sentences unless `sentences` is off (a metric without sentences).
void add_flat_output_options(CLI::App* cmd, FlatOutputArgs& args, bool sentences);

// The format, after the checks made before anything is scored: the extension of `output`
// agrees with it (or there is none), a format other than json is not asked of a --shard
// part, --sentences and --skipped name a .csv or .jsonl file. UsageError otherwise.
pipeline::Format check_flat_output(const FlatOutputArgs& args, const std::string& output,
                                   bool shard);

// `records` (per-record results of `runner`'s metric, in row order) as --format jsonl or
// csv to `output` (standard output when empty).
void write_records(pipeline::Format format, const std::string& output,
                   const pipeline::MetricRunner& runner, const host::Value& records);

// The sentence table of `records` to --sentences, when asked; UsageError for a metric
// without sentences.
void write_sentences(const FlatOutputArgs& args, const pipeline::MetricRunner& runner,
                     const host::Value& records);

// The rows --on-bad-row skip and --on-record-error skip left out (`skipped_rows`, as a result's "skipped_rows" lists
// them; absent or empty: none), which the flat formats have no place for: the first of them on
// standard error, for every format, under "llm-metrics <command>: ...", naming `input` when
// given; and all of them in --skipped FILE when asked (a row each: row, line, record_id,
// reason; written, empty, also when no row was skipped).
// `options` names what skipped them ("--on-bad-row skip", "--on-record-error skip").
void report_skipped(const std::string& command, const std::string& input,
                    const host::Value& skipped_rows, const FlatOutputArgs& args,
                    const std::string& options = "--on-bad-row skip");

}  // namespace app
