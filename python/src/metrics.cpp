// Bindings of the metric classes and of the table-level functions. The table-level functions
// are the command line's, step for step: the same pipeline calls in the same order, so that a
// table gives the same result map from Python as from `llm-metrics`.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "convert.hpp"
#include "typed.hpp"
#include "faithfulness/corvisk.hpp"
#include "faithfulness/veltrane.hpp"
#include "host/errors.hpp"
#include "host/metric.hpp"
#include "host/paths.hpp"
#include "models/model_cache.hpp"
#include "models/scoring.hpp"
#include "pipeline/bad_rows.hpp"
#include "pipeline/calibration.hpp"
#include "pipeline/evaluation.hpp"
#include "pipeline/fingerprint.hpp"
#include "pipeline/metric_runner.hpp"
#include "pipeline/plots.hpp"
#include "pipeline/prepare.hpp"
#include "pipeline/run.hpp"
#include "text/language.hpp"

namespace py = pybind11;

namespace {

// What scoring_fn properties give back: the function, called with a pair text.
struct ScorerFn {
  static constexpr auto name = py::detail::const_name("typing.Callable[[str], float]");
};

// A value matrix: one row per premise, one score per hypothesis.
struct Matrix {
  static constexpr auto name = py::detail::const_name("list[list[float]]");
};

using metrics::faithfulness::Corvisk;
using metrics::faithfulness::Veltrane;

// What error messages call a table handed in from Python.
constexpr std::string_view kSourceName = "the table";
// How a label that is not a number is answered: with positive_label= naming the one that
// means supported, any label works.
constexpr const char* kPositiveLabelHint =
    " (positive_label= names the label value that means supported, e.g. "
    "positive_label=\"supported\"; every other one then means not)";

std::string type_name(py::handle obj) {
  return py::str(py::type::of(obj).attr("__name__"));
}

// None gives an empty map, and anything but a dict is refused under the keyword's own name, so the
// message says which argument was wrong.
host::Value config_of(py::handle config, std::string_view what) {
  if (config.is_none()) return host::Value::map();
  if (!py::isinstance<py::dict>(config))
    throw host::TypeError(std::string(what) + " must be a dict, got " + type_name(config));
  return pyllm::to_value(config);
}

// The settings of a metric from Python keywords: None is not given (a configuration: {}).
host::Value settings_of(const pipeline::MetricRunner& runner, const py::dict& kwargs) {
  host::Value settings = host::Value::map();
  for (const auto& [key, value] : kwargs) {
    const std::string name = py::str(key);
    const auto& params = runner.parameters();
    // A name the runner does not list is stored too, converted like an ordinary setting; nothing
    // is refused here for being unknown.
    const auto p = std::find_if(params.begin(), params.end(),
                                [&](const pipeline::Parameter& q) { return q.name == name; });
    // Left out rather than stored, so that settings.get() finds it absent: id_column=None is the
    // same as no id_column, which with_index_ids relies on.
    if (value.is_none()) continue;
    if (p != params.end() && p->kind == pipeline::Parameter::Kind::config)
      settings[name] = config_of(value, name);
    else
      settings[name] = pyllm::to_value(value);
  }
  return settings;
}

// A Python batch scorer: called with a list of (premise, hypothesis) tuples, it returns one
// score per pair (a list, a tuple, a numpy array). The scores are checked by the metric,
// which names the record of a wrong one; what is not a sequence is a TypeError here.
pipeline::BatchScoringFunction batch_function_of(py::handle fn) {
  if (!PyCallable_Check(fn.ptr()))
    throw host::TypeError("batch_scoring_fn must be callable, got " + type_name(fn));
  // The returned function may be copied and its last copy dropped on a thread without the GIL, so
  // the deleter takes it before the reference goes.
  auto keep = std::shared_ptr<py::object>(new py::object(py::reinterpret_borrow<py::object>(fn)),
                                          [](py::object* p) {
                                            py::gil_scoped_acquire gil;
                                            delete p;
                                          });
  return [keep](const pipeline::ScoringPairs& pairs) {
    // Checked before the GIL is requested: once a stop was asked for, no further batch is handed
    // to Python.
    pyllm::throw_if_interrupted();
    py::gil_scoped_acquire gil;
    py::list arg;
    for (const auto& [premise, hypothesis] : pairs) arg.append(py::make_tuple(premise, hypothesis));
    py::object got;
    try {
      got = (*keep)(arg);
    } catch (...) {
      pyllm::rethrow_python_error("batch_scoring_fn");
    }
    // A str or bytes is a sequence too and would otherwise be read as one score per character, so
    // both are ruled out first. A generator or a dict fails the sequence check. The number of
    // scores is not compared with the number of pairs here.
    if (py::isinstance<py::str>(got) || py::isinstance<py::bytes>(got) ||
        !PySequence_Check(got.ptr()))
      throw host::TypeError("batch_scoring_fn must return a list of floats, one per pair, got " +
                            type_name(got));
    std::vector<host::Value> out;
    for (py::handle item : got) {
      // A wrong score does not end the loop, since this function knows the pairs but not their
      // records. [0.9, None] becomes 0.9 and the text None, in the same positions, so the later
      // check can still tell which pair the bad entry belongs to. An exception other than a
      // TypeError does leave the function.
      try {
        out.push_back(host::Value(pyllm::score_of(item, "batch_scoring_fn")));
      } catch (const host::TypeError&) {
        // Kept as what it is, for the metric's message that names the pair's record.
        out.push_back(py::isinstance<py::str>(item) ? host::Value(item.cast<std::string>())
                                                     : host::Value(std::string(py::repr(item))));
      }
    }
    return out;
  };
}

// Without an id column (none asked for, none named "id"), the records of a DataFrame are
// named by its index, so that results line up with the frame they came from: the index becomes
// a last column (named as the index is, else "index") that the run takes as its id column. A
// list of dicts, a MultiIndex or a name already taken keep the row numbers.
void with_index_ids(const pipeline::MetricRunner& runner, py::handle table, host::Value& settings,
                    host::DataFrame& held) {
  const auto& params = runner.parameters();
  const bool has_ids = std::any_of(params.begin(), params.end(), [](const pipeline::Parameter& p) {
    return p.name == "id_column";
  });
  // Three cases keep the table as it is: the metric has no id_column parameter, the caller chose a
  // column, or the table has one named id.
  if (!has_ids || !settings.get("id_column").is_absent() || held.has_column("id")) return;
  // A Python list has an index attribute as well, its search method, so iloc is what tells a
  // DataFrame from a list of records here.
  if (!py::hasattr(table, "index") || !py::hasattr(table, "iloc")) return;
  const py::object index = table.attr("index");
  // The labels of a MultiIndex are tuples, not single values, so such a frame keeps its row
  // numbers.
  if (!py::hasattr(index, "nlevels") || index.attr("nlevels").cast<int>() != 1) return;
  const py::object given = index.attr("name");
  // An index without a name, or with a name that is not text, is called "index"; if the table
  // already has a column of that name, nothing is added.
  const std::string name = py::isinstance<py::str>(given) ? given.cast<std::string>() : "index";
  if (held.has_column(name)) return;
  std::vector<host::Value> ids;
  for (py::handle label : index.attr("tolist")()) ids.push_back(pyllm::cell_to_value(label));
  // Added to the run's own copy, not to the caller's frame. A frame indexed by ["q7", "q9"] gets
  // those as record ids, and one with the default index gets 0, 1 and so on.
  held.add_column(name, std::move(ids));
  settings["id_column"] = name;
}

// The models of the Python session's runs: a long-lived scoring context, so that calls one
// after another (a Dask worker's partitions) load a model once, however models alternate;
// release_models() lets go of them.
std::shared_ptr<models::ModelCache> session_models() {
  // The outer pointer is not deleted, so the cache is not torn down among the static destructors
  // at process exit. Callers get a copy of the shared pointer and so work on one and the same
  // cache.
  static auto* cache = new std::shared_ptr<models::ModelCache>(std::make_shared<models::ModelCache>());
  return *cache;
}

// The run of a call, prepared as the command line prepares its runs (pipeline::prepare_run):
// settings, columns, the model (unless `load_models` is off), the whole-table checks (unless
// `check_table` is off), distinct ids. The keywords scoring_fn and batch_scoring_fn score the
// pairs of a metric that scores pairs.
// With `labels`, the column label_column is taken out of the table first (a label is never an
// input of the metric) and its cells put there, as `llm-metrics evaluate` does.
pipeline::PreparedRun prepare(const std::string& metric, py::handle table, const py::dict& given,
                              int jobs, bool load_models, bool check_table,
                              host::DataFrame& held, const std::string& label_column = "",
                              std::vector<host::Value>* labels = nullptr) {
  const pipeline::MetricRunner& runner = pipeline::runner(metric);
  // Collects what is left once the front end's own keywords are taken out below; the rest goes to
  // settings_of as settings of the metric. A keyword handled in the loop therefore never reaches
  // the metric.
  py::dict kwargs;
  py::object scoring_fn = py::none(), batch_scoring_fn = py::none();
  std::optional<int> threads;
  // Bad rows are named before scoring, as on the command line; a partition of a larger table
  // (check_table off: its host checked the whole) is not checked again unless asked.
  pipeline::BadRows bad_rows =
      check_table ? pipeline::BadRows::refuse : pipeline::BadRows::unchecked;
  pipeline::RecordErrors record_errors = pipeline::RecordErrors::fail;
  for (const auto& [key, value] : given) {
    const std::string name = py::str(key);
    if (name == "threads") {
      // As --threads: the workers of a transformer model, not a setting of the metric.
      if (!py::isinstance<py::int_>(value) || py::isinstance<py::bool_>(value) ||
          value.cast<long long>() < 0 || value.cast<long long>() > pipeline::kMaxJobs)
        throw host::ValueError("threads must be a count from 0 (all cores) to " +
                               std::to_string(pipeline::kMaxJobs) + ", got " +
                               std::string(py::repr(value)));
      // The test above rules out bools, which Python counts as ints, so threads=True is an error
      // and not one thread. Leaving the keyword out keeps the optional empty, which is different
      // from 0, all cores.
      threads = value.cast<int>();
    } else if (name == "on_bad_row") {
      // As --on-bad-row: "error" lists the rows the metric cannot score and scores nothing,
      // "skip" scores the others and lists the skipped ones under "skipped_rows".
      if (value.is_none()) continue;
      if (!py::isinstance<py::str>(value) ||
          (value.cast<std::string>() != "error" && value.cast<std::string>() != "skip"))
        throw host::ValueError("on_bad_row must be 'error' or 'skip', got " +
                               std::string(py::repr(value)));
      // An explicit choice replaces the default set above, so on_bad_row="skip" has the rows
      // examined even when check_table is off.
      bad_rows = value.cast<std::string>() == "skip" ? pipeline::BadRows::skip
                                                     : pipeline::BadRows::refuse;
    } else if (name == "on_record_error") {
      // As --on-record-error: "fail" stops at a record the scorer fails on (a scoring_fn that
      // raises), naming it; "skip" scores the others and lists it under "skipped_rows".
      if (value.is_none()) continue;
      if (!py::isinstance<py::str>(value) ||
          (value.cast<std::string>() != "fail" && value.cast<std::string>() != "skip"))
        throw host::ValueError("on_record_error must be 'fail' or 'skip', got " +
                               std::string(py::repr(value)));
      record_errors = value.cast<std::string>() == "skip" ? pipeline::RecordErrors::skip
                                                          : pipeline::RecordErrors::fail;
    } else if (name == "scoring_fn")
      scoring_fn = py::reinterpret_borrow<py::object>(value);
    else if (name == "batch_scoring_fn")
      batch_scoring_fn = py::reinterpret_borrow<py::object>(value);
    else
      kwargs[key] = value;
  }
  host::Value settings = settings_of(runner, kwargs);
  // The front end's own scorers, made while the GIL is held; checked once the settings are.
  models::ScoringFunction pair_fn;
  models::PairScoringFunction two_text_fn;
  pipeline::BatchScoringFunction batch_fn;
  // Something that is not callable leaves the functions empty without an error; with_run reports
  // it later, after the check that the metric scores pairs at all. two_text_fn also stays empty
  // for a callable that takes the pair text.
  if (!scoring_fn.is_none() && PyCallable_Check(scoring_fn.ptr())) {
    pair_fn = pyllm::scoring_function(scoring_fn);
    two_text_fn = pyllm::pair_scoring_function(scoring_fn);
  }
  if (!batch_scoring_fn.is_none() && PyCallable_Check(batch_scoring_fn.ptr()))
    batch_fn = batch_function_of(batch_scoring_fn);
  // The type name doubles as the sign that an argument was given: empty means None. It is read now
  // because with_run is called while the GIL is released and must not touch Python objects.
  const std::string scoring_type = scoring_fn.is_none() ? "" : type_name(scoring_fn);
  const std::string batch_type = batch_scoring_fn.is_none() ? "" : type_name(batch_scoring_fn);
  const pipeline::PrepareOptions options{
      .jobs = jobs,
      .threads = threads,
      .bad_rows = bad_rows,
      .skip_option = "on_bad_row='skip'",
      .record_errors = record_errors,
      .record_skip_option = "on_record_error='skip'",
      .load_models = load_models,
      .check_table = check_table,
      .with_run = [&](pipeline::MetricRun& run) {
        // Set for every run, with a scorer of the caller's or without. The checks after it go from
        // the general to the particular: whether the metric scores pairs, whether both scorers
        // were given, and then whether the one given is callable.
        run.model_cache = session_models();
        if (scoring_type.empty() && batch_type.empty()) return;
        if (!runner.scores_pairs())
          throw host::TypeError("metric '" + metric +
                                "' does not score (premise, hypothesis) pairs: scoring_fn and "
                                "batch_scoring_fn do not apply to it");
        if (!scoring_type.empty() && !batch_type.empty())
          throw host::ValueError("give scoring_fn or batch_scoring_fn, not both");
        if (!scoring_type.empty() && !pair_fn)
          throw host::TypeError("scoring_fn must be callable, got " + scoring_type);
        if (!batch_type.empty() && !batch_fn)
          throw host::TypeError("batch_scoring_fn must be callable, got " + batch_type);
        // After the checks, either the pair functions or the batch function are set, not both.
        // Copying them is plain C++ and needs no GIL: the Python callable sits behind a shared
        // pointer whose count is atomic.
        run.scoring_fn = pair_fn;
        run.pair_scoring_fn = two_text_fn;
        run.batch_scoring_fn = batch_fn;
      }};
  // The table belongs to the caller, which passes held in, because prepare_run is given its
  // address. Everything below changes this copy and leaves the Python table alone.
  held = pyllm::to_data_frame(table);
  if (labels) {
    if (!held.has_column(label_column)) {
      // The message lists the columns the table does have, as in "a, b, c", so that a misspelt
      // label_column can be corrected from it.
      std::string present;
      for (const std::string& c : held.columns()) present += (present.empty() ? "" : ", ") + c;
      throw host::ColumnError("label column '" + label_column + "' not in " +
                              std::string(kSourceName) + "; columns: " + present);
    }
    *labels = held.column(label_column);
    // The labels are copied out just before, since the column is gone after this. It also happens
    // before with_index_ids, which therefore sees the table without its label column.
    held = held.drop_column(label_column);
  }
  with_index_ids(runner, table, settings, held);
  // The lambda limits the released GIL to prepare_run, which may load a model, and the guard takes
  // it back also when that throws. The warnings below need it again. If Python's filters turn
  // warnings into errors, PyErr_WarnEx returns non-zero and the call fails with that warning as
  // its exception.
  pipeline::PreparedRun prepared = [&] {
    py::gil_scoped_release release;
    return pipeline::prepare_run(runner, settings,
                                 {.table = &held, .name = std::string(kSourceName)}, options);
  }();
  // What the command line prints as warnings (text that looks written in another language),
  // as Python warnings.
  for (const std::string& w : prepared.warnings)
    if (PyErr_WarnEx(PyExc_UserWarning, w.c_str(), 1) != 0) throw py::error_already_set();
  return prepared;
}

// Runs `work` (called with the GIL held) on a thread of its own while this thread, Python's,
// looks for Ctrl-C every 50 ms: a signal asks the run to stop (the scoring callbacks and the
// progress of each chunk see interrupt_requested), and once it has stopped, the signal's
// exception (KeyboardInterrupt) is raised here, whatever jobs and scorer the run has.
template <class Work>
auto run_interruptibly(Work work) -> decltype(work()) {
  using Result = decltype(work());
  // The flag is shared by the whole process, so a new run starts by clearing it; a value left at
  // true would stop the run at its first callback.
  pyllm::interrupt_requested() = false;
  std::optional<py::error_already_set> signal;
  // Declared outside the inner block, so that get() below runs after the GIL has been taken back.
  std::future<Result> done;
  {
    py::gil_scoped_release release;
    // launch::async is needed: a deferred task would not start until get(), wait_for would keep
    // answering deferred, and the loop would not end. The new thread does not hold the GIL, so
    // work has to take it before it touches Python.
    done = std::async(std::launch::async, work);
    while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      // Once a signal is held, the loop just waits. The work may refer to objects in the caller's
      // frame, so this function must not leave before it has ended; a second Ctrl-C does not cut
      // the wait short.
      if (signal) continue;
      // A Python scorer may be holding the GIL at this moment, in which case the look for a signal
      // waits for it and comes later than the 50 ms.
      py::gil_scoped_acquire gil;
      // Runs Python's own signal handlers, which is what turns Ctrl-C into KeyboardInterrupt.
      // Python runs them on its main thread alone, so in a call made from another thread this
      // finds nothing.
      if (PyErr_CheckSignals() != 0) {
        signal.emplace();  // takes the exception from Python's error indicator
        pyllm::interrupt_requested() = true;
      }
    }
  }
  if (signal) {
    // The work has ended by now, so nothing of this run reads the flag any more, and the next run
    // must not find it set.
    pyllm::interrupt_requested() = false;
    try {
      // The outcome is dropped either way: a run that finished just before it could notice the
      // flag loses its result, and the signal is raised all the same.
      done.get();  // the run's own "interrupted" failure, replaced by the signal's
    } catch (...) {
    }
    throw *signal;
  }
  // An exception of the work is rethrown here on the calling thread, with its type kept, so the
  // registered translator sees it like one thrown directly.
  return done.get();
}

