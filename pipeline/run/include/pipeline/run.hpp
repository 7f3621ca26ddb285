// Running a metric over a whole table in parts (threads, shards on other machines, resumed
// runs) and merging the parts into exactly the result one call of the metric gives. What is
// particular to a metric (the columns it reads, its settings, how a chunk of records is
// scored, the layout of its result) is its MetricRunner (pipeline/metric_runner.hpp); the
// command line, the Python functions and Dask all run metrics through here, by name, so they
// give the same results.
//
//   const pipeline::MetricRunner& runner = pipeline::runner("faithfulness");
//   pipeline::MetricRun run = runner.make_run(settings);
//   pipeline::MetricInputs inputs = runner.inputs(table, run, "f.csv");
//   pipeline::Part part = pipeline::run_part(runner, run, inputs, {.jobs = 8});
//   host::Value result = pipeline::merge({part});
//
// A part holds one per-record result for every row it covers, whatever the metric's
// record_level setting, so that parts can be merged; merge() then lays the result out as the
// metric would (per-record results only when record_level is set). The aggregates are
// computed by the metric's own code over the records in table order, so any split gives
// byte-identical output.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/data_frame.hpp"
#include "host/value.hpp"
#include "pipeline/fingerprint.hpp"

namespace pipeline {

// ---- Shards ----

// Shard `index` (0-based) of `count`.
struct Shard {
  size_t index = 0;
  size_t count = 1;
};

// "I/N" with 1 <= I <= N, as a batch scheduler's task number; host::ValueError otherwise.
Shard parse_shard(std::string_view text);
// The contiguous rows [first, second) of a shard: sizes differ by at most one, earlier shards
// take the extra rows.
std::pair<size_t, size_t> shard_rows(size_t rows, const Shard& shard);

// ---- Running ----

// The most threads a run takes (--jobs, jobs=): far more than any machine has cores, and few
// enough that a typo (jobs=10**6) is refused instead of starting a million threads.
inline constexpr int kMaxJobs = 4096;
// host::ValueError "jobs must be between 1 and 4096, got 0" outside [1, kMaxJobs].
void check_jobs(long long jobs);

// What a run does with a record its scorer fails on (a hypothesis too long for the model, a
// scoring function that raised): stop with an error naming the record (fail), or leave it out
// of the result and list it beside the skipped bad rows (skip). The records scored are the
// same either way, so the choice is not part of a run's fingerprint.
enum class RecordErrors { fail, skip };

// A record the scorer failed on.
struct RecordFailure {
  size_t index = 0;  // the record's place in the run's order (InputChunk::rows)
  size_t row = 0;    // its row of the table (0-based)
  host::Value record_id;
  std::string reason;         // what the scorer raised
  std::exception_ptr error;   // the same, as raised
};

// host::RecordError (of the kind of what the scorer raised, keeping it) naming the record:
// "record "b" (f.csv:5) cannot be scored: <reason>; the run stopped there (<skip_option>
// scores the others)". `where` is "f.csv:5", "row 3 of the table", or empty.
[[noreturn]] void throw_record_failure(const RecordFailure& failure, const std::string& where,
                                       const std::string& skip_option);

struct RunOptions {
  // Threads, each with its own metric object, pulling chunks of rows from one queue in row
  // order, so that a thread held up by a long record does not hold up the others.
  int jobs = 1;
  // Records per metric call; progress and on_record come after each call.
  size_t chunk_records = 16;
  Shard shard = {};
  // Per-record results already computed (a resumed run), keyed by record_key(record id):
  // their rows are not scored again and their results are used as they are.
  host::Value done = host::Value::map();
  // Called from the scoring threads (the callee synchronises): records finished so far
  // in this run, and each finished per-record result.
  std::function<void(size_t)> on_progress = {};
  std::function<void(const host::Value&)> on_record = {};
  RecordErrors record_errors = RecordErrors::fail;
  // Off: the metric's whole-table checks are skipped, for a host that made them once over a
  // whole table it scores in pieces of its own (see MetricRunner::check_table).
  bool validate = true;
};

// The part of a run: what merge() needs.
struct Part {
  std::string metric;          // the runner's name: "faithfulness", "blanc"
  Shard shard;
  size_t total_records = 0;    // rows of the input table that the part covers
  bool record_level = false;
  host::Value records = host::Value::list();  // per-record results, in row order
  // Result entries of the metric that are not per-record (BLANC: the model name), in order,
  // so that the merged result has them at their place.
  host::Value extra = host::Value::map();
  // The metric's error record ({"error": ...}) in place of a result; merge() returns it.
  host::Value error;
  // The run the part belongs to; merge() refuses parts of different runs.
  std::optional<Fingerprint> fingerprint;
  // Rows of the whole table the parts split (0: as total_records, for a part of one shard),
  // and the first of the rows this part covers: the parts' rows must follow one another.
  size_t table_records = 0;
  size_t first_row = 0;
  // Rows of the shard that were not scored (bad cells with --on-bad-row skip, records the scorer
  // failed on with --on-record-error skip), in row order, each {"row", "line", "record_id",
  // "reason"}; absent when rows are never skipped.
  host::Value skipped_rows;
  // record_ids_digest of the ids of the rows the part scored, from the table (empty: none).
  std::string record_ids_sha256;
  // What scored the part (MetricRunner::scorer); merge() puts it under "scorer" after the
  // metric's own keys. Absent in parts written before results named their scorer.
  host::Value scorer;
};

// "sha256:<hex>" of the record keys of `ids` in order: what a part's records must match.
std::string record_ids_digest(const host::Value& ids);

// host::ValueError "<where>: ..." unless `record` holds `score_key` as a number in [0, 1] or
// as the missing value (null).
void check_record_score(const host::Value& record, const std::string& score_key,
                        const std::string& where);

// The result of one call of the metric over all the parts' rows, laid out by the runner the
// parts name, followed by "skipped_rows" ({"count", "rows"}) when the parts skip bad rows,
// and the parts' "scorer" last. host::ValueError when the parts are not all shards 1..N of one
// run (one fingerprint, one scorer), each once, when a part's records are not exactly the rows
// of its shard (count, ids, the shards' sizes of table_records), when a score lies outside the
// metric's score_range, or when the parts name no registered metric. A part that carries the
// metric's error: that error record.
host::Value merge(const std::vector<Part>& parts);

// ---- Parts and records as files ----

// A part as JSON (what `--shard` writes and `merge` reads): NaN scores survive the round
// trip (JSON null inside a record is read back as NaN).
host::Value part_to_value(const Part& part);
// host::ValueError naming `origin` when it is not a part.
Part part_from_value(const host::Value& value, std::string_view origin);

// The key of a record identifier in RunOptions::done: its JSON text.
std::string record_key(const host::Value& record_id);
// A per-record result read back from JSON: null scores become NaN again.
host::Value record_from_json_value(const host::Value& record);
// Records files (first line a fingerprint, locked while a run writes them): see
// pipeline/records_file.hpp.

}  // namespace pipeline
