// The one way in for every metric: what the command line, the Python functions and Dask know
// of a metric is its MetricRunner, looked up by name. A runner says which columns of a table
// the metric reads, which settings it takes and checks them, scores one chunk of records
// into per-record results, and lays out the result of merged parts.
//
//   const pipeline::MetricRunner& r = pipeline::runner("blanc");
//   pipeline::MetricRun run = r.make_run(
//       host::Value::map({{"document_column", "document"}, {"summary_column", "summary"}}));
//   pipeline::Part part = pipeline::run_part(r, run, r.inputs(table, run, "news.csv"));
//
// Each metric implements its runner in its own folder under pipeline/runners/ and adds one
// line to pipeline/runners/runners.cpp; nothing else names it.
#pragma once

#include <cstddef>
#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/data_frame.hpp"
#include "host/value.hpp"
#include "models/model_cache.hpp"
#include "models/scoring.hpp"
#include "pipeline/flat.hpp"
#include "pipeline/run.hpp"

namespace pipeline {

// One setting of a metric: the option `--<name with dashes>` of its subcommand, the keyword
// `<name>` of its Python function, and the entry `<name>` of MetricRun::settings.
struct Parameter {
  enum class Kind {
    text,    // a string
    texts,   // a list of strings; on the command line an option given once per string
    flag,    // a boolean; on the command line a flag without a value
    config,  // a JSON object: a file on the command line, a dict in Python (None: {})
    nli_model,  // the entailment model of the run (ModelSettings::nli_model)
    masked_lm,  // the masked LM of the run (ModelSettings::masked_lm)
    count,      // a whole number, at least 1 (an integer; on the command line its digits)
    nli_precision,  // the precision of the run's entailment model, "fp32" or "int8"
                    // (ModelSettings::precision)
    entailment_label,  // the class of a transformer NLI model read as "supported", by id2label
                       // name or index (ModelSettings::entailment_label)
  };
  std::string name;
  Kind kind = Kind::text;
  std::string help;
  bool required = false;
  // Absent: the setting is absent unless given (a config is then {}, a flag false).
  host::Value default_value = host::Value();
  // Whether --help shows the default.
  bool show_default = false;
  // Whether the setting changes results; a run's fingerprint holds only those that do, so that
  // a run resumed with, say, --allow-unknown-keys added keeps its records.
  bool affects_results = true;
  // The command-line option when it is not --<name with dashes> (e.g. --context-column for
  // the list context_columns, given once per column).
  std::string option = {};
};

// The rows of a table as a metric reads them: the tables handed to the metric and one
// record identifier per row. Tables a metric does not read are empty.
struct MetricInputs {
  host::DataFrame sources = {};
  host::DataFrame predictions = {};
  host::DataFrame references = {};
  host::Value record_ids = host::Value::list();
  size_t rows() const { return record_ids.size(); }
};

// (premise, hypothesis) pairs, each once, and what a batch scorer gave for them: one value
// per pair, in order, checked by the metric (a number in [0, 1]) so that a wrong one is
// reported with the record that asked for the pair.
using ScoringPairs = std::vector<std::pair<std::string, std::string>>;
using BatchScoringFunction = std::function<std::vector<host::Value>(const ScoringPairs& pairs)>;

// One run of a metric: its settings by parameter name (defaults filled in) and the models it
// scores with. Made by MetricRunner::make_run, which checks the settings.
struct MetricRun {
  host::Value settings = host::Value::map();
  models::ModelSettings models = {};
  // Set by a front end for a metric that scores pairs (MetricRunner::scores_pairs), in place
  // of the model: a function of one pair text, or one called once per chunk of records with
  // every pair the chunk needs (an LLM judge, a GPU model). At most one of them.
  models::ScoringFunction scoring_fn = {};
  BatchScoringFunction batch_scoring_fn = {};
  // scoring_fn's form for a function of (premise, hypothesis), set beside it and scoring in
  // its place.
  models::PairScoringFunction pair_scoring_fn = {};
  // The metric's settings as its runner parsed them once, in make_run
  // (MetricRunner::parse_settings); empty for a runner that keeps none.
  std::any parsed = {};
  // The models the run scores with, loaded on first ask and freed when the run (its last
  // copy, and the last scorer holding one) is gone. A long-lived scoring context (a server)
  // keeps runs that share one cache, so that its models stay loaded between requests.
  std::shared_ptr<models::ModelCache> model_cache = std::make_shared<models::ModelCache>();
};

// Whether a result holds per-record results, and its other entries (see Part::extra).
struct PartLayout {
  bool record_level = false;
  host::Value extra = host::Value::map();
};

// What one chunk of records gave: one per-record result per row in row order, or the
// metric's error record (the thread then stops), and the layout of the result when the
// metric reports it with every call.
struct ChunkResult {
  host::List records = {};
  host::Value error = host::Value();
  std::optional<PartLayout> layout = std::nullopt;
};

// check_table over a table read in chunks (the command line streams its input): add() each
// chunk's inputs in row order, then finish() raises what check_table raises on the whole
// table. MetricRunner::table_check keeps what the checks need.
class TableCheck {
 public:
  virtual ~TableCheck() = default;
  virtual void add(const MetricInputs& chunk) = 0;
  virtual void finish() = 0;
};

// Scores rows [begin, end) of the inputs; one per thread, used by that thread only.
using ChunkScorer =
    std::function<ChunkResult(const MetricInputs& inputs, size_t begin, size_t end)>;

class MetricRunner {
 public:
  virtual ~MetricRunner() = default;