// One scored call: the table as the run holds it, the run, its part.
struct Call {
  // prepare is handed the address of this member, so score_call fills the struct in place. Being
  // declared before prepared, the table is also destroyed after it.
  host::DataFrame held;
  std::vector<host::Value> labels;  // of every row, when a label column was taken out
  pipeline::PreparedRun prepared;
  std::vector<size_t> scored_rows;  // the table row (0-based) of each record of the part
  pipeline::Part part;
};

void score_call(Call& call, const std::string& metric, py::handle table, const py::dict& kwargs,
                int jobs, bool validate, const std::string& label_column = "") {
  // An empty label_column passes no place for labels, and then no column is taken out. validate
  // arrives in prepare as check_table.
  call.prepared = prepare(metric, table, kwargs, jobs, /*load_models=*/true, validate, call.held,
                          label_column, label_column.empty() ? nullptr : &call.labels);
  pipeline::PreparedRun& prepared = call.prepared;
  // The lambda holds prepared and jobs by reference, which works because run_interruptibly does
  // not return before the work has ended. Each progress report looks at the interrupt flag, so a
  // run with a C++ model, which makes no Python callbacks, can be stopped too.
  call.part = run_interruptibly([&] {
    return pipeline::score_run(prepared, {.jobs = jobs,
                                          .on_progress = [](size_t) { pyllm::throw_if_interrupted(); }})
        .part;
  });
  // After scoring: the records the scorer failed on are skipped too (on_record_error="skip").
  call.scored_rows = pipeline::rows_without(prepared.begin, prepared.end, prepared.bad);
}

