// What the scoring subcommands share: reading the input and the configuration, running in
// parts with progress, a records file and resume, and writing the result.
#pragma once

#include <functional>
#include <string>

#include "commands.hpp"
#include "host/data_frame.hpp"
#include "host/value.hpp"
#include "pipeline/fingerprint.hpp"
#include "pipeline/run.hpp"

namespace app {

// The cores this process may run on (its CPU affinity, as a container or taskset limits it),
// at least 1: the default of --jobs, as results do not depend on it.
int available_cores();

struct RunArgs {
  std::string input;
  std::string output;
  int jobs = available_cores();
  int threads = 0;  // of a transformer model; 0: all cores
  std::string shard;
  std::string records_jsonl;
  bool resume = false;
  bool overwrite = false;
  std::string on_bad_row = "error";
  std::string on_record_error = "fail";
  std::string progress = "auto";
};

// --output, --jobs, --threads, --shard, --records-jsonl, --resume, --overwrite, --on-bad-row,
// --on-record-error, --progress.
void add_run_options(CLI::App* cmd, RunArgs& args);

// The input table; UsageError naming the file (and line) when it cannot be read.
host::DataFrame read_input(const std::string& path);
// The JSON in a file; UsageError naming `what` ("configuration file") and the file when it
// cannot be read or parsed.
host::Value read_json_file(const std::string& path, const std::string& what);
// A JSON object from a file; UsageError naming the file otherwise.
host::Value read_config_file(const std::string& path);

// With --shard, the part itself; else the merged result. Written to --output or stdout.
// Returns the result map (or the part as a value with --shard).
host::Value finish(const RunArgs& args, const pipeline::Part& part);
// A warning on standard error naming the records a result's aggregates leave out for want of
// a score (`unscored`: its "records_without_score" entry; nothing when absent).
void warn_records_without_score(const std::string& metric, const host::Value& unscored);

// `text` into `path`, replaced atomically (host::write_file_atomically): a run killed while
// writing leaves the previous file. host::GeneralError with the system's reason on failure.
void write_text(const std::string& path, const std::string& text);
// `text` on standard output; host::GeneralError when it cannot be written (a full disk).
void write_stdout(const std::string& text);
// Every command's result goes through here: into `path` (write_text), or on standard output
// when `path` is empty (write_stdout).
void write_output(const std::string& path, const std::string& text);
// Flushes standard output; host::GeneralError when what was written to it did not all get
// out. main() calls it after every command, so that no failed write ends in exit 0.
void flush_stdout();

}  // namespace app
