// Veltrane: the faithfulness metric. It measures how far each generated response is supported
// by the context passages the model was given: every response sentence gets a score and is
// attributed to the context pieces (and columns) that support it best; a record's score is
// derived from its sentences', and the batch result holds the mean, minimum and maximum.
//
//   host::Value config = host::Value::parse(R"({
//       "context_columns": ["context"], "question_column": "question", "record_level": true,
//       "rag": {"faithfulness": {"ngrams": 2, "nskip": 1, "use_nlp_model": true}}})");
//   metrics::faithfulness::Veltrane metric(config, "rag", host::Value(ids));
//   host::DataFrame sources = host::read_csv("inputs.csv");   // validation edits it in place
//   host::DataFrame predictions = host::read_csv("responses.csv");
//   host::Value result = metric.compute(sources, predictions);
//   // {"metric_value", "mean", "min", "max", "total_records", "record_level_metrics"}
//
// Two modes, chosen by the setting "use_nlp_model":
// - not set (default): record scoring. A FaithfulnessHFDetector scores the whole record (all
//   context columns joined) in one call; scores are rounded to 4 decimal places and each
//   selected piece is traced back to its column by text comparison.
// - set: row scoring. Every response sentence is scored against every non-missing context
//   cell with Corvisk (one generate_score call per pair); nothing is rounded.
//
// Settings are host::Values stored as given and checked where used: an n-gram size that is not
// an integer fails (host::TypeError) when a record is scored, not at construction.
//
// Choices this class makes where the metric's definition leaves room:
// - A question cell that is the missing value (NaN) is treated as no question, in both modes:
//   nothing is put in front of short answers and nothing is removed from sentences. A question
//   cell that is neither text nor missing is a host::TypeError.
// - Record scoring leaves missing context cells out of the full context and out of the column
//   tracing. A record without any context text gets the detector's result for an empty
//   context (score 0.0, no pieces, so no attributions).
// - Row scoring gives a response sentence whose kept attribution list is empty the best score
//   of all its pieces when there were pieces (attributions_count 0), and 0.0 when it had no
//   piece at all (every context cell of the record missing): an unsupported sentence.
// - A context cell may hold several passages: a list of texts (a JSON array of strings in a
//   JSON Lines file, a Python list or tuple), read in order as cells of the column are. In
//   record scoring they join the full context, each split into sentences on its own (a
//   passage's end ends a sentence, with or without end punctuation, where text cells are
//   joined and split as one text); in row scoring each is scored as a cell. An
//   attribution to such a column names the passage of each piece after its own keys:
//   "passages" (a list, parallel to "feature_values") or, for one piece, "passage" (its
//   index in the list, from 0).
// - A context or response cell that is not text (a number from a JSON Lines file) is a
//   host::TypeError, as is a passage that is not text and a negative attributions_count
//   (host::ValueError).
// - scoring_fn set to a present value that is not a function is a host::TypeError at once.
// - A response sentence without a content word (text::has_content_word: "...", "?", "The.")
//   makes no claim, so nothing can support it: in both modes it gets no score (NaN), no
//   attributions and "no_claim": true after its own keys, and is left out of the record's
//   mean. A response of such sentences only has no score, and its record says
//   "no_claim": true after the record's own keys.
//
// One object serves one compute at a time (it keeps the detector and may set
// context_columns); nothing is shared between objects but the scoring backend.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "faithfulness/corvisk.hpp"
#include "faithfulness/faithfulness_hf_detector.hpp"
#include "host/data_frame.hpp"
#include "host/value.hpp"

namespace metrics::faithfulness {

// What both per-record operations return: the record score and the list of sentence
// attributions (host::Value list of maps).
struct RecordScore {
  double faithfulness = 0.0;
  host::Value attributions = host::Value::list();
  // No response sentence holds a content word ("...", "The."): the response makes no claim,
  // and the record has no score (NaN) rather than the one a scorer gives to nothing.
  bool no_claim = false;
};

// evaluate_faithfulness_per_row's result: parallel lists of scores and piece texts, and the
// feature name it was given.
struct RowEvaluation {
  std::vector<double> scores;
  host::Value feature_name;
  std::vector<std::string> piece_texts;
};

struct EvaluateOptions {
  int n_gram = 1;
  int n_skip = 1;
  bool all_possible = false;
  // At most one question; when there is one, single-fact responses are prefixed with it.
  std::vector<std::string> questions = {};
  host::Value feature_name = host::Value();
};

// The detector compute builds: Corvisk for row scoring, FaithfulnessHFDetector for record
// scoring; none before the first compute.
using Detector = std::variant<std::monostate, Corvisk, FaithfulnessHFDetector>;

// One record's detector work between stating its pairs and reading their scores (veltrane.cpp).
struct RecordPlan;

class LLM_METRICS_EXPORT Veltrane {
 public:
  // Reads "context_columns" and "question_column" (host::get), resolves "record_level"
  // (general setting, then this metric's in `metric_group_type`), then initialize().
  // host::AttributeError when `config` is not a map; host::TypeError when "record_level" is
  // not true, false or a number (text such as "false" would count as set).
  explicit Veltrane(host::Value config = host::Value(), host::Value metric_group_type = host::Value(),
                    host::Value record_ids = host::Value());