// `scored_rows`, when given, receives the table row (0-based) of each record of the part.
pipeline::Part part_of(const std::string& metric, py::handle table, const py::dict& kwargs,
                       int jobs, bool validate, std::vector<size_t>* scored_rows = nullptr) {
  Call call;
  score_call(call, metric, table, kwargs, jobs, validate);
  // Copied out before the return, since call and the vector in it end with this function.
  if (scored_rows) *scored_rows = call.scored_rows;
  // A member is not moved by a plain return, so without std::move the part with its records would
  // be copied.
  return std::move(call.part);
}

// The metric's error record as the exception it stands for.
void raise_part_error(const pipeline::Part& part) {
  // flat, evaluate and report call this because they cannot go on without scores. part and score
  // do not: there the error record stays in the value they return.
  if (part.error.is_absent()) return;
  // The text under "error" becomes the message; if that entry is not text, the whole record is
  // shown instead.
  const host::Value e = part.error.get("error");
  throw host::GeneralError(e.is_text() ? e.as_text() : part.error.repr());
}

py::object merged(const std::vector<pipeline::Part>& parts) {
  host::Value result;
  {
    // Merging works on host values alone, so other Python threads may run meanwhile. The
    // conversion after the block creates Python objects and needs the GIL back.
    py::gil_scoped_release release;
    result = pipeline::merge(parts);
  }
  return pyllm::from_value(result);
}

py::dict parameter_of(const pipeline::Parameter& p) {
  // Indexed by the number of the enum value, so the order must follow the declaration of
  // Parameter::Kind. A new kind needs its name at the same position, or the lookup below gives a
  // wrong name or reads past the end.
  static const char* kinds[] = {"text", "texts", "flag", "config", "nli_model", "masked_lm", "count", "nli_precision", "entailment_label"};
  py::dict d;
  d["name"] = p.name;
  d["kind"] = kinds[static_cast<int>(p.kind)];
  d["help"] = p.help;
  d["required"] = p.required;
  d["default"] = p.default_value.is_absent() ? py::none() : pyllm::from_value(p.default_value);
  return d;
}

// ---- helpers for the classes ----

