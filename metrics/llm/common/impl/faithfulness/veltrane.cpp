/*
 * Scores how well responses are supported by their context columns and names the pieces that
 * support them. score_records plans all records into one batch, scores it, lets row scoring state
 * a second batch from those scores, and then finishes the records in order; summarize reduces them
 * to mean, minimum and maximum. use_nlp_model chooses between row scoring, sentence by sentence
 * with a Corvisk, and record scoring of the whole text with a FaithfulnessHFDetector. The
 * `detector` member must hold the matching kind before a record is planned, and context_columns
 * must line up with the cells of a context row.
 */
#include "faithfulness/veltrane.hpp"

#include "faithfulness/faithfulness_config.hpp"

#include <algorithm>
#include <functional>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <exception>
#include <optional>
#include <span>
#include <unordered_map>

#include "host/errors.hpp"
#include "host/logger.hpp"
#include "host/metric.hpp"
#include "host/settings.hpp"
#include "host/utf8.hpp"
#include "models/pair.hpp"
#include "text/function_words.hpp"
#include "text/language.hpp"
#include "text/pos.hpp"
#include "text/sentences.hpp"
#include "text/unicode_regex.hpp"

namespace metrics::faithfulness {

namespace {

// The score of text that makes no claim, which keeps it apart from 0.0, the score of a claim that
// nothing supports.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Built on the first call and shared by all later ones.
const host::MetricLogger& logger() {
  static const host::MetricLogger log("metrics.llm.common.impl.faithfulness.veltrane");
  return log;
}

// Seconds since the epoch. The callers subtract two readings to log a duration; no score depends
// on it.
double wall_clock() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// config.get(key) as the host language has it: an attribute error when `map` is not a map,
// absent when the key is missing or is not a text (no text key can match it).
host::Value entry_of(const host::Value& map, const host::Value& key) {
  if (!map.is_map())
    throw host::AttributeError("'" + std::string(map.kind_name()) +
                               "' object has no attribute 'get'");
  if (!key.is_text()) return host::Value();
  return host::get(map, key.as_text());
}

// Where a faithfulness setting lives in the configuration, for messages:
// "rag.faithfulness.ngrams".
std::string setting_key(const host::Value& metric_group_type, std::string_view name) {
  // A group that is not text gives no prefix, so the key then starts at the metric's name.
  std::string key = metric_group_type.is_text() ? metric_group_type.as_text() + "." : "";
  return key + std::string(host::LLMCommonMetrics::FAITHFULNESS.value) + "." + std::string(name);
}

// An integer setting that fits the int it is used as ("ngrams": 4294967297 is not 1).
int int_setting(const host::Value& v, const host::Value& metric_group_type,
                std::string_view name) {
  return host::checked_integer<int>(v, setting_key(metric_group_type, name));
}

// Checks each name before the table is asked for the columns, so that a wrong kind is reported as
// a configuration error.
std::vector<std::string> names_of(const host::Value& columns) {
  if (!columns.is_list())
    throw host::TypeError("context_columns must be a list of column names, got " +
                          std::string(columns.kind_name()) + " " + columns.repr());
  std::vector<std::string> names;
  for (const host::Value& c : columns.as_list()) {
    if (!c.is_text())
      throw host::TypeError("context_columns must hold column names, got " + c.repr());
    names.push_back(c.as_text());
  }
  return names;
}

// The reference comes out of `v`, so `v` has to stay alive while the list is in use.
const host::List& list_of(const host::Value& v, std::string_view what) {
  if (!v.is_list())
    throw host::TypeError(std::string(what) + " must be a sequence of cells, got " +
                          std::string(v.kind_name()));
  return v.as_list();
}

// Returns a reference to the cell's own text; passages_of keeps its address, so the cell must
// outlive the passages made from it.
const std::string& text_of(const host::Value& cell, std::string_view what) {
  if (!cell.is_text())
    throw host::TypeError(std::string(what) + " must be text, got " +
                          (cell.is_missing() ? std::string("the missing value")
                                             : std::string(cell.kind_name()) + " " + cell.repr()));
  return cell.as_text();
}

// The passages of a context cell: the cell's text, or the texts of a list of passages (a JSON
// array of strings, a Python list or tuple), in order, each with its index in the list (-1
// for a cell that is text). A missing cell has none.
struct Passage {
  int index;
  // Borrowed from the cell and not owned.
  const std::string* text;
};
std::vector<Passage> passages_of(const host::Value& cell) {
  std::vector<Passage> out;
  if (cell.is_missing()) return out;
  if (!cell.is_list()) {
    out.push_back({-1, &text_of(cell, "a context cell")});
    return out;
  }
  const host::List& items = cell.as_list();
  // The index counts empty passages as well, so it stays the position in the caller's list even
  // where a caller skips them: in ["", "b"], "b" has index 1.
  for (size_t k = 0; k < items.size(); ++k) {
    if (!items[k].is_text())
      throw host::TypeError("passage " + std::to_string(k) + " of a context cell must be text, got " +
                            (items[k].is_missing() ? std::string("the missing value")
                                                   : std::string(items[k].kind_name()) + " " +
                                                         items[k].repr()));
    out.push_back({static_cast<int>(k), &items[k].as_text()});
  }
  return out;
}

// The question of a record as text, or none for an absent or missing cell.
std::optional<std::string> question_of(const host::Value& question) {
  if (question.is_absent() || question.is_missing()) return std::nullopt;
  return text_of(question, "the question");
}

// ASCII punctuation and ASCII white space. Letters, digits and bytes from 0x80 up are kept, so the
// characters of a multi-byte UTF-8 text stay whole. The argument is unsigned because a plain char
// may be negative for those bytes.
bool in_removal_set(unsigned char c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E) || c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
         c == 0x0B || c == 0x0C;
}

// Makes texts comparable when spacing or punctuation differs: "Paris, France." and "Paris France"
// both become "ParisFrance". Case is kept.
std::string without_removal_set(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (!in_removal_set(static_cast<unsigned char>(c))) out += c;
  return out;
}

std::string remove_all(std::string_view s, std::string_view what) {
  // An empty `what` would be found at `pos` again and again without moving it, and the loop below
  // would not end.
  if (what.empty()) return std::string(s);
  std::string out;
  size_t pos = 0;
  // Takes the hits from left to right without overlap: removing "ab" from "xabyab" leaves "xy".
  for (size_t hit; (hit = s.find(what, pos)) != std::string_view::npos; pos = hit + what.size())
    out.append(s.substr(pos, hit - pos));
  out.append(s.substr(pos));
  return out;
}

// Replacing white space before without_removal_set matters for non-ASCII spaces: in_removal_set
// does not know them, but it does drop the plain space put in their place.
const text::Regex& white_space_runs() {
  static const text::Regex re("\\n|\\s+");
  return re;
}

// The minimum or maximum that propagates NaN, as the array facility's do; `which` names it in
// the error for an empty array.
template <class Better>
double extreme(const host::List& values, std::string_view what, const char* which,
               Better better) {
  if (values.empty())
    throw host::ValueError(std::string("zero-size array: no ") + which + " of " + std::string(what));
  double best = values[0].as_double();
  // Starts at the first value again, so that a NaN there is returned as well. {0.2, NaN, 0.9}
  // gives NaN for both the minimum and the maximum.
  for (const host::Value& v : values) {
    const double x = v.as_double();
    if (std::isnan(x)) return x;
    if (better(x, best)) best = x;
  }
  return best;
}

double max_value(const host::List& values, std::string_view what) {
  return extreme(values, what, "maximum", std::greater<double>());
}

double min_value(const host::List& values, std::string_view what) {
  return extreme(values, what, "minimum", std::less<double>());
}

double mean_value(const host::List& values) {
  std::vector<double> xs;
  xs.reserve(values.size());
  for (const host::Value& v : values) xs.push_back(v.as_double());
  return mean(xs);
}

// Appends the code points of a UTF-8 text one by one, as iterating a text does.
void append_characters(const std::string& s, host::List& out) {
  // A sequence cut off at the end of the text is clamped to the bytes that are left, so `i` ends
  // exactly at the size. "é" in two bytes becomes one entry.
  for (size_t i = 0; i < s.size();) {
    const size_t n =
        std::min(host::utf8_sequence_length(static_cast<unsigned char>(s[i])), s.size() - i);
    out.emplace_back(s.substr(i, n));
    i += n;
  }
}

// Runs `f`; a failure is logged as row scoring's detector calls log theirs, and rethrown.
template <class F>
auto logged(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    logger().log_error(std::string("An error occurred while generating faithfulness score ") +
                       e.what());
    // A bare throw keeps the original exception type, which callers may tell apart.
    throw;
  }
}