  // (Re)reads config[metric_group_type]["faithfulness"]: "ngrams" (2), "nskip" (1),
  // "attributions_count" (3), "use_cpu_model" (false), "use_nlp_model" (false),
  // "scoring_fn" (through set_scoring_fn) and "language" (config["language"], else "en").
  // host::AttributeError when a present, true group or metric entry is not a map. The
  // settings are checked as read (host::checked_integer, host::checked_flag): the integers
  // must be integers that fit an int, the flags true, false or a number, else
  // host::TypeError / host::ValueError naming the key ("configuration key
  // 'rag.faithfulness.ngrams' must be at most 2147483647, got int 4294967297"). Integer
  // attributes assigned later are checked the same way where used.
  // The language (an ISO 639-1 code or English name, see text::parse_language) chooses the
  // sentence splitter of the responses and contexts and the tagger of the single-fact check:
  // host::TypeError when it is not a text, host::ValueError when it is unknown (the message
  // lists the known ones) and, with use_nlp_model, when the language has no tagger (row
  // scoring checks every response for a single fact).
  void initialize();

  const models::ScoringFunction& scoring_fn() const { return scoring_fn_; }
  // A present value (a host::Value function) is stored whatever the flags say, and asked
  // pair by pair with each pair's text; absent picks FaithfulnessCpuModel::score or
  // FaithfulnessModel::score when use_nlp_model is set (by use_cpu_model), else
  // FaithfulnessHFModel::score, which all score with the configured backend, to which the
  // detector hands its pairs in batches as they are (models::configured_pair_scorer).
  // Fixed at assignment.
  void set_scoring_fn(const host::Value& value);
  // Scores with `scorer` (a run's model: models::pair_scorer(backend)); scoring_fn() then
  // reads a pair text back and asks it.
  void set_scorer(models::PairScorer scorer);
  const models::PairScorer& scorer() const { return scorer_; }

  // Replaces "" and " " cells of `sources` by the missing value in place, then checks, on a
  // copy without all-missing rows: predictions not empty, sources not empty, context columns
  // given for the RAG group, context columns a subset of the columns. host::AttributeError
  // with the message of the first check that fails.
  void validate(host::DataFrame& sources, const host::DataFrame& predictions) const;

  // Scores every record and returns {"metric_value", "mean", "min", "max", "total_records"}
  // and, when record_level is set, "record_level_metrics" (one {"record_id", "faithfulness",
  // "faithfulness_attributions"} per record). The question column is taken out of `sources`
  // first; when there is none, validation edits `sources` itself. Records are walked to the
  // longest of inputs, outputs, questions and record_ids (host::TypeError when record_ids is
  // not a list, and when a record lacks its contexts or response).
  host::Value compute(host::DataFrame& sources, const host::DataFrame& predictions);