models::ScoringFunction scoring_function_of(py::handle fn) {
  // None selects the library's own scoring function. Other values go through to_value, so a
  // callable is wrapped exactly as one found inside a configuration, and a number or a text is
  // refused here because it does not convert to a function.
  if (fn.is_none()) return models::FaithfulnessModel::score;
  const host::Value v = pyllm::to_value(fn);
  if (!v.is_function())
    throw host::TypeError("scoring_fn must be callable, got " + type_name(fn));
  return v.as_function();
}

std::vector<std::string> texts_of(py::handle seq, std::string_view what) {
  std::vector<std::string> out;
  // Items are not turned into text: a number or None among them is a TypeError that names the
  // argument, not a text such as "None".
  for (py::handle item : seq) {
    if (!py::isinstance<py::str>(item))
      throw host::TypeError(std::string(what) + " must hold str, got " + type_name(item));
    out.push_back(item.cast<std::string>());
  }
  return out;
}

metrics::faithfulness::Batch batch_of(py::handle seq) {
  metrics::faithfulness::Batch out;
  for (py::handle item : seq) {
    const std::vector<std::string> pair = texts_of(item, "a batch pair");
    // The order within a pair carries the meaning: the first text is the context, the second the
    // response. An item with one or three texts is refused with its count.
    if (pair.size() != 2)
      throw host::TypeError("a batch pair must be (context, response), got " +
                            std::to_string(pair.size()) + " texts");
    out.emplace_back(pair[0], pair[1]);
  }
  return out;
}

py::list matrix_rows(const metrics::faithfulness::ValueMatrix& m) {
  py::list rows;
  // One inner list per premise, with one score per hypothesis. A matrix without rows gives an
  // empty list.
  for (size_t i = 0; i < m.rows(); ++i) {
    py::list row;
    for (size_t j = 0; j < m.cols(); ++j) row.append(m(i, j));
    rows.append(row);
  }
  return rows;
}

py::list splits_of(const std::vector<metrics::faithfulness::PieceSplit>& splits) {
  py::list out;
  for (const auto& s : splits) out.append(py::make_tuple(s.context_pieces, s.response_sentences));
  return out;
}

py::list matrices_of(const std::vector<metrics::faithfulness::ValueMatrix>& ms) {
  py::list out;
  for (const auto& m : ms) out.append(matrix_rows(m));
  return out;
}

std::tuple<double, pyllm::Attributions> record_score(const metrics::faithfulness::RecordScore& r) {
  return {r.faithfulness, pyllm::Attributions(pyllm::from_value(r.attributions))};
}

// A table argument of the BLANC metric: None is no table.
std::optional<host::DataFrame> optional_table(py::handle t) {
  // An empty optional becomes a null pointer in the calls of BlancScore, so a table that was not
  // given differs from a table with no rows.
  if (t.is_none()) return std::nullopt;
  return pyllm::to_data_frame(t);
}

// BlancScore as the host drives it: created through the registry once its module is loaded.
class PyBlancScore {
 public:
  // The library must be loaded before create is called, because loading it is what makes the name
  // BlancScore known to the registry.
  PyBlancScore() {
    // The class scores with the process-wide masked LM of the BlancHelp library.
    host::load_module(host::module_root() + "/metrics/llm/common/impl/libblanc.so");
    metric_ = host::service_provider<host::LLMMetric>::create("BlancScore");
  }
  void initialize(pyllm::Config configuration, pyllm::Config options) {
    // Both dicts are converted while the GIL is held; from here on the call works on host values,
    // which is what allows the release on the next line.
    const host::Value c = pyllm::to_value(configuration), o = pyllm::to_value(options);
    py::gil_scoped_release release;
    metric_->initialize(c, o);
  }
  void add(pyllm::OptionalTable sources, pyllm::OptionalTable predictions,
           pyllm::OptionalTable references, pyllm::Config options, bool batch) {
    // The metric receives pointers to these locals, or null for a table not given, and they end
    // with this call. The conversion needs the GIL and therefore comes before the release.
    const auto s = optional_table(sources), p = optional_table(predictions),
               r = optional_table(references);
    const host::Value o = pyllm::to_value(options);
    py::gil_scoped_release release;
    if (batch)
      metric_->add_batch(s ? &*s : nullptr, p ? &*p : nullptr, r ? &*r : nullptr, o);
    else
      metric_->add(s ? &*s : nullptr, p ? &*p : nullptr, r ? &*r : nullptr, o);
  }
  pyllm::ResultMap compute(pyllm::OptionalTable sources, pyllm::OptionalTable predictions,
                           pyllm::OptionalTable references, pyllm::Config options) {
    const auto s = optional_table(sources), p = optional_table(predictions),
               r = optional_table(references);
    const host::Value o = pyllm::to_value(options);
    // Declared outside the block so that it can be filled without the GIL and turned into Python
    // objects after the GIL is back.
    host::Value result;
    {
      py::gil_scoped_release release;
      result = metric_->compute(s ? &*s : nullptr, p ? &*p : nullptr, r ? &*r : nullptr, o);
    }
    return pyllm::from_value(result);
  }
  std::string metric_type() const { return metric_->get_metric_type(); }
  pyllm::OptionalText metric_group_type() const {
    return pyllm::from_value(metric_->get_metric_group_type());
  }

 private:
  std::unique_ptr<host::LLMMetric> metric_;
};

// A host::Value attribute of Veltrane as a Python property.
#define LLM_METRICS_VALUE_PROPERTY(cls, name)                                               \
  cls.def_property(                                                                         \
      #name, [](const Veltrane& v) { return pyllm::AnyValue(pyllm::from_value(v.name)); }, \
      [](Veltrane& v, pyllm::AnyValue x) { v.name = pyllm::to_value(x); })