// The detector call of evaluate_faithfulness_per_row.
GenerateOptions row_options(const EvaluateOptions& options) {
  // The question is offered to the detector only if there is one; plan_record leaves `questions`
  // empty for a missing or empty question.
  return {.summac_style = true,
          .n_gram = options.n_gram,
          .n_skip = options.n_skip,
          .all_possible = options.all_possible,
          .add_question_if_not_sentence = !options.questions.empty(),
          .questions = options.questions};
}

// The (score, piece text) entries of a row's detector result, per response piece; a piece
// text that occurs twice keeps its first place and its last score.
RowEvaluation row_evaluation(const GenerateResult& generated, const host::Value& feature_name) {
  // The result is a variant, and only the form with matrices can be traced back to pieces. The
  // first matrix is enough because row scoring hands over one context and one response per call.
  const auto* scored = std::get_if<ScoredPairs>(&generated);
  if (scored == nullptr || scored->value_matrices.empty() || scored->context_response.empty())
    throw host::ValueError("the detector's result is not (value matrices, pairs, score)");
  const ValueMatrix& v = scored->value_matrices[0];
  const std::vector<std::string>& context_pieces = scored->context_response[0].context_pieces;
  const std::vector<std::string>& response_pieces = scored->context_response[0].response_sentences;

  RowEvaluation out{{}, feature_name, {}};
  // The output runs through the pieces of the first response sentence, then those of the second,
  // and so on; piece_texts[k] and scores[k] belong together.
  for (size_t j = 0; j < response_pieces.size(); ++j) {
    std::vector<std::pair<std::string, double>> entries;
    std::unordered_map<std::string, size_t> index;
    for (size_t i = 0; i < v.rows(); ++i) {
      // The stored index is the place the entry is about to take. Pieces A, B, A with scores 0.3,
      // 0.5, 0.7 give (A, 0.7), (B, 0.5). The at() throws if the matrix has more rows than there
      // are pieces, which keeps the plain index below in range.
      const auto [it, inserted] = index.try_emplace(context_pieces.at(i), entries.size());
      if (inserted)
        entries.emplace_back(context_pieces[i], v.at(i, j));
      else
        entries[it->second].second = v.at(i, j);
    }
    for (auto& [piece, score] : entries) {
      out.piece_texts.push_back(std::move(piece));
      out.scores.push_back(score);
    }
  }
  return out;
}

// The scorer of the detector compute built.
const models::PairScorer& scorer_of(const Detector& detector) {
  // Both detector kinds end at a PairScorer, so callers can score a batch without knowing which
  // one is set.
  if (const auto* c = std::get_if<Corvisk>(&detector)) return c->scorer();
  if (const auto* hf = std::get_if<FaithfulnessHFDetector>(&detector)) return hf->detector().scorer();
  throw host::TypeError("no detector to score with (compute builds one)");
}

}  // namespace

// What a record's detector work has stated and needs to finish: record scoring's pieces
// and sentences of the whole record, or row scoring's one generate_score step per response
// sentence and context cell.
struct RecordPlan {
  // Set by plan_record and followed by continue_record and finish_record, so that a record is
  // finished in the same mode it was planned in.
  bool row_scoring = false;
  // Kept by record scoring to look up the chosen pieces in the cells when the record is finished.
  // Row scoring leaves it unset, since its tasks already carry their column name.
  host::Value contexts;
  std::optional<std::string> question;
  std::vector<PiecePlan> pieces;  // record scoring
  struct RowTask {
    // Carries the detector's state from begin_generate through continue_generate to
    // finish_generate, which consumes it.
    GenerateStep step;
    host::Value feature_name;
    int passage = -1;  // of a list cell, else -1
  };
  struct Sentence {
    std::string text;
    bool claim = true;  // holds a content word; no task is planned for one that does not
    std::vector<RowTask> tasks;
  };
  std::vector<Sentence> sentences;  // row scoring
  // Row scoring's attributions_count, already checked not to be negative. Record scoring leaves it
  // at 0 and reads the setting when it finishes.
  int count = 0;
  double start = 0.0;
};

double round4(double x) {
  // NaN marks text without a claim and has to come through unchanged.
  if (!std::isfinite(x)) return x;
  // to_chars with a precision gives the exact decimal value of the double correctly rounded,
  // ties to even, which is the rounding the scores are defined with.
  char buf[400];
  // The buffer holds any finite double in this form: at most 309 digits before the point, a sign,
  // the point and 4 decimals. Exact ties show the rule: 0.03125 becomes 0.0312 and 0.09375 becomes
  // 0.0938.
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 4);
  double out = x;
  std::from_chars(buf, res.ptr, out);
  return out;
}

