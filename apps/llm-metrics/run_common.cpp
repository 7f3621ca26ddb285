/*
 * Binds the command-line options shared by scoring runs to a RunArgs, reads their input and
 * configuration, and writes their result. Failures to read become UsageError, while a failed write
 * to standard output becomes host::GeneralError. finish() closes a run: it merges or serialises
 * the part, writes it through write_output, then warns about records that have no score.
 */
#include "run_common.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "host/errors.hpp"
#include "host/files.hpp"

namespace app {

// A process pinned to 4 CPUs of a 64-core machine gets 4. If the affinity call fails, the hardware
// count is used instead; that may be 0 when unknown, which the clamp raises to 1. The upper bound
// is the one --jobs is checked against, so the default passes its own check.
int available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(n, 1, pipeline::kMaxJobs);
}

// The options keep references to the fields of args, so args must outlive the parsing of cmd. Its
// defaults must also be set before this call, because capture_default_str copies the current
// values into the help text.
void add_run_options(CLI::App* cmd, RunArgs& args) {
  cmd->add_option("--output", args.output, "Write the result here instead of standard output");
  cmd->add_option("--jobs", args.jobs,
                  "Threads, each with its own metric object, taking chunks of records from one "
                  "queue; the result is the same for any number (default: the cores this "
                  "process may use)")
      ->capture_default_str()
      ->check(CLI::Range(1, pipeline::kMaxJobs));
  // Unlike --jobs, the range starts at 0, which stands for all cores.
  cmd->add_option("--threads", args.threads,
                  "Threads of a transformer model (0: all cores): each chunk's pairs (or, for "
                  "BLANC, masked inputs) are scored in batched passes by this many workers, "
                  "whatever --jobs is; the result is the same for any number")
      ->check(CLI::Range(0, pipeline::kMaxJobs))
      ->capture_default_str();
  // Stored as given; finish() only asks whether it is empty to choose between a part and a merged
  // result.
  cmd->add_option("--shard", args.shard,
                  "Score only shard I of N (I/N, 1 <= I <= N) and write its per-record results, "
                  "for `llm-metrics merge`");
  cmd->add_option("--records-jsonl", args.records_jsonl,
                  "Write one JSON line per record as records finish (the first line is the "
                  "run's fingerprint); the file is locked while the run lasts");
  cmd->add_flag("--resume", args.resume,
                "Keep the records already in --records-jsonl (when they were written by the "
                "same run: input, configuration, metric, model, version) and score only the "
                "others");
  cmd->add_flag("--overwrite", args.overwrite,
                "Empty a --records-jsonl file that already holds records and score everything "
                "again (without it, or --resume, such a file is refused)");
  cmd->add_option("--on-bad-row", args.on_bad_row,
                  "Rows whose cells cannot be scored (a missing response, a number where text "
                  "belongs): error lists them and scores nothing; skip scores the others and "
                  "lists the skipped rows under \"skipped_rows\" in the result")
      ->capture_default_str()
      ->check(CLI::IsMember({"error", "skip"}));
  cmd->add_option("--on-record-error", args.on_record_error,
                  "Records the scorer fails on while it scores (a response sentence too long "
                  "for a transformer model, a pair a table: scorer lacks): fail stops the run naming "
                  "the record and the reason; skip scores the others and lists them with the "
                  "skipped rows under \"skipped_rows\" (a resumed run tries them again)")
      ->capture_default_str()
      ->check(CLI::IsMember({"fail", "skip"}));
  cmd->add_option("--progress", args.progress, "Progress on standard error: auto (on a terminal), always, never")
      ->capture_default_str()
      ->check(CLI::IsMember({"auto", "always", "never"}));
}

host::DataFrame read_input(const std::string& path) {
  try {
    return host::read_table(path);
  } catch (const host::Error& e) {
    // Only host errors are turned into usage errors; other exceptions pass through unchanged.
    throw UsageError(e.what());
  }
}

host::Value read_json_file(const std::string& path, const std::string& what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError("cannot read " + what + " '" + path + "'");
  std::stringstream text;
  text << in.rdbuf();
  try {
    return host::Value::parse(text.str());
  } catch (const host::Error& e) {
    // The parser sees only the text, so the file is named here, as in "configuration file
    // 'c.json': reason".
    throw UsageError(what + " '" + path + "': " + e.what());
  }
}

host::Value read_config_file(const std::string& path) {
  const host::Value config = read_json_file(path, "configuration file");
  // Valid JSON such as a list or a number is refused here, so callers can look up keys without
  // checking the kind again.
  if (!config.is_map())
    throw UsageError("configuration file '" + path + "' must hold a JSON object, got " +
                     std::string(config.kind_name()));
  return config;
}

void write_text(const std::string& path, const std::string& text) {
  host::write_file_atomically(path, text);
}

void write_stdout(const std::string& text) {
  // Cleared so that the reason flush_stdout() reports comes from this write and not from an
  // earlier, unrelated failure.
  errno = 0;
  std::cout << text;
  flush_stdout();
}

void flush_stdout() {
  // The C++ stream is flushed first, since its text may pass on into the C buffer, which is
  // flushed next.
  std::cout.flush();
  if (!std::cout || std::fflush(stdout) != 0 || std::ferror(stdout)) {
    // Saved before the clean-up calls below, which could change it.
    const int error = errno;
    // Both error states stay set until cleared; left alone, they would make the next flush report
    // this failure again.
    std::cout.clear();
    std::clearerr(stdout);
    throw host::GeneralError("cannot write the result to standard output" +
                             (error != 0 ? ": " + std::string(std::strerror(error)) : std::string()));
  }
}

void write_output(const std::string& path, const std::string& text) {
  if (path.empty())
    write_stdout(text);
  else
    write_text(path, text);
}

host::Value finish(const RunArgs& args, const pipeline::Part& part) {
  const host::Value out =
      args.shard.empty() ? pipeline::merge({part}) : pipeline::part_to_value(part);
  // Written before the warning, so a failed write throws and no warning follows a result that was
  // not delivered.
  write_output(args.output, out.dump(2) + "\n");
  warn_records_without_score(part.metric, out.get("records_without_score"));
  return out;
}

// An entry that is not a map, or has no list of records, means there is nothing to warn about.
void warn_records_without_score(const std::string& metric, const host::Value& unscored) {
  if (!unscored.is_map() || !unscored.get("records").is_list()) return;
  const host::Value ids = unscored.get("records");
  if (ids.size() == 0) return;
  std::string named;
  constexpr size_t kNamed = 20;
  // Ids are dumped as JSON, so the text id "7" keeps its quotes and differs from the number 7.
  for (size_t k = 0; k < ids.size() && k < kNamed; ++k)
    named += (k == 0 ? "" : ", ") + ids[k].dump();
  // With 23 records, the first 20 are named, followed by " and 3 more".
  if (ids.size() > kNamed) named += " and " + std::to_string(ids.size() - kNamed) + " more";
  std::cerr << "llm-metrics " << metric << ": warning: " << ids.size()
            << (ids.size() == 1 ? " record has" : " records have")
            << " no score and " << (ids.size() == 1 ? "is" : "are")
            << " left out of the mean, min and max (named under \"records_without_score\" in a JSON result): "
            << named
            << (metric == "faithfulness"
                    ? "; a response whose sentences hold no content word (\"...\", \"The.\") "
                      "makes no claim (\"no_claim\": true)"
                    : "")
            << "\n";
}

}  // namespace app