void bind_veltrane(py::module_& m) {
  py::class_<Veltrane> cls(m, "Veltrane", R"(The faithfulness metric.

    metric = Veltrane({"context_columns": ["context"], "rag": {"faithfulness": {...}}},
                      "rag", ["r1", "r2"])
    result = metric.compute(sources, predictions)   # DataFrames or lists of dicts

One object serves one call at a time.)");
  cls.def(py::init([](pyllm::Config config, pyllm::OptionalText group, pyllm::RecordIds ids) {
            return Veltrane(pyllm::to_value(config), pyllm::to_value(group), pyllm::to_value(ids));
          }),
          py::arg("config") = py::none(), py::arg("metric_group_type") = py::none(),
          py::arg("record_ids") = py::none());
  cls.def("initialize", &Veltrane::initialize);
  cls.def(
      "validate",
      [](const Veltrane& v, pyllm::Table sources, pyllm::Table predictions) {
        host::DataFrame s = pyllm::to_data_frame(sources);
        const host::DataFrame p = pyllm::to_data_frame(predictions);
        // validate writes the blank cells as missing into s, which is why s alone is not const;
        // that changed copy is what the caller gets back.
        v.validate(s, p);
        return pyllm::Attributions(pyllm::from_data_frame(s));
      },
      py::arg("sources"), py::arg("predictions"),
      "Checks the tables as compute does; returns the input table with blank cells missing "
      "(as a list of dicts: the caller's table is not changed).");
  cls.def(
      "compute",
      [](Veltrane& v, pyllm::Table sources, pyllm::Table predictions) {
        host::DataFrame s = pyllm::to_data_frame(sources);
        const host::DataFrame p = pyllm::to_data_frame(predictions);
        host::Value result;
        {
          // A Python scorer takes the GIL for itself, and on another thread it could not get it
          // while this one held it and waited. With the GIL released, a second Python thread can
          // enter compute on the same object, which is why calls on one object have to follow one
          // another.
          py::gil_scoped_release release;
          result = v.compute(s, p);
        }
        return pyllm::ResultMap(pyllm::from_value(result));
      },
      py::arg("sources"), py::arg("predictions"));
  cls.def(
      "compute_faithfulness_for_record",
      [](Veltrane& v, pyllm::Cells contexts, pyllm::Cells response, pyllm::Question question) {
        // The question is converted as a table cell, so None becomes the missing value. For
        // contexts and response, None becomes absent.
        const host::Value c = pyllm::to_value(contexts), r = pyllm::to_value(response),
                          q = pyllm::cell_to_value(question);
        metrics::faithfulness::RecordScore out;
        {
          py::gil_scoped_release release;
          out = v.compute_faithfulness_for_record(c, r, q);
        }
        return record_score(out);
      },
      py::arg("contexts"), py::arg("response"), py::arg("question") = py::none());
  cls.def(
      "compute_faithfulness_row",
      [](Veltrane& v, pyllm::Cells contexts, pyllm::Cells response, pyllm::Question question) {
        const host::Value c = pyllm::to_value(contexts), r = pyllm::to_value(response),
                          q = pyllm::cell_to_value(question);
        metrics::faithfulness::RecordScore out;
        {
          // The arguments were converted above and the result is a plain C++ value, so nothing in
          // this block touches Python except a scorer of the caller's, which takes the GIL itself.
          py::gil_scoped_release release;
          out = v.compute_faithfulness_row(c, r, q);
        }
        return record_score(out);
      },
      py::arg("contexts"), py::arg("response"), py::arg("question") = py::none());
  cls.def(
      "evaluate_faithfulness_per_row",
      [](const Veltrane& v, const Corvisk& detector, const std::string& context,
         const std::string& response, int n_gram, int n_skip, bool all_possible,
         const std::vector<std::string>& questions, pyllm::OptionalText feature_name) {
        // Converted before the release below. The text comes back through the row evaluation's own
        // feature_name, and None passes through as an absent value.
        const host::Value f = pyllm::to_value(feature_name);
        metrics::faithfulness::RowEvaluation out;
        {
          py::gil_scoped_release release;
          out = v.evaluate_faithfulness_per_row(detector, context, response,
                                                {.n_gram = n_gram,
                                                 .n_skip = n_skip,
                                                 .all_possible = all_possible,
                                                 .questions = questions,
                                                 .feature_name = f});
        }
        return std::make_tuple(out.scores, pyllm::OptionalText(pyllm::from_value(out.feature_name)),
                               out.piece_texts);
      },
      py::arg("detector"), py::arg("context"), py::arg("response"), py::kw_only(),
      py::arg("n_gram") = 1, py::arg("n_skip") = 1, py::arg("all_possible") = false,
      py::arg("questions") = std::vector<std::string>{}, py::arg("feature_name") = py::none(),
      "(scores, feature_name, piece_texts) of one context cell against one response.");
  cls.def_static(
      "compute_faithfulness_array",
      [](pyllm::Attributions local_exps, const std::string& attribute) {
        // The records are converted to host values and the result back, with the GIL held
        // throughout: it picks one attribute out of results already computed, and no scorer is
        // passed in.
        return pyllm::Values(pyllm::from_value(
            Veltrane::compute_faithfulness_array(pyllm::to_value(local_exps), attribute)));
      },
      py::arg("local_exps"), py::arg("attribute") = "faithfulness");
  cls.def("compare", &Veltrane::compare, py::arg("s1"), py::arg("s2"));
  // Reading such a property builds new Python objects, so metric.config["x"] = 1 changes a copy
  // and not the metric. To change a setting, the whole value has to be assigned: metric.config =
  // {...}. The same holds for the lists among the properties below.
  LLM_METRICS_VALUE_PROPERTY(cls, config);
  LLM_METRICS_VALUE_PROPERTY(cls, metric_group_type);
  LLM_METRICS_VALUE_PROPERTY(cls, record_ids);
  LLM_METRICS_VALUE_PROPERTY(cls, context_columns);
  LLM_METRICS_VALUE_PROPERTY(cls, question_column);
  LLM_METRICS_VALUE_PROPERTY(cls, record_level);
  LLM_METRICS_VALUE_PROPERTY(cls, n_grams);
  LLM_METRICS_VALUE_PROPERTY(cls, n_skip);
  LLM_METRICS_VALUE_PROPERTY(cls, attributions_count);
  LLM_METRICS_VALUE_PROPERTY(cls, use_cpu_model);
  LLM_METRICS_VALUE_PROPERTY(cls, use_nlp_model);
  cls.def_property(
      "scoring_fn",
      [](const Veltrane& v) {
        // What comes back is a new Python function around the stored C++ one, so it is not the
        // object that was assigned. It takes one pair text, also when the caller's callable takes
        // two: the text is then split into premise and hypothesis before the call.
        return pyllm::Typed<ScorerFn>(pyllm::from_value(host::Value(v.scoring_fn())));
      },
      [](Veltrane& v, pyllm::Scorer fn) { v.set_scoring_fn(pyllm::to_value(fn)); });
  cls.def_property_readonly(
      "detector",
      [](const Veltrane& v) -> pyllm::DetectorValue {
        // The detector is copied into the Python object, so a later compute that replaces the
        // metric's detector does not change one handed out before. The other detector is given by
        // name alone.
        if (const auto* c = std::get_if<Corvisk>(&v.detector)) return py::cast(*c);
        if (std::holds_alternative<metrics::faithfulness::FaithfulnessHFDetector>(v.detector))
          return py::object(py::str("FaithfulnessHFDetector"));
        return py::object(py::none());
      },
      "The Corvisk of the last row-scoring compute, the name of the record-scoring "
      "detector, or None before any compute.");
}
#undef LLM_METRICS_VALUE_PROPERTY

