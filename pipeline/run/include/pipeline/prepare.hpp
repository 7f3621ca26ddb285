// One preparation of a run for every front end: the command line (whatever its output
// format) and the Python functions check a run here, in one order, and score it here, so
// that a table refused by one is refused by all, with the same message.
//
//   pipeline::PreparedRun prepared = pipeline::prepare_run(
//       runner, settings, {.path = "t.csv"}, {.jobs = 4, .bad_rows = pipeline::BadRows::refuse});
//   pipeline::ScoredRun scored = pipeline::score_run(prepared, {.jobs = 4});
//   host::Value result = pipeline::merge({scored.part});
//
// The checks, in order: the file's own errors (a file is read a chunk at a time), the
// settings and the columns, `with_run`, the models, the metric's table checks, distinct ids,
// bad rows; then the fingerprint and the records file. A file is read once for all of them
// (JSON Lines and shards take a first pass for the columns and the row count); the rows of the
// shard are read again to be scored.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/data_frame.hpp"
#include "host/value.hpp"
#include "pipeline/bad_rows.hpp"
#include "pipeline/fingerprint.hpp"
#include "pipeline/metric_runner.hpp"
#include "pipeline/records_file.hpp"
#include "pipeline/run.hpp"
#include "pipeline/streamed.hpp"

namespace pipeline {

// The table of a run: a file (.csv, .jsonl) read in chunks, or a table in memory.
struct RunSource {
  std::string path = {};
  const host::DataFrame* table = nullptr;
  // What messages call the table (default: the path).
  std::string name = {};
  // The input of the run's fingerprint (default: the file's bytes, or the table's cells).
  std::string input_hash = {};
};

// Rows whose cells the metric cannot score (bad_rows.hpp): not looked for (the runners
// refuse an oversized cell as they meet it), refused before any record is scored (listed),
// or skipped and listed in the part.
enum class BadRows { unchecked, refuse, skip };

struct PrepareOptions {
  int jobs = 1;
  // Workers of a transformer model; none: the run's default.
  std::optional<int> threads = std::nullopt;
  Shard shard = {};
  BadRows bad_rows = BadRows::refuse;
  // How the front end's user asks for BadRows::skip, for the message that refuses bad rows.
  std::string skip_option = "--on-bad-row skip";
  // Records the scorer fails on while the run scores (pipeline::RecordErrors), and how the
  // front end's user asks for RecordErrors::skip, for the message that stops the run.
  RecordErrors record_errors = RecordErrors::fail;
  std::string record_skip_option = "--on-record-error skip";
  bool load_models = true;
  bool check_table = true;
  // What model messages are prefixed with (the option that names the model, "--nli-model");
  // empty: nothing.
  std::string model_option = {};
  // Sees the run once its settings are checked, before its models load: a front end sets
  // its own scorers there, or refuses the run.
  std::function<void(MetricRun&)> with_run = {};
  // The records file (--records-jsonl), opened once the checks pass; empty: none.
  std::string records_path = {};
  bool resume = false;
  bool overwrite = false;
  std::vector<std::pair<std::string, std::string>> other_files = {};
};

// A run whose checks have passed, ready to score.
struct PreparedRun {
  const MetricRunner* runner = nullptr;
  MetricRun run;
  RunSource source;
  std::vector<std::string> table_columns;  // of every chunk of a file
  MetricInputs columns;                    // the inputs without rows
  std::optional<MetricInputs> inputs;      // a table in memory: the whole table's
  size_t table_rows = 0;
  Shard shard;
  size_t begin = 0, end = 0;  // the shard's rows
  std::optional<host::TableReader::Position> shard_start;
  BadRows bad_rows = BadRows::refuse;
  RecordErrors record_errors = RecordErrors::fail;
  std::string record_skip_option;
  // Of the shard (skipped), in row order; score_run adds the records the scorer failed on
  // (RecordErrors::skip).
  std::vector<BadRow> bad;
  std::vector<size_t> lines;  // of each row in the file, read only when there are bad rows
  std::string scorer_name;    // load_models: what scores, for reports
  host::Value scorer;         // MetricRunner::scorer
  host::Value mode;           // MetricRunner::scoring_mode
  Fingerprint fingerprint;  // of a run whose models are loaded
  std::string record_ids_sha256;  // of the rows the part scores
  std::unique_ptr<RunRecords> records;
  size_t to_do = 0;  // rows left to score (a resumed run has some)
  // MetricRunner::input_warnings of the first rows, for the front end to show.
  std::vector<std::string> warnings;

  size_t kept_rows() const { return end - begin - bad.size(); }
  std::optional<size_t> line_of(size_t row) const;
  // Part::skipped_rows of the run: absent unless bad rows or records the scorer fails on are
  // skipped.
  host::Value skipped_rows() const;
};

// The run of `settings` over `source`; the errors of their kinds (host::ValueError for a bad
// table, a refused records file, ...; host::GeneralError for a model that could not be
// fetched), each naming what is wrong.
PreparedRun prepare_run(const MetricRunner& runner, const host::Value& settings, RunSource source,
                        const PrepareOptions& options = {});

struct ScoreOptions {
  int jobs = 1;
  // Records scored so far (from the scoring threads; the callee synchronises).
  std::function<void(size_t)> on_progress = {};
  // Keep the records on disk (the records file's own lines, or an unlinked file in `folder`)
  // rather than in Part::records, so that memory does not grow with the table.
  bool on_disk = false;
  std::string folder = {};
};

struct ScoredRun {
  Part part;                          // with its records unless they are on disk
  std::optional<RecordStore> store;   // the records on disk
};

// The shard's rows scored by options.jobs threads (pipeline::run_stream), each finished record
// appended to the records file, the records of a resumed run taken as they are. A metric's
// error record comes back in Part::error. A record the scorer fails on stops the run with a
// host::RecordError naming it (file:line where known) or, with RecordErrors::skip, is left out
// of the part and of the records file (a resumed run tries it again) and added to
// `prepared.bad`, so that it is listed with the skipped rows. Any other failure while scoring
// propagates. The records file is closed before it returns.
ScoredRun score_run(PreparedRun& prepared, const ScoreOptions& options = {});

}  // namespace pipeline