Veltrane::Veltrane(host::Value config_in, host::Value metric_group_type_in,
                   host::Value record_ids_in)
    : config(std::move(config_in)),
      metric_group_type(std::move(metric_group_type_in)),
      record_ids(std::move(record_ids_in)) {
  context_columns = host::get(config, "context_columns");
  question_column = host::get(config, "question_column");
  record_level = host::get_metric_parameter(
      "record_level", host::Value::map({{"configuration", config}}), host::Value(false));
  // Checked before it serves as the default of the next lookup, so that a bad general value is
  // reported under its own key and not under the metric's.
  host::checked_flag(record_level, "record_level");
  record_level = host::get_metric_parameter(
      "record_level", host::Value::map({{"configuration", config}}),
      host::Value::list({metric_group_type}), host::LLMCommonMetrics::FAITHFULNESS.value,
      record_level);
  host::checked_flag(record_level, setting_key(metric_group_type, "record_level"));
  initialize();
}

// Reads the metric's entry, config[group][faithfulness], into the members. The order counts:
// set_scoring_fn branches on the two model flags, and the tagger check needs both use_nlp_model
// and the resolved language.
void Veltrane::initialize() {
  host::Value parameters = entry_of(config, metric_group_type);
  // An empty or null group counts as no settings, so the defaults below apply. A truthy value that
  // is not a map still fails in entry_of.
  if (!parameters.truth()) parameters = host::Value::map();
  host::Value faithfulness_inputs =
      entry_of(parameters, host::Value(host::LLMCommonMetrics::FAITHFULNESS.value));
  if (!faithfulness_inputs.truth()) faithfulness_inputs = host::Value::map();

  n_grams = host::get(faithfulness_inputs, "ngrams", 2);
  n_skip = host::get(faithfulness_inputs, "nskip", 1);
  attributions_count = host::get(faithfulness_inputs, "attributions_count", 3);
  use_cpu_model = host::get(faithfulness_inputs, "use_cpu_model", false);
  use_nlp_model = host::get(faithfulness_inputs, "use_nlp_model", false);
  // Checked as read, so that a bad setting fails construction rather than the first record.
  int_setting(n_grams, metric_group_type, "ngrams");
  int_setting(n_skip, metric_group_type, "nskip");
  int_setting(attributions_count, metric_group_type, "attributions_count");
  host::checked_flag(use_cpu_model, setting_key(metric_group_type, "use_cpu_model"));
  host::checked_flag(use_nlp_model, setting_key(metric_group_type, "use_nlp_model"));
  // Comes after the flag checks because, without a "scoring_fn", the flags pick the model.
  set_scoring_fn(host::get(faithfulness_inputs, "scoring_fn"));

  // The top-level language is just the default for the lookup in the metric's entry, so the entry
  // wins when both are given.
  language = host::get(faithfulness_inputs, "language", host::get(config, "language"));
  language_ = text::Language::english;
  if (!language.is_absent()) {
    if (!language.is_text())
      throw host::TypeError("configuration key 'language' must be a language code or name "
                            "such as \"de\" or \"german\", got " +
                            std::string(language.kind_name()) + " " + language.repr());
    language_ = text::parse_language(language.as_text());
  }
  // Record scoring is not stopped here for a language without a tagger; row scoring is, at
  // construction and before any text is scored.
  if (use_nlp_model.truth() && !text::language_info(language_).has_tagger()) {
    const text::LanguageInfo& info = text::language_info(language_);
    throw host::ValueError("row scoring (use_nlp_model) checks every response for a single fact "
                           "with a part-of-speech tagger, and there is none for " +
                           std::string(info.name) + " (" + std::string(info.code) +
                           "); languages with a tagger: " + text::tagged_languages());
  }
}

// Keeps scoring_fn_ and scorer_ in step. The detectors of score_records are built from scorer_, so
// a change that sets scoring_fn_ alone would not reach the batches.
void Veltrane::set_scoring_fn(const host::Value& value) {
  if (!value.is_absent()) {
    if (!value.is_function())
      throw host::TypeError("scoring_fn must be a scoring function, got " +
                            std::string(value.kind_name()) + " " + value.repr());
    scoring_fn_ = value.as_function();
    scorer_ = models::pair_scorer(scoring_fn_);
    return;
  }
  // use_cpu_model matters only together with use_nlp_model; record scoring takes the one model
  // below whatever that flag says.
  if (use_nlp_model.truth()) {
    scoring_fn_ = use_cpu_model.truth() ? &models::FaithfulnessCpuModel::score
                                        : &models::FaithfulnessModel::score;
  } else {
    scoring_fn_ = &models::FaithfulnessHFModel::score;
  }
  scorer_ = models::configured_pair_scorer();
}

void Veltrane::set_scorer(models::PairScorer scorer) {
  scorer_ = std::move(scorer);
  // The function owns a copy of the scorer and not a reference to the member, so a later change of
  // scorer_ does not alter it. A text is parsed back into one pair and scored as a batch of one.
  scoring_fn_ = [scorer = scorer_](std::string_view pair_text) {
    const models::Pair pair = models::parse_pair_text(pair_text);
    return scorer(std::span<const models::Pair>(&pair, 1)).at(0);
  };
}

// Parsing is the check; its result is dropped and its exceptions are what counts. As parse builds
// a Veltrane, calling this from the constructor would recurse without end.
void Veltrane::check_config(const host::Value& config, const std::string& group) {
  (void)FaithfulnessConfig::parse(config, group);
}

// Turns blank texts in `sources` into the missing value, a change the caller sees and that
// planning builds on, since it passes over missing cells. The rows without any value are dropped
// in `cleaned` alone, which serves the checks; `sources` keeps them, so its rows still line up
// with the predictions.
void Veltrane::validate(host::DataFrame& sources, const host::DataFrame& predictions) const {
  for (std::string_view blank : kBlankTexts) sources.replace(host::Value(std::string(blank)), host::Value::missing());
  const host::DataFrame cleaned = sources.drop_all_missing_rows();

  if (predictions.num_rows() == 0 || predictions.empty())
    throw host::AttributeError(
        "Output data frame is empty. Please provide valid output data frame containing model "
        "responses");
  if (cleaned.num_rows() == 0 || cleaned.empty())
    throw host::AttributeError(
        "Input data frame is empty. Please provide a valid input data frame containing context "
        "details.");
  // Only the RAG group has to name its context columns; for other groups score_records falls back
  // to the first column.
  if (metric_group_type == host::Value(host::LLMTextMetricGroup::RAG.value) &&
      !context_columns.truth())
    throw host::AttributeError("Please provide the names of context/input columns to use");
  if (context_columns.truth()) {
    const host::List& names = list_of(context_columns, "context_columns");
    // A name that is not text counts as a column that does not exist, so it ends in the same
    // ColumnError.
    const bool subset = std::all_of(names.begin(), names.end(), [&](const host::Value& n) {
      return n.is_text() && cleaned.has_column(n.as_text());
    });
    if (!subset)
      throw host::ColumnError("Context column(s) given in the configuration " +
                              context_columns.repr() +
                              " should be a subset of columns in the input data frame " +
                              host::Value(cleaned.columns()).repr() + ".");
  }
}