void bind_corvisk(py::module_& m) {
  py::class_<Corvisk> cls(m, "Corvisk", R"(The faithfulness detector (SummaC-style scoring).

    detector = Corvisk(scoring_fn)        # None: the configured backend
    score = detector.generate_score([context], [response], summac_style=True)[2])");
  cls.def(py::init([](pyllm::Scorer fn, int max_seq_length) {
            // scoring_function_of turns None into the library's scoring function, so the detector
            // is built with a function in either case.
            return Corvisk(scoring_function_of(fn), max_seq_length);
          }),
          py::arg("scoring_fn") = py::none(), py::arg("max_seq_length") = 512);
  cls.def(
      "break_context",
      [](const Corvisk& d, const std::string& context, int n_gram, int n_skip, bool all_possible) {
        // The guard may cover the return too: the result is a C++ value, and pybind11 converts it
        // after the lambda has ended and the GIL is held again.
        py::gil_scoped_release release;
        return d.break_context(context,
                               {.n_gram = n_gram, .n_skip = n_skip, .all_possible = all_possible});
      },
      py::arg("context"), py::kw_only(), py::arg("n_gram") = 1, py::arg("n_skip") = 1,
      py::arg("all_possible") = false);
  cls.def(
      "compute_summac_score",
      [](const Corvisk& d, pyllm::Pairs raw_batch, const std::string& pool_mode, bool return_matrix,
         int n_gram, int n_skip, bool all_possible) {
        // Reading the pairs touches Python objects and so comes before the release. A malformed
        // pair is reported here, before anything is scored.
        const auto batch = batch_of(raw_batch);
        metrics::faithfulness::SummacResult r;
        {
          py::gil_scoped_release release;
          r = d.compute_summac_score(batch, {.pool_mode = pool_mode,
                                             .return_matrix = return_matrix,
                                             .n_gram = n_gram,
                                             .n_skip = n_skip,
                                             .all_possible = all_possible});
        }
        py::dict out;
        out["value_matrices"] = matrices_of(r.value_matrices);
        out["context_response"] = splits_of(r.context_response);
        out["scores"] = r.scores;
        return pyllm::ResultMap(std::move(out));
      },
      py::arg("raw_batch"), py::kw_only(), py::arg("pool_mode") = "avg",
      py::arg("return_matrix") = false, py::arg("n_gram") = 2, py::arg("n_skip") = 2,
      py::arg("all_possible") = false,
      "{'value_matrices': [rows per pair], 'context_response': [(pieces, sentences)], "
      "'scores': [...]}");
  cls.def(
      "is_single_fact_repsonse",
      [](const Corvisk& d, const std::string& text) {
        py::gil_scoped_release release;
        return d.is_single_fact_repsonse(text);
      },
      py::arg("input_text"));
  cls.def(
      "compute_direct_scores",
      [](const Corvisk& d, pyllm::Pairs raw_batch) {
        // The order of these two lines matters: batch_of walks Python objects and needs the GIL,
        // which the guard below gives up until the lambda ends.
        const auto batch = batch_of(raw_batch);
        py::gil_scoped_release release;
        return d.compute_direct_scores(batch);
      },
      py::arg("raw_batch"));
  cls.def(
      "generate_score",
      [](const Corvisk& d, pyllm::Texts contexts, pyllm::Texts responses, bool summac_style, int n_gram,
         int n_skip, bool all_possible, bool compare_with_direct_score,
         double direct_compare_threshold, bool add_question_if_not_sentence,
         pyllm::OptionalTexts questions) -> pyllm::GenerateResult {
        const std::vector<std::string> ctx = texts_of(contexts, "contexts");
        // Not const, unlike the contexts, because generate_score may write into the responses it
        // is given.
        std::vector<std::string> resp = texts_of(responses, "responses");
        std::optional<std::vector<std::string>> qs;
        // None leaves the optional empty, which is not the same as an empty list of questions: the
        // detector can tell the two apart.
        if (!questions.is_none()) qs = texts_of(questions, "questions");
        std::optional<metrics::faithfulness::GenerateResult> result;
        std::exception_ptr failure;
        {
          py::gil_scoped_release release;
          try {
            result = d.generate_score(
                ctx, resp,
                {.summac_style = summac_style,
                 .n_gram = n_gram,
                 .n_skip = n_skip,
                 .all_possible = all_possible,
                 .compare_with_direct_score = compare_with_direct_score,
                 .direct_compare_threshold = direct_compare_threshold,
                 .add_question_if_not_sentence = add_question_if_not_sentence,
                 .questions = qs});
          } catch (...) {
            // The exception is carried out of the block and rethrown below, where the GIL is held
            // again, so its way to Python starts under the GIL.
            failure = std::current_exception();
          }
        }
        // The C++ operation writes question prefixes into its copy of the responses; the
        // caller's list is not changed.
        if (failure) std::rethrow_exception(failure);
        // The result holds one of two shapes: the plain list of direct scores, or the matrices,
        // splits and score of the other style. The Python return type differs accordingly, a list
        // or a tuple of three.
        if (const auto* direct = std::get_if<std::vector<double>>(&*result))
          return py::object(py::cast(*direct));
        const auto& s = std::get<metrics::faithfulness::ScoredPairs>(*result);
        return py::object(
            py::make_tuple(matrices_of(s.value_matrices), splits_of(s.context_response), s.score));
      },
      py::arg("contexts"), py::arg("responses"), py::kw_only(), py::arg("summac_style") = false,
      py::arg("n_gram") = 2, py::arg("n_skip") = 2, py::arg("all_possible") = false,
      py::arg("compare_with_direct_score") = true, py::arg("direct_compare_threshold") = 0.3,
      py::arg("add_question_if_not_sentence") = false, py::arg("questions") = py::none(),
      "The direct scores (a list), or with summac_style (value_matrices, context_response, "
      "score). The lists passed in are not changed.");
  cls.def(
      "generate_score_auto_ngram",
      [](const Corvisk& d, pyllm::Texts contexts, pyllm::Texts responses, bool summac_style,
         const std::vector<int>& n_gram_list, int n_skip, bool all_possible)
          -> pyllm::SummacResult {
        const std::vector<std::string> ctx = texts_of(contexts, "contexts");
        const std::vector<std::string> resp = texts_of(responses, "responses");
        std::optional<metrics::faithfulness::SummacResult> r;
        {
          py::gil_scoped_release release;
          r = d.generate_score_auto_ngram(ctx, resp,
                                          {.summac_style = summac_style,
                                           .n_gram_list = n_gram_list,
                                           .n_skip = n_skip,
                                           .all_possible = all_possible});
        }
        // An empty optional is a possible outcome of this operation and reaches Python as None, so
        // a caller has to test for it before reading "scores".
        if (!r) return py::object(py::none());
        py::dict out;
        out["value_matrices"] = matrices_of(r->value_matrices);
        out["context_response"] = splits_of(r->context_response);
        out["scores"] = r->scores;
        return py::object(std::move(out));
      },
      py::arg("contexts"), py::arg("responses"), py::kw_only(), py::arg("summac_style") = false,
      py::arg("n_gram_list") = std::vector<int>{2, 3, 4, 5, 6}, py::arg("n_skip") = 2,
      py::arg("all_possible") = false);
  cls.def(
      "score_pieces",
      [](const Corvisk& d, const std::vector<std::string>& premises,
         const std::vector<std::string>& hypotheses) {
        metrics::faithfulness::ValueMatrix mtx;
        {
          py::gil_scoped_release release;
          // The matrix has one row per premise and one column per hypothesis, so with 2 premises
          // and 3 hypotheses Python gets two lists of three scores.
          mtx = d.score_pieces(premises, hypotheses);
        }
        return pyllm::Typed<Matrix>(matrix_rows(mtx));
      },
      py::arg("premises"), py::arg("hypotheses"));
  cls.def_property_readonly("scoring_fn", [](const Corvisk& d) {
    // As with Veltrane's property, this is a new function of one pair text around the stored
    // scorer, not the callable the detector was made with.
    return pyllm::Typed<ScorerFn>(pyllm::from_value(host::Value(d.scoring_fn())));
  });
  cls.def_property_readonly("max_seq_length", &Corvisk::max_seq_length);
}

void bind_blanc_score(py::module_& m) {
  py::class_<PyBlancScore> cls(m, "BlancScore", R"(The BLANC metric, as the host drives it.

    metric = BlancScore()
    metric.initialize({"configuration": {"record_level": True}})
    result = metric.compute(predictions=summaries, references=documents))");
  cls.def(py::init<>());
  cls.def("initialize", &PyBlancScore::initialize, py::arg("configuration") = py::none(),
          py::arg("options") = py::none());
  // add and add_batch share one method of PyBlancScore; the flag at the end of the call picks
  // which of the metric's two operations receives the tables.
  cls.def(
      "add",
      [](PyBlancScore& b, pyllm::OptionalTable s, pyllm::OptionalTable p, pyllm::OptionalTable r,
         pyllm::Config o) { b.add(s, p, r, o, /*batch=*/false); },
      py::arg("sources") = py::none(), py::arg("predictions") = py::none(),
      py::arg("references") = py::none(), py::arg("options") = py::none());
  cls.def(
      "add_batch",
      [](PyBlancScore& b, pyllm::OptionalTable s, pyllm::OptionalTable p, pyllm::OptionalTable r,
         pyllm::Config o) { b.add(s, p, r, o, /*batch=*/true); },
      py::arg("sources") = py::none(), py::arg("predictions") = py::none(),
      py::arg("references") = py::none(), py::arg("options") = py::none());
  cls.def("compute", &PyBlancScore::compute, py::arg("sources") = py::none(),
          py::arg("predictions") = py::none(), py::arg("references") = py::none(),
          py::arg("options") = py::none());
  cls.def("get_metric_type", &PyBlancScore::metric_type);
  cls.def("get_metric_group_type", &PyBlancScore::metric_group_type);
}

}  // namespace