  // The name the front ends look the metric up by; also the key of its score in each
  // per-record result.
  virtual std::string name() const = 0;
  // The name in prose ("BLANC"), for help texts.
  virtual std::string title() const { return name(); }
  // One line for the subcommand's --help.
  virtual std::string description() const = 0;
  // What the subcommand's --input holds.
  virtual std::string input_help() const = 0;
  // The settings, in the order the subcommand lists them.
  virtual const std::vector<Parameter>& parameters() const = 0;
  // The entries of a per-record result, in order.
  virtual std::vector<std::string> record_columns() const = 0;

  // The run of `settings` (parameter values by name; defaults are filled in, an unknown or
  // missing required one is a host::KeyError, a wrong kind a host::TypeError), after the
  // metric's own checks of its settings (host::TypeError / host::ValueError naming the key).
  // Its models score on all cores (ModelSettings::threads 0) until a front end sets them.
  MetricRun make_run(const host::Value& settings) const;

  // The columns the metric reads from `table`: host::KeyError naming the column,
  // `source_name` and the columns present when one is missing.
  virtual MetricInputs inputs(const host::DataFrame& table, const MetricRun& run,
                              std::string_view source_name) const = 0;
  // The checks one call of the metric makes on its whole table before scoring (empty tables,
  // context columns): the error it would raise (host::AttributeError), or none.
  virtual void check_table(const MetricRun& run, const MetricInputs& inputs) const;
  // check_table over chunks of a table whose inputs without rows are `columns`. The default
  // keeps every chunk and checks the whole (exact for any check, but the table is then held
  // in memory); a runner overrides it with what its checks need of a table (faithfulness:
  // one row with a context, one response).
  virtual std::unique_ptr<TableCheck> table_check(const MetricRun& run,
                                                  const MetricInputs& columns) const;
  // Why row `row` of `inputs` cannot be scored ("response is missing", "summary is a number,
  // not text"), or none: the cells a record fails on, so that a table is checked before any of
  // its records is scored (pipeline/bad_rows.hpp).
  virtual std::optional<std::string> bad_cell(const MetricRun& run, const MetricInputs& inputs,
                                              size_t row) const;
  // Loads what the run scores with, so that a model that cannot be loaded fails before any
  // record (host::ValueError / host::ImportError naming it). Returns what scores, for
  // reports: "builtin lexical alignment", "masked LM: builtin".
  virtual std::string load_models(const MetricRun& run) const = 0;
  // What scores the run, as results name it under "scorer" (after the metric's own keys):
  // {"name", and for a model directory "path", "weights_header_sha256"}
  // (models/model_identity.hpp). Called after load_models.
  virtual host::Value scorer(const MetricRun& run) const = 0;
  // How the run scores when the metric has modes that give different scores (faithfulness:
  // "record" or "row"); absent otherwise. A calibration map is fitted for one mode.
  virtual host::Value scoring_mode(const MetricRun& run) const;
  // The language the run reads its texts in, as an ISO 639-1 code: "en" unless its settings
  // give another. A calibration map fitted for another language is refused.
  virtual std::string language(const MetricRun& run) const;
  // What a person should know about `sample` (the first rows of a table, or all of them)
  // before its records are scored, one line each, which the front ends show as warnings
  // (faithfulness: text that looks written in another language than the one assumed). None
  // by default.
  virtual std::vector<std::string> input_warnings(const MetricRun& run,
                                                  const MetricInputs& sample) const;
  // A scorer for one thread of the run (made on that thread). `inputs` are the whole table's,
  // or its columns without rows when the host reads the table in chunks (run_stream).
  virtual ChunkScorer chunk_scorer(const MetricRun& run, const MetricInputs& inputs) const = 0;
  // The layout of the result when no chunk reported one (every chunk, for a metric whose
  // calls never do).
  virtual PartLayout layout(const MetricRun& run, const MetricInputs& inputs) const = 0;
  // The result of one call of the metric over `records` (the per-record results of every
  // part, in row order) of a table of `total_records` rows.
  virtual host::Value summarize(const host::Value& records, size_t total_records,
                                const PartLayout& layout) const = 0;
  // summarize() for a host that keeps the per-record results on disk (pipeline/streamed.hpp):
  // `records(visit)` calls visit with each of them in row order. The result is summarize()'s
  // except under records_entry(), which (when the layout has the per-record results) holds
  // an empty list that the host fills with the records read back. The default hands
  // summarize() records of their summary_entries() only; a runner overrides it to hold no
  // more than its aggregates need (the scores).
  using RecordVisitor = std::function<void(const std::function<void(const host::Value&)>&)>;
  virtual host::Value summarize_stream(const RecordVisitor& records, size_t total_records,
                                       const PartLayout& layout) const;
  // The entries of a per-record result summarize() computes the aggregates from (the others
  // it only lays out), and the entry of its result that holds the records it was given.
  virtual std::vector<std::string> summary_entries() const { return {name()}; }
  virtual std::string records_entry() const { return "record_level_metrics"; }