void Veltrane::validate_table(const host::DataFrame& sources,
                              const host::DataFrame& predictions) const {
  // `validate` writes into the table it gets, so it is given a local one, without the question
  // column just as score_records passes it.
  host::DataFrame working = sources;
  if (question_column.is_text() && sources.has_column(question_column.as_text()))
    working = sources.drop_column(question_column.as_text());
  validate(working, predictions);
}

// Scores all records with at most two scorer batches. It sets `detector`, and context_columns when
// none is configured, so the object is changed by a call and the later steps read those members.
Veltrane::ScoredRecords Veltrane::score_records(host::DataFrame& sources,
                                                const host::DataFrame& predictions,
                                                const ScoreOptions& options) {
  host::List questions;
  host::Value record_level_metrics = host::Value::list();

  // Declared outside the branch because `working` may point at it until the end of the function.
  host::DataFrame without_question;
  // Without a question column the caller's own table is used, and the blank replacement below is
  // made in it.
  host::DataFrame* working = &sources;
  if (question_column.is_text() && sources.has_column(question_column.as_text())) {
    questions = sources.column(question_column.as_text());
    without_question = sources.drop_column(question_column.as_text());
    working = &without_question;
  }

  if (options.validate) {
    validate(*working, predictions);
  } else {
    // Needed even when the checks are skipped: a cell of "" or " " would otherwise reach planning
    // as text.
    for (std::string_view blank : kBlankTexts)
      working->replace(host::Value(std::string(blank)), host::Value::missing());
  }

  // The detector is built anew for each call, so that it follows the current scorer_, language_
  // and use_nlp_model; plan_record throws if its kind does not fit the mode.
  const Corvisk::Options detector_options{.language = language_};
  if (use_nlp_model.truth())
    detector = Corvisk(scorer_, detector_options);
  else
    detector = FaithfulnessHFDetector(scorer_, detector_options);

  // Stored in the member because planning and finishing pair its names with the cells by position.
  // It stays set, so a later call on the same object uses this column too.
  if (!context_columns.truth())
    context_columns = host::Value::list({host::Value(working->columns().front())});
  const host::DataFrame context_table = working->select(names_of(context_columns));

  // Identifiers given with the call go before those given at construction.
  const host::Value& id_list = options.record_ids.is_absent() ? record_ids : options.record_ids;
  if (!id_list.is_list())
    throw host::TypeError("record_ids must be a list of record identifiers, got " +
                          std::string(id_list.kind_name()));
  const host::List& ids = id_list.as_list();
  // The longest input sets the number of records, so a length mismatch shows up as an error and is
  // not cut off silently. With 3 context rows and 2 predictions, record 2 gets an absent response,
  // which list_of rejects.
  const size_t records = std::max({context_table.num_rows(), predictions.num_rows(),
                                   questions.size(), ids.size()});
  // Every record's pairs first (a record that cannot be planned ends the planning: the
  // records before it are still scored, so that a failure of theirs comes first), then the
  // two batches, then the records' results.
  std::vector<RecordPlan> plans;
  plans.reserve(records);
  // `first` takes the pairs known from the texts alone; `second` takes those that row scoring can
  // state only after the scores of `first` are in.
  PairBatch first, second;
  std::exception_ptr failed;
  for (size_t r = 0; r < records; ++r) {
    const host::Value contexts =
        r < context_table.num_rows() ? host::Value(context_table.row(r)) : host::Value();
    const host::Value response =
        r < predictions.num_rows() ? host::Value(predictions.row(r)) : host::Value();
    const host::Value question = r < questions.size() ? questions[r] : host::Value();
    try {
      plans.push_back(plan_record(contexts, response, question, first, r));
    } catch (...) {
      failed = std::current_exception();
      break;
    }
  }
  const bool row_scoring = use_nlp_model.truth();
  // An empty batch does not reach the scorer. That is the usual case for `second` in record
  // scoring, where continue_record adds nothing.
  auto score = [&](const PairBatch& batch) -> std::vector<double> {
    if (batch.empty()) return {};
    auto scored = [&] {
      if (!options.score_batch) return batch.score(scorer_);
      std::vector<double> got = options.score_batch(batch);
      // The plans find their scores by position in the batch, so a list of another length would
      // give pairs the scores of others or run past its end.
      if (got.size() != batch.size())
        throw host::ValueError("the scorer gave " + std::to_string(got.size()) + " scores for " +
                               std::to_string(batch.size()) + " pairs; one per pair expected");
      return got;
    };
    // Only row scoring logs a failure before it goes on to the caller.
    if (!row_scoring) return scored();
    return logged(scored);
  };
  const std::vector<double> scores = score(first);
  // All records have to be continued before `second` is scored, because each may add pairs to it.
  for (RecordPlan& plan : plans) continue_record(plan, scores, second);
  const std::vector<double> direct_scores = score(second);
  // Plans are in record order without gaps, since planning stops at the first failure; `r`
  // therefore still matches the identifiers. finish_record consumes the plan.
  for (size_t r = 0; r < plans.size(); ++r) {
    const host::Value record_id = r < ids.size() ? ids[r] : host::Value();
    const RecordScore score = finish_record(std::move(plans[r]), scores, direct_scores);
    host::Value record = host::Value::map({{"record_id", record_id},
                                           {"faithfulness", score.faithfulness},
                                           {"faithfulness_attributions", score.attributions}});
    // The key is present only when it is true, so a reader has to treat its absence as false.
    if (score.no_claim) record["no_claim"] = true;
    record_level_metrics.push_back(std::move(record));
  }
  // Comes last so that a failure in scoring or finishing an earlier record is thrown in its place.
  // The results gathered so far are dropped with it.
  if (failed) std::rethrow_exception(failed);

  // The total counts context rows, whatever the number of identifiers.
  return {record_level_metrics, context_table.num_rows()};
}

