// Running a metric over a whole table: reading the table into the metric's inputs, scoring
// it in parts (threads, shards on other machines, resumed runs), and merging the parts into
// exactly the result one call of the metric gives. The command line and the Python package
// both run metrics through here, so they give the same results.
//
//   auto inputs = pipeline::faithfulness_inputs(table, {.response_column = "answer"}, "f.csv");
//   pipeline::Part part = pipeline::run_faithfulness(config, "rag", inputs, {.jobs = 8});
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

// ---- Tables into metric inputs ----

struct FaithfulnessColumns {
  std::string response_column = "response";
  // The column of record identifiers; nullopt: "id" when the table has one.
  std::optional<std::string> id_column = std::nullopt;
};

struct FaithfulnessInputs {
  host::DataFrame sources;      // every column but the response and id columns, in table order
  host::DataFrame predictions;  // the response column
  host::Value record_ids;       // one per row
};

// host::KeyError naming the column, `source_name` and the columns present when the response
// column, or an id column that was asked for, is missing. Without an id column the record
// identifiers are the row numbers "1", "2", ... (deterministic, so that shards and resumed
// runs of the same file agree).
FaithfulnessInputs faithfulness_inputs(const host::DataFrame& table,
                                       const FaithfulnessColumns& columns,
                                       std::string_view source_name);

struct BlancColumns {
  std::string document_column = "document";
  std::string summary_column = "summary";
  std::optional<std::string> id_column = std::nullopt;  // nullopt: "id" when the table has one
};

struct BlancInputs {
  host::DataFrame predictions;  // the summaries
  host::DataFrame references;   // the documents
  host::Value record_ids;
};

BlancInputs blanc_inputs(const host::DataFrame& table, const BlancColumns& columns,
                         std::string_view source_name);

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
  // Off: the faithfulness table checks are skipped, for a host that made them once over a
  // whole table it scores in pieces of its own (see validate_faithfulness).
  bool validate = true;
};

// The part of a run: what merge() needs.
struct Part {
  std::string metric;          // "faithfulness" or "blanc"
  Shard shard;
  size_t total_records = 0;    // rows of the input table that the part covers
  bool record_level = false;
  host::Value records = host::Value::list();  // per-record results, in row order
  // BLANC: the loaded metric's result entries other than "scores" (e.g. the model name), in
  // order, so that the merged result has them at their place.
  host::Value extra = host::Value::map();
  // A BLANC error record ({"error": ...}) in place of a result; merge() returns it.
  host::Value error;
};

// The settings whose type the faithfulness metric relies on, checked before any record is
// scored so that a wrong one is reported as bad input naming the key: host::TypeError for a
// wrong kind, host::ValueError for a value out of range.
void check_faithfulness_config(const host::Value& config, const std::string& metric_group);

// The checks one call of the faithfulness metric makes on its whole table before scoring
// (empty tables, context columns): the error it would raise (host::AttributeError), or none.
void validate_faithfulness(const host::Value& config, const std::string& metric_group,
                           const FaithfulnessInputs& inputs);

// Loads the BLANC module from the module root (once per process) and, unless `masked_lm` is
// "builtin", makes the BLANC-help library score with that masked LM (a model directory) —
// a process-wide choice. host::ImportError when either cannot be loaded.
void load_blanc(const std::string& masked_lm = "builtin");

// The faithfulness metric over `inputs` (the rows of options.shard). The whole table is
// validated first, as one call of the metric would, so a part fails exactly when the whole
// would. A failure while scoring propagates (the first one, when threads run).
Part run_faithfulness(const host::Value& config, const std::string& metric_group,
                      const FaithfulnessInputs& inputs, const RunOptions& options = {});

// The BLANC metric, created through the host registry (its module must be loaded).
// `configuration` is the configuration map (the metric is handed {"configuration": it}).
Part run_blanc(const host::Value& configuration, const BlancInputs& inputs,
               const RunOptions& options = {});

// The result of one call of the metric over all the parts' rows. host::ValueError when the
// parts are not all shards 1..N of one run of one metric with one setting, each once.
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