  // Whether the metric has an HTML report (its subcommand then has --report), and the page
  // written piece by piece to `write` (false without a report): `result` gives the
  // aggregates of a result laid out with per-record results, `records` the records (every
  // one of the rows shown, in order, with its row's inputs; the page reads them twice),
  // `source` says what was scored with what.
  using RecordRows = std::function<void(
      const std::function<void(const host::Value& record, const MetricInputs& chunk, size_t row)>&)>;
  virtual bool has_report() const { return false; }
  virtual bool write_report(const host::Value& result, const RecordRows& records,
                            const std::string& source, const MetricRun& run,
                            const std::function<void(std::string_view)>& write) const;
  // Whether a calibration map (pipeline/calibration.hpp) applies to the metric's per-record
  // scores (its subcommand then has --calibration).
  virtual bool calibrates() const { return false; }
  // The interval every per-record score lies in (missing scores aside); merge and --resume
  // refuse a record outside it as edited or foreign.
  virtual std::pair<double, double> score_range() const { return {0.0, 1.0}; }
  // Whether the metric scores (premise, hypothesis) pairs, so that MetricRun::scoring_fn and
  // batch_scoring_fn apply to it.
  virtual bool scores_pairs() const { return false; }

  // Per-record results (`records`, as a Part holds them) as a flat table, one row per
  // record: "record_id", the score (under the metric's name), "<name>_probability" when the
  // records were calibrated, then the metric's own columns (record_table_columns).
  FlatTable record_table(const host::Value& records) const;
  // One row per sentence of every record, for a metric whose records are made of sentences;
  // nullopt for one whose are not.
  virtual std::optional<FlatTable> sentence_table(const host::Value& records) const;