host::Value Veltrane::compute(host::DataFrame& sources, const host::DataFrame& predictions) {
  const ScoredRecords scored = score_records(sources, predictions);
  return summarize(scored.records, scored.total_records, record_level.truth());
}

host::Value Veltrane::summarize(const host::Value& record_level_metrics, size_t total_records,
                                bool record_level) {
  host::Value result =
      summarize_array(compute_faithfulness_array(record_level_metrics), total_records);
  // The flag adds the record list to the result and changes nothing in the figures.
  if (record_level) result["record_level_metrics"] = record_level_metrics;
  return result;
}

// "metric_value" and "mean" hold the same figure. A NaN among the values, as record scoring gives
// for a response without a claim, makes the minimum and the maximum NaN. An empty array gives no
// summary, because min_value throws a ValueError.
host::Value Veltrane::summarize_array(const host::Value& faithfulness_array,
                                      size_t total_records) {
  const host::List& values = faithfulness_array.as_list();
  host::Value result = host::Value::map();
  result["metric_value"] = mean_value(values);
  result["mean"] = mean_value(values);
  result["min"] = min_value(values, "the faithfulness array");
  result["max"] = max_value(values, "the faithfulness array");
  result["total_records"] = static_cast<int64_t>(total_records);
  return result;
}

// Breaks one record into scorer pairs, appended to `batch`, and returns what is needed to finish
// it. Nothing is scored here. Of the response row, the first cell is the response in both modes.
RecordPlan Veltrane::plan_record(const host::Value& contexts, const host::Value& response,
                                 const host::Value& question, PairBatch& batch, size_t row) const {
  if (use_nlp_model.truth()) {
    const double start = wall_clock();
    const host::List& response_cells = list_of(response, "the record's response");
    if (response_cells.empty()) throw host::IndexError("the record's response row has no cell");
    // The response is read and split before the detector and the contexts are looked at, so a bad
    // response is the first error reported.
    const std::vector<std::string> sentences =
        text::sent_tokenize(text_of(response_cells[0], "the response"), language_);

    const auto* corvisk = std::get_if<Corvisk>(&detector);
    if (corvisk == nullptr)
      throw host::TypeError("row scoring needs a Corvisk in `detector` (compute builds one)");
    const host::List& cells = list_of(contexts, "the record's contexts");
    const host::List& columns = list_of(context_columns, "context_columns");
    const std::optional<std::string> q = question_of(question);
    EvaluateOptions options{.n_gram = int_setting(n_grams, metric_group_type, "ngrams"),
                            .n_skip = int_setting(n_skip, metric_group_type, "nskip")};
    // An empty question counts as none; otherwise the detector would be asked to add an empty
    // text.
    if (q && !q->empty()) options.questions = {*q};
    const int count = int_setting(attributions_count, metric_group_type, "attributions_count");
    // finish_row casts the count to size_t, where a negative one would become huge and keep all
    // pieces.
    if (count < 0)
      throw host::ValueError("attributions_count must not be negative, got " +
                             std::to_string(count));

    RecordPlan plan;
    plan.row_scoring = true;
    plan.count = count;
    plan.start = start;
    for (const std::string& sentence : sentences) {
      // Sentences without a claim get an entry too, so that the attributions list the whole
      // response in order. The reference holds until the next emplace_back, which is in the next
      // round.
      RecordPlan::Sentence& planned = plan.sentences.emplace_back();
      planned.text = sentence;
      // A sentence without a content word makes no claim: nothing is scored for it.
      planned.claim = text::has_content_word(sentence, language_);
      if (!planned.claim) continue;
      // Cells and names are paired by position, and extra ones on either side are ignored.
      for (size_t c = 0; c < std::min(cells.size(), columns.size()); ++c) {
        const host::Value& cell = cells[c];
        // Missing cells and empty texts or lists give no task. A claim that ends up without tasks
        // scores 0.0 in finish_row.
        if (!cell.truth() || cell.is_missing()) continue;
        // Each passage of a list cell is scored as a cell of its own, and its pieces say which.
        for (const Passage& passage : passages_of(cell)) {
          if (passage.index >= 0 && passage.text->empty()) continue;
          std::vector<std::string> context{*passage.text};
          // The detector gets copies of the passage and the sentence, so whatever it does to its
          // arguments, planned.text stays as split. The column name and the passage index travel
          // with the step, since its result holds only texts and scores.
          planned.tasks.push_back({logged([&] {
                                     std::vector<std::string> responses{sentence};
                                     return corvisk->begin_generate(context, responses,
                                                                    row_options(options), batch, row);
                                   }),
                                   columns[c], passage.index});
        }
      }
    }
    return plan;
  }

  const host::List& cells = list_of(contexts, "the record's contexts");
  const host::List& response_cells = list_of(response, "the record's response");
  if (response_cells.empty()) throw host::IndexError("the record's response row has no cell");
  const std::optional<std::string> q = question_of(question);

  // The passages of a list cell join the full context as cells do, in order, but each is
  // split into sentences on its own: a passage's end is a sentence's end, with or without
  // end punctuation (retrieved chunks, evidence lines, headings). Neighbouring text cells
  // are one text, joined with a space and split together, as the full context is defined.
  std::vector<std::string> segments;
  bool open_text = false;  // the last segment is text cells' text, which a next one continues
  bool listed = false;
  for (const host::Value& cell : cells) {
    // Set by an empty list as well, so the record then goes through begin_passages even if there
    // are no segments.
    listed = listed || cell.is_list();
    for (const Passage& passage : passages_of(cell)) {
      if (passage.index >= 0 && passage.text->empty()) continue;
      // Cells "A", "B" become the one segment "A B". Cells "A", ["B", "C"], "D" become four
      // segments, because a list on either side ends the open text.
      if (open_text && passage.index < 0) {
        segments.back() += ' ';
        segments.back() += *passage.text;
        continue;
      }
      segments.push_back(*passage.text);
      open_text = passage.index < 0;
    }
  }

  const auto* hf = std::get_if<FaithfulnessHFDetector>(&detector);
  if (hf == nullptr)
    throw host::TypeError(
        "record scoring needs a FaithfulnessHFDetector in `detector` (compute builds one)");
  // Only the first response cell pairs with the one full context.
  HFGenerateOptions options{.summac_style = true,
                            .n_gram = int_setting(n_grams, metric_group_type, "ngrams"),
                            .n_skip = int_setting(n_skip, metric_group_type, "nskip")};
  if (q && !q->empty()) options.questions = std::vector<std::string>{*q};
  RecordPlan plan;
  // finish_record gets no table, so the plan takes the cells and the question along.
  plan.contexts = contexts;
  plan.question = q;
  const std::string& response_text = text_of(response_cells[0], "the response");
  // Without a list cell, all texts have been joined into one segment, so front() is the full
  // context. With no text at all the detector gets an empty context.
  if (listed)
    plan.pieces = {hf->begin_passages(segments, response_text, options, batch, row)};
  else
    plan.pieces = hf->begin({segments.empty() ? std::string() : segments.front()}, {response_text},
                            options, batch, row);
  return plan;
}