void bind_metrics(py::module_& m) {
  // Comes first because the functions below look a metric up by name and need the runners
  // registered by the time they are called. Repeating it does no harm: the registration sits
  // behind a once_flag.
  pipeline::register_builtin_runners();
  m.def("metric_names", &pipeline::runner_names, "The metrics, by the names they are run under.");
  m.def(
      "release_models",
      [] {
        py::gil_scoped_release release;
        // Empties the one cache that prepare hands to its runs. The cache object itself stays, so
        // the next call simply loads its model again.
        session_models()->clear();
      },
      "Lets go of the models the metric functions loaded (they stay loaded between calls); "
      "a model is freed once nothing scoring holds it.");
  m.def(
      "metric_parameters",
      [](const std::string& metric) {
        py::list out;
        for (const pipeline::Parameter& p : pipeline::runner(metric).parameters())
          out.append(parameter_of(p));
        return out;
      },
      py::arg("metric"), "The settings of a metric: name, kind, help, required, default.");
  m.def(
      "record_columns",
      [](const std::string& metric) { return pipeline::runner(metric).record_columns(); },
      py::arg("metric"), "The entries of a per-record result of the metric, in order.");
  m.def(
      "part",
      [](const std::string& metric, py::object table, int jobs, bool validate,
         const py::kwargs& settings) {
        // validate=False turns off the whole-table checks in prepare and, unless on_bad_row is
        // given, the look for bad rows as well. That suits a partition of a table that was checked
        // as a whole before it was split.
        return pyllm::from_value(
            pipeline::part_to_value(part_of(metric, table, settings, jobs, validate)));
      },
      py::arg("metric"), py::arg("table"), py::kw_only(), py::arg("jobs") = 1,
      py::arg("validate") = true,
      "The part of one table: every per-record result, as `--shard 1/1` writes it. The "
      "metric's settings are keywords.");
  m.def(
      "score",
      [](const std::string& metric, py::object table, int jobs, const py::kwargs& settings) {
        // The single part goes through the same merge as the parts of a split table, so both ways
        // build their result with the same code.
        return merged({part_of(metric, table, settings, jobs, true)});
      },
      py::arg("metric"), py::arg("table"), py::kw_only(), py::arg("jobs") = 1,
      "The metric's result over a table, as `llm-metrics <metric>` prints it.");
  m.def(
      "flat",
      [](const std::string& metric, py::object table, const std::string& level, int jobs,
         const py::kwargs& settings) {
        const pipeline::MetricRunner& runner = pipeline::runner(metric);
        // Both checks on level run before part_of, so a misspelt level fails at once and not after
        // the table has been scored.
        if (level != "record" && level != "sentence")
          throw host::ValueError("level must be 'record' or 'sentence', got '" + level + "'");
        // Asks with an empty list of records: an empty optional means that the metric has no
        // sentence table. The dereference of the same call further down relies on this test.
        if (level == "sentence" && !runner.sentence_table(host::Value::list()))
          throw host::ValueError("metric '" + metric +
                                 "' has no sentences; its frame has level='record' only");
        std::vector<size_t> scored_rows;
        const pipeline::Part part = part_of(metric, table, settings, jobs, true, &scored_rows);
        raise_part_error(part);
        pipeline::FlatTable flat;
        {
          py::gil_scoped_release release;
          flat = level == "sentence" ? *runner.sentence_table(part.records)
                                     : runner.record_table(part.records);
        }
        // The table row of each flat row, through its record's id, for the frame to keep the
        // table's other columns beside the scores.
        std::unordered_map<std::string, size_t> row_of_record;
        const host::List& records = part.records.as_list();
        // Record r was scored from table row scored_rows[r]. If row 1 of four was skipped,
        // scored_rows is {0, 2, 3}, and the second record leads to row 2. Three sentences of that
        // record then give 2, 2, 2 in table_rows. The loop stops at the shorter of the two lists,
        // and emplace keeps the first row if a key comes twice.
        for (size_t r = 0; r < records.size() && r < scored_rows.size(); ++r)
          row_of_record.emplace(pipeline::record_key(records[r].get("record_id")), scored_rows[r]);
        const auto id_at = std::find(flat.columns.begin(), flat.columns.end(), "record_id");
        py::list rows, table_rows;
        for (const auto& row : flat.rows) {
          py::list cells;
          for (const host::Value& cell : row) cells.append(pyllm::from_value(cell));
          rows.append(cells);
          // The join goes through the record's id because a sentence table has a different number
          // of rows than there are records. Without a record_id column, or for an id that is not
          // found, the entry is None, so table_rows keeps one entry per flat row.
          const auto found =
              id_at == flat.columns.end()
                  ? row_of_record.end()
                  : row_of_record.find(pipeline::record_key(row[id_at - flat.columns.begin()]));
          table_rows.append(found == row_of_record.end() ? py::object(py::none())
                                                         : py::object(py::int_(found->second)));
        }
        py::dict out;
        out["columns"] = flat.columns;
        out["rows"] = rows;
        out["table_rows"] = table_rows;
        out["skipped_rows"] = pyllm::from_value(part.skipped_rows);
        out["scorer"] = pyllm::from_value(part.scorer);
        return out;
      },
      py::arg("metric"), py::arg("table"), py::kw_only(), py::arg("level") = "record",
      py::arg("jobs") = 1,
      "The flat table of a metric over a table ({'columns', 'rows', 'scorer'}): one row per "
      "record, or per sentence with level='sentence', as --format csv and --sentences "
      "write them.");
  m.def(
      "evaluate",
      [](const std::string& metric, py::object table, const std::string& label_column,
         double threshold, const std::string& labels, uint64_t seed, size_t resamples,
         bool page, int jobs, const std::optional<std::string>& positive_label,
         const py::kwargs& settings) {
        // Checked before the table is scored, since the two settings contradict each other
        // whatever the scores are.
        if (positive_label && labels == "numeric")
          throw host::ValueError("positive_label makes the labels binary (the positive label 1, "
                                 "any other 0); it does not go with labels='numeric'");
        Call call;
        // The label column is taken out of the table before the run is prepared, so the metric
        // does not see it. Its cells, one per table row, wait in call.labels.
        score_call(call, metric, table, settings, jobs, true, label_column);
        raise_part_error(call.part);
        // Declared outside the block because the guards inside it end first: the tuple is
        // returned, and its reference counted, with the GIL held in the ordinary way.
        py::tuple out;
        {
          py::gil_scoped_release release;
          // The labels of the rows scored (on_bad_row="skip" leaves some out).
          std::vector<host::Value> scored_labels;
          // Brings the labels into the order of the records, which are matched by position. With
          // labels {1, 0, 1} and row 1 skipped, scored_rows is {0, 2} and the labels become {1,
          // 1}, one per record.
          for (size_t row : call.scored_rows) scored_labels.push_back(call.labels[row]);
          const pipeline::LabelledScores joined = pipeline::labelled_scores(
              call.part.records.as_list(), metric, scored_labels, label_column,
              {.positive_label = positive_label, .hint = kPositiveLabelHint});
          host::Value figures = pipeline::evaluate(
              joined.scores, joined.labels,
              {.label_kind = pipeline::parse_label_kind(labels),
               .threshold = threshold,
               .seed = seed,
               .resamples = resamples});
          // Stays empty unless page is set, and the second entry of the returned tuple is then
          // None.
          std::optional<std::string> html;
          if (page)
            html = pipeline::evaluation_report_html(
                figures, joined.scores, joined.labels,
                {.title = metric + " on " + std::string(kSourceName),
                 .details = {{"label column", label_column},
                             {"metric", metric},
                             {"scorer", call.prepared.scorer_name},
                             {"rows skipped",
                              std::to_string(joined.missing_label) + " without a label, " +
                                  std::to_string(joined.missing_score) + " without a score"}}});
          // Added after the page has been built from figures; the page gets its counts of rows
          // left out through the details above.
          figures["skipped"] = joined.skipped();
          // The Python objects below need the GIL inside a block that released it. This guard ends
          // before the outer one, so the two undo each other in the right order.
          py::gil_scoped_acquire gil;
          out = py::make_tuple(pyllm::from_value(figures),
                               html ? py::object(py::str(*html)) : py::object(py::none()));
        }
        return out;
      },
      py::arg("metric"), py::arg("table"), py::kw_only(), py::arg("label_column"),
      py::arg("threshold") = 0.5, py::arg("labels") = "auto",
      py::arg("seed") = pipeline::kDefaultSeed, py::arg("resamples") = pipeline::kDefaultResamples,
      py::arg("page") = false, py::arg("jobs") = 1, py::arg("positive_label") = py::none(),
      "(figures, page): `llm-metrics evaluate <metric>` over a table with a label column; "
      "page is the --report HTML (or None).");
  m.def(
      "report",
      [](const std::string& metric, py::object table, int jobs, const py::kwargs& settings) {
        const pipeline::MetricRunner& runner = pipeline::runner(metric);
        // Asked before the scoring, so a metric without a report fails at once.
        if (!runner.has_report())
          throw host::ValueError("metric '" + metric + "' has no report");
        Call call;
        score_call(call, metric, table, settings, jobs, true);
        raise_part_error(call.part);
        // Holds to the end of the function: the rest works on host values and text, and pybind11
        // turns the returned page into a str after the guard is gone.
        py::gil_scoped_release release;
        // Every record is shown, also when the result itself has no per-record list.
        pipeline::Part with_records = call.part;
        // Set on a copy, so the part in call stays as the run made it. The shard is reset as well,
        // so that the copy is merged as a part standing alone.
        with_records.record_level = true;
        with_records.shard = {};
        const host::Value full = pipeline::merge({with_records});
        const host::List& records = call.part.records.as_list();
        std::string page;
        // The runner gets no list but a function that walks the records, handing its visitor a
        // record, the run's inputs and the table row. It may be called more than once, since it
        // starts from the first record each time. The page arrives in pieces through the last
        // argument and is put together in memory.
        runner.write_report(
            full,
            [&](const std::function<void(const host::Value&, const pipeline::MetricInputs&,
                                         size_t)>& visit) {
              // The row comes from scored_rows and not from r, so that a record is shown with its
              // own inputs when rows before it were skipped: with row 1 skipped, record 1 is shown
              // with the inputs of row 2.
              for (size_t r = 0; r < records.size(); ++r)
                visit(records[r], *call.prepared.inputs, call.scored_rows[r]);
            },
            std::string("input: ") + std::string(kSourceName) + ", scorer: " +
                call.prepared.scorer_name,
            call.prepared.run, [&](std::string_view piece) { page += piece; });
        return page;
      },
      py::arg("metric"), py::arg("table"), py::kw_only(), py::arg("jobs") = 1,
      "The HTML page `llm-metrics <metric> --report` writes, of a table.");
  m.def(
      "calibrate",
      [](py::object table, const std::string& label_column, const std::string& score_column,
         const std::string& split, double fraction, uint64_t seed,
         const std::optional<std::string>& group_column, double range_tolerance,
         const std::string& language, const std::optional<std::string>& positive_label) {
        // With these two values let through, split becomes a yes or no below: "dev" is true and
        // "all" is false.
        if (split != "dev" && split != "all")
          throw host::ValueError("split must be 'dev' or 'all', got '" + split + "'");
        // Read while the GIL is held; the fit itself then runs without it on this copy, with None
        // as group_column passed on as an empty name.
        const host::DataFrame held = pyllm::to_data_frame(table);
        host::Value map;
        {
          py::gil_scoped_release release;
          map = pipeline::calibrate_table(
                    held, {.label_column = label_column,
                           .score_column = score_column,
                           .split = split == "dev",
                           .fraction = fraction,
                           .seed = seed,
                           .group_column = group_column.value_or(""),
                           .range_tolerance = range_tolerance,
                           .language = std::string(
                               text::language_info(text::parse_language(language)).code),
                           .file = std::string(kSourceName),
                           .table_name = std::string(kSourceName),
                           .positive_label = positive_label,
                           .label_hint = kPositiveLabelHint})
                    .map;
        }
        return pyllm::from_value(map);
      },
      py::arg("table"), py::kw_only(), py::arg("label_column"),
      py::arg("score_column") = "faithfulness", py::arg("split") = "dev",
      py::arg("fraction") = 0.5, py::arg("seed") = 42, py::arg("group_column") = py::none(),
      py::arg("range_tolerance") = pipeline::CalibrationOptions{}.range_tolerance,
      py::arg("language") = "en", py::arg("positive_label") = py::none(),
      "The map `llm-metrics calibrate` writes, fitted on a table of scores and labels.");
  m.def(
      "check",
      [](const std::string& metric, py::object table, bool load_models,
         const py::kwargs& settings) {
        host::DataFrame held;
        // The prepared run is thrown away: what counts is whether preparing it raises. Warnings
        // are issued as for a real run, and a scorer passed in is checked for being callable but
        // not handed to a scoring run.
        prepare(metric, table, settings, 1, load_models, /*check_table=*/true, held);
      },
      py::arg("metric"), py::arg("table"), py::kw_only(), py::arg("load_models") = false,
      "Raises what score() would raise on this table before scoring any record, in the same "
      "order (the scoring model is loaded only with load_models).");
  m.def(
      "merge",
      [](py::handle parts) {
        std::vector<pipeline::Part> ps;
        // Counts the parts from 1 for the messages, so a malformed second entry is reported as
        // "part 2". An empty sequence reaches merge as an empty list of parts.
        size_t k = 0;
        for (py::handle p : parts)
          ps.push_back(pipeline::part_from_value(pyllm::to_value(p),
                                                 "part " + std::to_string(++k)));
        return merged(ps);
      },
      py::arg("parts"), "The result of one call over all the parts, as `llm-metrics merge`.");
  // The same function flat uses to match rows with records, so Python code that joins results by
  // id gets the same keys.
  m.def("record_key", [](py::handle id) { return pipeline::record_key(pyllm::to_value(id)); });

  bind_corvisk(m);  // first: Veltrane's operations name it in their signatures
  bind_veltrane(m);
  bind_blanc_score(m);
}