  // compute in two halves, for hosts that score a table in parts (shards, chunks, resumed
  // runs) and must still produce exactly compute's result. score_records does everything
  // compute does up to the per-record list; summarize turns per-record results gathered from
  // any number of score_records calls, in record order, into compute's result map.
  struct ScoredRecords {
    host::Value records = host::Value::list();  // {"record_id", "faithfulness", ...} maps
    size_t total_records = 0;                   // rows of the input table
  };
  // With validate off, blank cells are still replaced but the table checks are skipped: a
  // host that checked the whole table once (validate_table) scores its parts, some of which
  // may hold only blank rows.
  //
  // The records' pairs are stated before any is scored: every record's text work is done
  // once, and the scorer is asked twice for all the records at once, for their value
  // matrices and then for the direct comparisons due (row scoring). A failure of a record
  // comes after the scoring of the records before it, as when they are scored one by one.
  struct ScoreOptions {
    bool validate = true;
    // Scores each batch in place of the metric's scorer, given the batch (its pairs, and
    // the row of `sources` that stated each): a host that names the record of a bad score.
    std::function<std::vector<double>(const PairBatch&)> score_batch = {};
    // The records' identifiers in place of the attribute record_ids (a host scoring a table
    // in parts leaves the attribute as it is).
    host::Value record_ids = host::Value();
  };
  ScoredRecords score_records(host::DataFrame& sources, const host::DataFrame& predictions,
                              const ScoreOptions& options);
  ScoredRecords score_records(host::DataFrame& sources, const host::DataFrame& predictions) {
    return score_records(sources, predictions, {});
  }
  // The checks compute makes before scoring, on a copy of `sources` (question column taken
  // out first, as compute does): the same error compute would raise, or nothing.
  void validate_table(const host::DataFrame& sources, const host::DataFrame& predictions) const;
  static host::Value summarize(const host::Value& records, size_t total_records,
                               bool record_level);
  // summarize's aggregates ({"metric_value", "mean", "min", "max", "total_records"}) from the
  // faithfulness array alone (compute_faithfulness_array of the records, or the records'
  // values appended one record at a time with append_faithfulness_values), for hosts that
  // keep the records themselves elsewhere.
  static host::Value summarize_array(const host::Value& faithfulness_array, size_t total_records);
  // What compute_faithfulness_array takes from one explanation, appended to `out`.
  static void append_faithfulness_values(const host::Value& exp, host::List& out,
                                         std::string_view attribute = "faithfulness");
  // The settings whose kind the metric relies on, checked by a host before any record is
  // scored so that a wrong one is reported as bad input naming the key ("configuration key
  // 'rag.faithfulness.ngrams' must be at least 1, got int 0"): host::TypeError for a wrong
  // kind, host::ValueError for a value out of range.
  static void check_config(const host::Value& config, const std::string& metric_group);

  // Record scoring with the FaithfulnessHFDetector in `detector` (host::TypeError when it
  // holds another kind). `contexts` and `response` are lists of cells.
  RecordScore compute_faithfulness_for_record(const host::Value& contexts,
                                              const host::Value& response,
                                              const host::Value& question);

  // One generate_score call of `detector` (SummaC style) for one context cell and one response
  // sentence, turned into (score, piece text) entries per response piece; a piece text that
  // occurs twice keeps its first place and its last score. Any failure is logged
  // ("An error occurred while generating faithfulness score <what>") and rethrown as is.
  RowEvaluation evaluate_faithfulness_per_row(const Corvisk& detector, std::string_view context,
                                              std::string_view response,
                                              const EvaluateOptions& options = {}) const;

  // The values under `attribute` of each map of `local_exps` (a list of maps, or absent),
  // lists flattened, anything else appended as one element (absent for a missing key).
  // Logs two debug messages, the second with the time taken.
  static host::Value compute_faithfulness_array(const host::Value& local_exps,
                                                std::string_view attribute = "faithfulness");

  // Row scoring with the Corvisk in `detector` (host::TypeError when it holds another kind).
  RecordScore compute_faithfulness_row(const host::Value& contexts, const host::Value& response,
                                       const host::Value& question);

  // True when `s1` occurs in `s2` once ASCII punctuation and ASCII white space are deleted
  // from both; case-sensitive.
  bool compare(std::string_view s1, std::string_view s2) const;

  // Attributes, readable and writable by the host.
  host::Value config;
  host::Value metric_group_type;
  host::Value record_ids;
  host::Value context_columns;
  host::Value question_column;
  host::Value record_level;
  host::Value n_grams;
  host::Value n_skip;
  host::Value attributions_count;
  host::Value use_cpu_model;
  host::Value use_nlp_model;
  host::Value language;  // the setting as given; absent for the default, English
  Detector detector;

 private:
  // One group per context column, in order of first occurrence, when record_level is set;
  // otherwise `sorted_attributions` itself.
  host::Value compute_grouped_attributions(const host::Value& sorted_attributions) const;

  // The per-record steps of score_records (see RecordPlan); `row` is the record's row.
  RecordPlan plan_record(const host::Value& contexts, const host::Value& response,
                         const host::Value& question, PairBatch& batch, size_t row) const;
  void continue_record(RecordPlan& plan, const std::vector<double>& scores,
                       PairBatch& direct) const;
  RecordScore finish_record(RecordPlan&& plan, const std::vector<double>& scores,
                            const std::vector<double>& direct_scores) const;
  RecordScore finish_row(RecordPlan&& plan, const std::vector<double>& scores,
                         const std::vector<double>& direct_scores) const;

  models::ScoringFunction scoring_fn_;
  models::PairScorer scorer_;
  text::Language language_{};  // `language` resolved by initialize()
};

// Rounds the exact value of `x` to the nearest multiple of 0.0001, ties to even, and returns
// the double nearest to that decimal (0.12345 gives 0.1235, since its double lies above).
LLM_METRICS_EXPORT double round4(double x);

}  // namespace metrics::faithfulness