// The step between the two batches of row scoring: each task reads its scores from the first batch
// and may state further pairs in `direct`. Call it once per plan, before `direct` is scored.
// Record scoring has no second round.
void Veltrane::continue_record(RecordPlan& plan, const std::vector<double>& scores,
                               PairBatch& direct) const {
  if (!plan.row_scoring) return;
  const auto& corvisk = std::get<Corvisk>(detector);
  for (RecordPlan::Sentence& sentence : plan.sentences)
    for (RecordPlan::RowTask& task : sentence.tasks)
      logged([&] {
        corvisk.continue_generate(task.step, scores, direct);
        return 0;
      });
}

// Record scoring for a single record with a batch of its own. `detector` must already hold a
// FaithfulnessHFDetector and use_nlp_model must be off.
RecordScore Veltrane::compute_faithfulness_for_record(const host::Value& contexts,
                                                      const host::Value& response,
                                                      const host::Value& question) {
  PairBatch batch;
  RecordPlan plan = plan_record(contexts, response, question, batch, 0);
  if (plan.row_scoring)
    throw host::TypeError(
        "record scoring needs a FaithfulnessHFDetector in `detector` (compute builds one)");
  const std::vector<double> scores = batch.score(scorer_of(detector));
  // The direct scores are empty because record scoring states no second batch.
  return finish_record(std::move(plan), scores, {});
}

// Turns the scores into the record's result. In record scoring the detector's matrix has a row per
// context piece and a column per response sentence; the columns give the sentence scores, and
// their best rows become the attributions.
RecordScore Veltrane::finish_record(RecordPlan&& plan, const std::vector<double>& first_scores,
                                    const std::vector<double>& direct_scores) const {
  if (plan.row_scoring) return finish_row(std::move(plan), first_scores, direct_scores);
  const host::List& cells = plan.contexts.as_list();
  const std::optional<std::string>& q = plan.question;
  const auto& hf = std::get<FaithfulnessHFDetector>(detector);
  const SummacResult result = hf.finish(std::move(plan.pieces), first_scores);
  if (result.value_matrices.empty() || result.context_response.empty() || result.scores.empty())
    throw host::ValueError("the detector returned no result for the record");

  // Planning paired one full context with one response, so the first entry is the record.
  const ValueMatrix& matrix = result.value_matrices[0];
  const std::vector<std::string>& pieces = result.context_response[0].context_pieces;
  const std::vector<std::string>& sentences = result.context_response[0].response_sentences;
  RecordScore out{round4(result.scores[0]), host::Value::list()};

  // The sentence as the attributions show it: without the question put in front of it.
  auto shown = [&](size_t i) {
    // With the question "Who?" the sentence "Who? Ann." is shown as "Ann.", and a sentence that is
    // just the question becomes empty.
    std::string sentence = sentences[i];
    if (q && sentence.find(*q) != std::string::npos)
      sentence = text::strip(remove_all(sentence, *q));
    return sentence;
  };
  // A sentence that was only the question is scored as before; one without a content word
  // is left out of the mean of the column maxima the detector took over all of them.
  std::vector<bool> claim(sentences.size(), true);
  size_t claims = 0;
  for (size_t i = 0; i < sentences.size(); ++i) {
    const std::string sentence = shown(i);
    // An empty text has no content word, so the first test is what keeps a question-only sentence
    // in the mean. The attributions below still leave it out.
    claim[i] = sentence.empty() || text::has_content_word(sentence, language_);
    claims += claim[i] ? 1 : 0;
  }
  // With a claim in each sentence, the detector's mean stands as it is. A response without
  // sentences does not come in here either, so no_claim stays unset for it.
  if (claims < sentences.size()) {
    out.no_claim = claims == 0;
    if (claims == 0) {
      out.faithfulness = kNaN;
    } else if (matrix.rows() == 0) {
      // Without rows there are no maxima to average; the claims that are there have no support, as
      // in the detector's own rule.
      out.faithfulness = 0.0;
    } else {
      const std::vector<double> maxima = matrix.column_maxima();
      std::vector<double> kept;
      for (size_t i = 0; i < maxima.size(); ++i)
        if (claim[i]) kept.push_back(maxima[i]);
      // With maxima 0.9, 0.2, 0.7 and no claim in the second sentence, the score is 0.8 and not
      // the detector's 0.6.
      out.faithfulness = round4(mean(kept));
    }
  }

  const int count = int_setting(attributions_count, metric_group_type, "attributions_count");
  // Checked before the cast to size_t below, which would turn a negative count into a huge one.
  if (count < 0)
    throw host::ValueError("attributions_count must not be negative, got " +
                           std::to_string(count));
  const host::List& columns = list_of(context_columns, "context_columns");
  // The context texts with every white-space run (Unicode sense) made one space; missing
  // cells hold no text and match no piece.
  std::vector<std::optional<std::string>> spaced(std::min(columns.size(), cells.size()));
  // Only text cells are filled here; list cells stay empty and are marked in `listed`, so a column
  // with neither is one to skip.
  for (size_t c = 0; c < spaced.size(); ++c)
    if (cells[c].is_text()) spaced[c] = white_space_runs().replace_all(cells[c].as_text(), " ");
  // compare(piece, spaced[c]) with each text's removal done once per record, not once per
  // sentence and piece. A column of passages is matched as its passages joined, as they are
  // in the full context, so that a piece running from one passage into the next is found too;
  // it is named by the passage it begins in (`starts`: where each begins in the joined text).
  std::vector<std::string> spaced_kept(spaced.size());
  std::vector<std::vector<std::pair<size_t, int>>> starts(spaced.size());
  std::vector<bool> listed(spaced.size(), false);
  for (size_t c = 0; c < spaced.size(); ++c) {
    if (spaced[c]) spaced_kept[c] = without_removal_set(*spaced[c]);
    listed[c] = cells[c].is_list();
    if (!listed[c]) continue;
    for (const Passage& passage : passages_of(cells[c])) {
      // The start is noted before the passage is appended. Passages "ab c" and "de" give "abcde"
      // with starts (0, 0) and (3, 1); the piece "c de" is searched as "cde", is found at 2 and so
      // belongs to passage 0.
      starts[c].emplace_back(spaced_kept[c].size(), passage.index);
      spaced_kept[c] += without_removal_set(white_space_runs().replace_all(*passage.text, " "));
    }
  }
  std::vector<std::optional<std::string>> piece_kept(pieces.size());
  // Fills the cache on demand: a piece can be chosen for several sentences, and pieces that are
  // not chosen need no work.
  auto kept_of_piece = [&](size_t k) -> const std::string& {
    if (!piece_kept[k])
      piece_kept[k] = without_removal_set(white_space_runs().replace_all(pieces[k], " "));
    return *piece_kept[k];
  };

  for (size_t i = 0; i < sentences.size(); ++i) {
    const std::string sentence = shown(i);
    if (sentence.empty()) continue;
    if (!claim[i]) {
      out.attributions.push_back(host::Value::map({{"output_text", sentence},
                                                   {"veltrane", kNaN},
                                                   {"attributions", host::Value::list()},
                                                   {"no_claim", true}}));
      continue;
    }

    const std::vector<double> scores = matrix.column(i);
    // A context without pieces gives an empty column; nothing supports the sentence.
    double best = scores.empty() ? 0.0 : scores[0];
    for (double s : scores) {
      // std::max would keep or lose a NaN depending on its position, so it is passed on
      // explicitly.
      if (std::isnan(s)) {
        best = s;
        break;
      }
      best = std::max(best, s);
    }

    std::vector<size_t> order(pieces.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    // Ascending, NaN lowest so that the order stays strict, then reversed: among equal
    // scores the later piece comes first.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      // Scores 0.5, 0.9, 0.9, NaN sort to the indices 3, 0, 1, 2 and reverse to 2, 1, 0, 3; a
      // count of 2 then keeps pieces 2 and 1.
      if (std::isnan(scores[a])) return !std::isnan(scores[b]);
      return !std::isnan(scores[b]) && scores[a] < scores[b];
    });
    std::reverse(order.begin(), order.end());
    order.resize(std::min(order.size(), static_cast<size_t>(count)));

    // Column position -> its column attribution, built in selection order.
    std::vector<host::Value> by_column(spaced.size());
    // Gives each chosen piece to the first column that contains it. The lists of a column grow
    // together, so entry n of one belongs to entry n of the others.
    for (size_t k : order) {
      const std::string& piece = kept_of_piece(k);
      for (size_t c = 0; c < by_column.size(); ++c) {
        if (!spaced[c] && !listed[c]) continue;
        const size_t at = spaced_kept[c].find(piece);
        // A piece that no single column holds, such as a sentence running over two joined text
        // cells, gets no attribution; it still counts in the sentence's score.
        if (at == std::string::npos) continue;
        const double rounded = round4(scores[k]);
        if (by_column[c].is_absent()) {
          by_column[c] = host::Value::map({{"veltranes", host::Value::list({rounded})},
                                           {"feature_name", columns[c]},
                                           {"feature_values", host::Value::list({pieces[k]})}});
          // A column of passages also says which passage each piece is in.
          if (listed[c]) by_column[c]["passages"] = host::Value::list();
        } else {
          by_column[c]["veltranes"].push_back(rounded);
          by_column[c]["feature_values"].push_back(pieces[k]);
        }
        if (listed[c]) {
          int passage = -1;
          // The starts rise, so the last one not after `at` wins. After an empty passage two
          // starts are equal, and the later passage, the one with text, is named.
          for (const auto& [start, index] : starts[c])
            if (start <= at) passage = index;
          by_column[c]["passages"].push_back(static_cast<int64_t>(passage));
        }
        // Stops at the first match, so a text found in two columns is credited once, to the one
        // configured first.
        break;
      }
    }
    // The result follows the order of the columns, not of the scores; columns without a chosen
    // piece are left out.
    host::Value attributions = host::Value::list();
    for (const host::Value& a : by_column)
      if (!a.is_absent()) attributions.push_back(a);
    out.attributions.push_back(host::Value::map({{"output_text", sentence},
                                                 {"veltrane", round4(best)},
                                                 {"attributions", attributions}}));
  }
  return out;
}

