// Running a metric over a whole table in parts (threads, shards on other machines, resumed
// runs) and merging the parts into exactly the result one call of the metric gives. What is
// particular to a metric (the columns it reads, its settings, how a chunk of records is
// scored, the layout of its result) is its MetricRunner (pipeline/metric_runner.hpp); the
// command line, the Python functions and Dask all run metrics through here, by name, so they
// give the same results.
//
//   const pipeline::MetricRunner& runner = pipeline::runner("faithfulness");
//   pipeline::MetricRun run = runner.make_run(settings, /*jobs=*/8);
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
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/data_frame.hpp"
#include "host/value.hpp"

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

struct RunOptions {
  // Threads, each with its own metric object, over contiguous parts of the rows.
  int jobs = 1;
  // Records per metric call; progress and on_record come after each call.
  size_t chunk_records = 16;
  Shard shard;
  // Per-record results already computed (a resumed run), keyed by record_key(record id):
  // their rows are not scored again and their results are used as they are.
  host::Value done = host::Value::map();
  // Called from the scoring threads (the callee synchronises): records finished so far
  // in this run, and each finished per-record result.
  std::function<void(size_t)> on_progress;
  std::function<void(const host::Value&)> on_record;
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
  // What scored the part (MetricRunner::scorer); merge() puts it under "scorer" after the
  // metric's own keys. Absent in parts written before results named their scorer.
  host::Value scorer;
};

// The result of one call of the metric over all the parts' rows, laid out by the runner the
// parts name, with the parts' "scorer" last. host::ValueError when the parts are not all
// shards 1..N of one run of one metric with one setting and one scorer, each once, or name no
// registered metric.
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
// The per-record results of a JSON Lines file written with on_record, keyed by record_key;
// a missing file gives an empty map. A last line cut short by a crash is ignored; any other
// bad line is a host::ValueError naming the file and line.
host::Value read_records_jsonl(const std::string& path);

}  // namespace pipeline