 protected:
  // Settings that stand for keys of the metric's configuration are folded into it here,
  // before check_settings (host::ValueError naming both when a setting and a key disagree).
  virtual void complete_settings(MetricRun& run) const;
  // The metric's own checks of the settings (make_run has checked their kinds).
  virtual void check_settings(const MetricRun& run) const;
  // The metric's settings as one value of its own, parsed (and checked) once after
  // check_settings, kept in MetricRun::parsed for the runner's other calls.
  virtual std::any parse_settings(const MetricRun& run) const;
  // What the metric adds to each row of record_table, and its cells for one record.
  virtual std::vector<std::string> record_table_columns() const { return {}; }
  virtual std::vector<host::Value> record_table_cells(const host::Value& record) const;
};

// The part of a run over `inputs` (the rows of options.shard), for a host that holds its
// table and checks it itself (pipeline/prepare.hpp checks and scores a run for the front
// ends): run_stream over chunks of options.chunk_records rows of `inputs`. Unless
// options.validate is off, the whole table is checked first, as one call of the metric would,
// so a part fails exactly when the whole would. A failure while scoring propagates (the first
// one, when threads run); a metric's error record comes back in Part::error.
Part run_part(const MetricRunner& runner, const MetricRun& run, const MetricInputs& inputs,
              const RunOptions& options = {});

// ---- Tables read in chunks ----

// Rows of a table a host reads in chunks: their inputs (ids numbered by their place in the
// whole table) and the row of the whole table each one is.
struct InputChunk {
  MetricInputs inputs;
  std::vector<size_t> rows;
  // The table row of each record, for naming one the scorer fails on (empty: `rows`).
  std::vector<size_t> table_rows = {};
};
// The next chunk to score, in row order, or nullopt at the end; called by one thread at a
// time (the threads' one queue).
using ChunkSource = std::function<std::optional<InputChunk>()>;

struct StreamOptions {
  // Threads, each with its own scorer, taking chunks from the source as they finish one.
  int jobs = 1;
  // Each scored chunk's per-record results, with the rows they are of (from the scoring
  // threads; the callee synchronises): where the host keeps them.
  std::function<void(const std::vector<size_t>& rows, const host::List& records)> on_records =
      {};
  // Records scored so far (from the scoring threads; the callee synchronises).
  std::function<void(size_t)> on_progress = {};
  // fail: the run stops at the first record the scorer fails on; skip: it goes on, and
  // on_records leaves such records out.
  RecordErrors record_errors = RecordErrors::fail;
};

// `score` over every record of `chunk`, or, when that call fails (a host::Error other than
// host::Interrupted), over each record alone: the records it scored, their rows (chunk.rows
// entries) in `kept`, and the records it failed on appended to `failed`. What run_stream does
// with each chunk, for a host that scores chunks of its own (a server's request).
ChunkResult score_chunk(const ChunkScorer& score, const InputChunk& chunk,
                        std::vector<size_t>& kept, std::vector<RecordFailure>& failed);

// What a streamed run gives besides its records: the layout of its result, or the metric's
// error record of the earliest failing chunk (Part::error); the records the scorer failed on,
// in row order (with RecordErrors::fail, the earliest only, and the run stopped there).
struct StreamResult {
  PartLayout layout;
  host::Value error;
  std::vector<RecordFailure> failed = {};
};

// The one loop of a run: options.jobs threads, one scorer each, take chunks from `source`
// in row order and hand each chunk's records to on_records. When the scorer fails on a chunk
// (a host::Error other than host::Interrupted), each of its records is scored alone, so that
// the ones it fails on are named (StreamResult::failed) and the others kept. No whole-table checks (the host
// made them: prepare_run, or run_part's validate). `columns` are the inputs the scorers and
// layout are given (a table's inputs without its rows, or the whole table's). A failure while
// scoring propagates (the first one); a metric's error record comes back in
// StreamResult::error.
StreamResult run_stream(const MetricRunner& runner, const MetricRun& run,
                        const MetricInputs& columns, const ChunkSource& source,
                        const StreamOptions& options = {});

// ---- Registry ----

// Adds a runner under its name (host::ValueError when the name is taken).
void register_runner(std::unique_ptr<const MetricRunner> runner);
// host::ValueError "unknown metric 'x'" when none has that name.
const MetricRunner& runner(std::string_view name);
// The registered names, in registration order.
std::vector<std::string> runner_names();

// Registers the runners of the metrics this project ships (pipeline/runners/runners.cpp);
// every front end calls it once before looking a metric up. Calling it again does nothing.
void register_builtin_runners();

// A metric's one registration line (in a function of namespace pipeline):
//   LLM_METRICS_REGISTER_RUNNER(length);
// declares make_length_runner(), which the runner's folder defines, and registers the runner
// it makes.
#define LLM_METRICS_REGISTER_RUNNER(metric)                                \
  extern std::unique_ptr<const MetricRunner> make_##metric##_runner();     \
  register_runner(make_##metric##_runner())

}  // namespace pipeline