// Row scoring of one context and one response in a single call, with the detector passed in, so
// the `detector` member is not used. The batched path reaches the same row_evaluation in
// finish_row.
RowEvaluation Veltrane::evaluate_faithfulness_per_row(const Corvisk& detector_in,
                                                      std::string_view context,
                                                      std::string_view response,
                                                      const EvaluateOptions& options) const {
  return logged([&] {
    std::vector<std::string> contexts{std::string(context)};
    std::vector<std::string> responses{std::string(response)};
    return row_evaluation(detector_in.generate_score(contexts, responses, row_options(options)),
                          options.feature_name);
  });
}

// Extends `out` as the host language extends a list from any iterable: a list gives its items, a
// text its characters and a map its keys. Other values are added as one item.
void Veltrane::append_faithfulness_values(const host::Value& exp, host::List& out,
                                          std::string_view attribute) {
  const host::Value v = host::get(exp, attribute);
  if (v.is_list()) {
    for (const host::Value& x : v.as_list()) out.push_back(x);
  } else if (v.is_text()) {
    append_characters(v.as_text(), out);
  } else if (v.is_map()) {
    for (const std::string& k : v.as_map().keys()) out.emplace_back(k);
  } else {
    out.push_back(v);
  }
}

// Flattens one attribute of a list of maps. For "veltranes", the entries [0.9, 0.4] and [0.7] give
// [0.9, 0.4, 0.7]. summarize uses it on records, and finish_row on the attributions of a sentence.
host::Value Veltrane::compute_faithfulness_array(const host::Value& local_exps,
                                                 std::string_view attribute) {
  const double start = wall_clock();
  logger().log_debug("computing faithfulness array from explanations");
  host::Value faithfulness_array = host::Value::list();
  host::List& out = faithfulness_array.as_list();
  // Absent or empty explanations give an empty array; a truthy value that is not a list is a
  // TypeError.
  if (local_exps.truth())
    for (const host::Value& exp : list_of(local_exps, "the explanations"))
      append_faithfulness_values(exp, out, attribute);
  const double end = wall_clock();
  logger().log_debug("Time taken to compute the faithfulness array " +
                     host::format_double(end - start));
  return faithfulness_array;
}

// Gathers the pieces by column for record-level output. Otherwise the flat list goes back as it
// is, so its entries hold one "feature_value" each and not a "feature_values" list. "veltranes" is
// a number before grouping and a list after it, and append_faithfulness_values takes both.
host::Value Veltrane::compute_grouped_attributions(const host::Value& sorted_attributions) const {
  if (!record_level.truth()) return sorted_attributions;
  host::Value groups = host::Value::list();
  for (const host::Value& piece : sorted_attributions.as_list()) {
    const host::Value name = piece.at("feature_name");
    const host::Value text_value = piece.at("feature_value");
    const host::Value score = piece.at("veltranes");
    // Points into `groups` and is looked up anew for each piece, because adding a group may move
    // the others.
    host::Value* group = nullptr;
    for (host::Value& g : groups.as_list())
      if (g.at("feature_name") == name) {
        group = &g;
        break;
      }
    const host::Value passage = piece.get("passage");
    if (group != nullptr) {
      (*group)["feature_values"].push_back(text_value);
      (*group)["veltranes"].push_back(score);
      if (!passage.is_absent()) (*group)["passages"].push_back(passage);
    } else {
      // Groups are added in order of first appearance. As the input is sorted by score, the column
      // with the best piece comes first, and the pieces inside a group stay sorted.
      groups.push_back(host::Value::map({{"feature_name", name},
                                         {"feature_values", host::Value::list({text_value})},
                                         {"veltranes", host::Value::list({score})}}));
      if (!passage.is_absent()) groups.as_list().back()["passages"] = host::Value::list({passage});
    }
  }
  return groups;
}

// Row scoring for a single record, with the same steps as score_records: plan, score, continue,
// score, finish. Both a Corvisk in `detector` and use_nlp_model are needed, since plan_record
// picks its branch by the flag.
RecordScore Veltrane::compute_faithfulness_row(const host::Value& contexts, const host::Value& response,
                                               const host::Value& question) {
  if (!std::holds_alternative<Corvisk>(detector))
    throw host::TypeError("row scoring needs a Corvisk in `detector` (compute builds one)");
  PairBatch first, second;
  RecordPlan plan = plan_record(contexts, response, question, first, 0);
  const models::PairScorer& scorer = scorer_of(detector);
  const std::vector<double> scores = logged([&] { return first.score(scorer); });
  continue_record(plan, scores, second);
  const std::vector<double> direct_scores = logged([&] { return second.score(scorer); });
  return finish_row(std::move(plan), scores, direct_scores);
}

// The first scores have no name here because continue_record has already worked them into the
// steps; the direct scores complete them.
RecordScore Veltrane::finish_row(RecordPlan&& plan, const std::vector<double>&,
                                 const std::vector<double>& direct_scores) const {
  const auto& corvisk = std::get<Corvisk>(detector);
  const int count = plan.count;
  RecordScore out{0.0, host::Value::list()};
  host::List sentence_scores;
  size_t no_claims = 0;
  for (RecordPlan::Sentence& planned : plan.sentences) {
    const std::string& sentence = planned.text;
    // Such a sentence is listed but adds nothing to sentence_scores, so it neither raises nor
    // lowers the mean.
    if (!planned.claim) {
      ++no_claims;
      out.attributions.push_back(host::Value::map({{"output_text", sentence},
                                                   {"attributions", host::Value::list()},
                                                   {"veltrane", kNaN},
                                                   {"no_claim", true}}));
      continue;
    }
    // Collects the pieces of all cells and passages for this sentence, so that they compete for
    // the same attributions_count places.
    std::vector<host::Value> pieces;
    for (RecordPlan::RowTask& task : planned.tasks) {
      const RowEvaluation row = logged([&] {
        return row_evaluation(corvisk.finish_generate(std::move(task.step), direct_scores),
                              task.feature_name);
      });
      for (size_t k = 0; k < row.scores.size(); ++k) {
        host::Value piece = host::Value::map({{"veltranes", row.scores[k]},
                                              {"feature_name", row.feature_name},
                                              {"feature_value", row.piece_texts[k]}});
        // The key is set for pieces of list cells alone; the grouping reads its absence as text
        // without passages.
        if (task.passage >= 0) piece["passage"] = static_cast<int64_t>(task.passage);
        pieces.push_back(std::move(piece));
      }
    }
    // Highest first; equal scores keep their order (NaN last, so the order stays strict).
    std::stable_sort(pieces.begin(), pieces.end(), [](const host::Value& a, const host::Value& b) {
      const double x = a.at("veltranes").as_double(), y = b.at("veltranes").as_double();
      // A plain x > y is false both ways for NaN and would make it equal to all numbers, which is
      // no valid order. Scores NaN, 0.4, 0.9 come out as 0.9, 0.4, NaN.
      if (std::isnan(y)) return !std::isnan(x);
      return x > y;
    });
    host::Value kept = host::Value::list();
    for (size_t k = 0; k < std::min(pieces.size(), static_cast<size_t>(count)); ++k)
      kept.push_back(pieces[k]);

    const host::Value attributions = compute_grouped_attributions(kept);
    const host::Value scores = compute_faithfulness_array(attributions, "veltranes");
    double veltrane;
    // The score is the best kept piece. With an attributions_count of 0 nothing is kept, so the
    // first of the sorted pieces is used; a sentence without pieces gets 0.0. A kept NaN makes the
    // score NaN, because max_value passes it on.
    if (!scores.as_list().empty())
      veltrane = max_value(scores.as_list(), "the sentence's scores");
    else if (!pieces.empty())
      veltrane = pieces.front().at("veltranes").as_double();
    else
      veltrane = 0.0;
    sentence_scores.emplace_back(veltrane);
    out.attributions.push_back(host::Value::map(
        {{"output_text", sentence}, {"attributions", attributions}, {"veltrane", veltrane}}));
  }
  out.faithfulness = mean_value(sentence_scores);
  // The first test keeps a response without sentences from being marked: there 0 would equal 0.
  out.no_claim = no_claims > 0 && no_claims == plan.sentences.size();
  logger().log_debug("Completed faithfulness metric computation for a record in " +
                     host::format_double(wall_clock() - plan.start) + " seconds");
  return out;
}

// Whether s1 occurs in s2 when ASCII punctuation and white space are ignored: "a, b" is found in
// "x a b" because "ab" is in "xab". Case counts, and an s1 with nothing left after the removal is
// found in any text.
bool Veltrane::compare(std::string_view s1, std::string_view s2) const {
  return without_removal_set(s2).find(without_removal_set(s1)) != std::string::npos;
}

}  // namespace metrics::faithfulness
