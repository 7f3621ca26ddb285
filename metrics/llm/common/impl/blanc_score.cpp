/*
 * Adapts a loaded BLANC-help metric to the host's metric interface. Initialization checks the
 * library and the loader, loads the metric module and validates the configuration; it has to come
 * first, because the accessors throw on members that are still empty. Tables given to add or
 * add_batch go on to the loaded metric, while record ids are queued with the index their score
 * will have. Compute fetches the scores, pairs them with the queue and lays out one result map;
 * errors raised while scoring become an error record.
 */
#include "blanc_score.hpp"

#include <cxxabi.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <typeinfo>

#include "blanc_help/library.hpp"
#include "host/errors.hpp"
#include "host/paths.hpp"
#include "host/settings.hpp"
#include "host/summaries.hpp"
#include "host/version.hpp"

namespace blanc {

namespace {

constexpr const char* kBlancHint = "Please install `blanc` package to compute blanc metric";
constexpr const char* kEvaluateHint =
    "Please install evaluate package from Huggingface to compute blanc metric";

// The one import failure that means "not installed"; every other failure to import the
// BLANC implementation is a plain host::ImportError and gets no install hint.
class ImplementationMissing final : public host::ImportError {
 public:
  using host::ImportError::ImportError;
};

// "/a/b/lib.so" gives "/a/b" and a bare file name gives ".". A file directly under the root gives
// an empty string, which still works once the caller appends "/../".
std::string parent_dir(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Finds class BlancHelp in the BLANC implementation library. The library stays loaded, as an
// imported package does; nothing of it is used here.
void import_blanc_help(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only these two codes mean that the file is not there. Another failure, such as a denied
    // permission, takes the plain ImportError below, so initialize prints no install hint for it.
    if (errno == ENOENT || errno == ENOTDIR)
      throw ImplementationMissing("No module named 'blanc': the BLANC implementation library '" +
                                  path + "' is not installed");
    throw host::ImportError("BLANC implementation library '" + path +
                            "' cannot be read: " + std::strerror(errno));
  }
  blanc_help::open_library(path);
}

std::string demangled(const std::type_info& type) {
  int status = 0;
  // The returned buffer is allocated with malloc and belongs to the caller, hence the free below,
  // which also accepts null. When demangling fails, the raw type name is used.
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name != nullptr ? name : type.name();
  std::free(name);
  return out;
}

// The result refers into the table, so the table has to outlive it.
const std::vector<host::Value>& first_column(const std::optional<host::DataFrame>& table,
                                             const char* what) {
  if (!table)
    throw host::AttributeError(std::string("no ") + what +
                               " table was given, so it has no first column to read");
  return table->first_column();
}

host::Value as_list(const std::vector<host::Value>& cells) { return host::Value(host::List(cells)); }

// The accessors below call this when their member is still empty, so that use before initialize
// ends in an AttributeError and not in reading an empty optional or pointer.
[[noreturn]] void missing_member(const char* name) {
  throw host::AttributeError(std::string("'BlancScore' object has no attribute '") + name +
                             "': initialize has not run");
}

}  // namespace

std::string beside_module_parent(const std::string& file) {
  // The function's own address identifies the module that contains this code, so the path follows
  // the place the module was loaded from, not the working directory.
  const std::string module = host::module_path_of(reinterpret_cast<const void*>(&beside_module_parent));
  return parent_dir(module) + "/../" + file;
}

void BlancScore::initialize(const host::Value& configuration, const host::Value& options) {
  host::LLMMetric::initialize(host::Value(), options);
  try {
    import_blanc_help(beside_module_parent(blanc_help::kLibraryFileName));
  } catch (const ImplementationMissing&) {
    std::cout << kBlancHint << std::endl;
    throw;
  }
  // Checked after the library, so when both are missing, the hint for the library is the one
  // printed.
  if (!host::evaluate::available()) {
    host::ImportError error("No module named 'evaluate': this platform has no evaluation-library loader");
    std::cout << kEvaluateHint << std::endl;
    throw error;
  }
  // The configuration and the loaded metric have to be in place before initialize_parameters,
  // which reads the first and may make trial calls to the second.
  configuration_ = configuration;
  evaluate_ = host::evaluate::load(beside_module_parent(blanc_help::kModuleFileName));
  is_batch_call_ = false;
  initialize_parameters();
  // An empty list, an empty queue and a zero offset match the newly loaded metric, which has been
  // handed no records yet.
  records_scores_ = host::Value::list();
  pending_records_.clear();
  handed_over_ = 0;
}

void BlancScore::initialize_parameters() {
  // Read in two steps: the general value, or false, becomes the default for the value of this
  // metric in its groups, so the more specific entry wins. The general value is checked before it
  // can be overridden, so a bad one fails even when the specific entry is good.
  record_level_ = host::get_metric_parameter("record_level", *configuration_, /*default_value=*/false);
  host::checked_flag(*record_level_, "record_level");
  record_level_ = host::get_metric_parameter("record_level", *configuration_, get_metric_group_type(),
                                             get_metric_type(), *record_level_);
  // Text such as "false" would count as set: refused, naming the entry it came from.
  const std::string key = host::metric_parameter_key("record_level", *configuration_,
                                                     get_metric_group_type(), get_metric_type());
  host::checked_flag(*record_level_, key.empty() ? "record_level" : key);

  // How many workers a transformer masked LM spreads its passes over (a run's --threads);
  // the speed only, never a score.
  masked_lm_threads_ = host::get_metric_parameter("masked_lm_threads", *configuration_, host::Value());
  // Accepts an absent value or an integer from 0 to 1048576; anything else is refused before it
  // can reach the loaded metric.
  if (!masked_lm_threads_.is_absent() &&
      !(masked_lm_threads_.is_int64() && masked_lm_threads_.as_int() >= 0 && masked_lm_threads_.as_int() <= 1 << 20))
    throw host::TypeError("configuration key 'masked_lm_threads' must be a count of threads (0: all cores), got " +
                          std::string(masked_lm_threads_.kind_name()) + " " + masked_lm_threads_.repr());
  // The masked LM a run names travels with every call to BLANC-help (absent: the library's
  // process-wide choice, for callers that set it).
  masked_lm_ = host::get_metric_parameter("masked_lm", *configuration_, host::Value());
  if (!masked_lm_.is_absent()) {
    if (!masked_lm_.is_text())
      throw host::TypeError("configuration key 'masked_lm' must be \"builtin\" or a model "
                            "directory, got " + std::string(masked_lm_.kind_name()) + " " +
                            masked_lm_.repr());
    // Loaded here, so that a model that cannot be loaded fails before any record.
    evaluate().compute(with_language(host::Value::map()));
  }
  // Uses the same two steps as record_level. On a first initialize the trial call for the masked
  // LM has already run without a language, so the trial call below is the first to carry both
  // settings.
  language_ = host::get_metric_parameter("language", *configuration_, host::Value());
  language_ = host::get_metric_parameter("language", *configuration_, get_metric_group_type(),
                                         get_metric_type(), language_);
  if (!language_.is_absent()) {
    const std::string lkey = host::metric_parameter_key("language", *configuration_,
                                                        get_metric_group_type(), get_metric_type());
    if (!language_.is_text())
      throw host::TypeError("configuration key '" + (lkey.empty() ? "language" : lkey) +
                            "' must be a language code or name such as \"de\" or \"german\", "
                            "got " + std::string(language_.kind_name()) + " " + language_.repr());
    // BLANC-help knows the languages: an unknown one fails here rather than at the first score.
    evaluate().compute(with_language(host::Value::map()));
  }
}

// A setting that is absent adds no key. The thread count travels only with a named model: with
// masked_lm_threads 4 and no masked_lm, neither key is sent.
host::Value BlancScore::with_language(host::Value kwargs) const {
  if (!masked_lm_.is_absent()) kwargs["masked_lm"] = masked_lm_;
  if (!masked_lm_.is_absent() && !masked_lm_threads_.is_absent()) kwargs["masked_lm_threads"] = masked_lm_threads_;
  if (!language_.is_absent()) kwargs["language"] = language_;
  return kwargs;
}

std::string BlancScore::get_metric_type() const { return std::string(host::BLANC); }

host::Value BlancScore::get_metric_group_type() const {
  return host::Value::list({host::LLMTextMetricGroup::SUMMARIZATION.value,
                            host::LLMTextMetricGroup::GENERATION.value,
                            host::LLMTextMetricGroup::EXTRACTION.value,
                            host::LLMTextMetricGroup::QA.value, host::SHARED_GROUP});
}

host::evaluate::Metric& BlancScore::evaluate() const {
  if (!evaluate_) missing_member("evaluate");
  return *evaluate_;
}

bool BlancScore::is_batch_call() const {
  if (!is_batch_call_) missing_member("is_batch_call");
  return *is_batch_call_;
}

const host::Value& BlancScore::record_level() const {
  if (!record_level_) missing_member("record_level");
  return *record_level_;
}

const host::Value& BlancScore::records_scores() const {
  if (!records_scores_) missing_member("records_scores");
  return *records_scores_;
}

Tables BlancScore::pre_processing(const host::DataFrame* predictions,
                                  const host::DataFrame* references) {
  Tables out;
  // A null pointer leaves the optional empty, which first_column later turns into an error naming
  // the table.
  if (predictions != nullptr) out.predictions = *predictions;
  if (references != nullptr) out.references = *references;
  return out;
}

void BlancScore::add(const host::DataFrame* /*sources*/, const host::DataFrame* predictions,
                     const host::DataFrame* references, const host::Value& options) {
  accumulate(predictions, references, options, /*batch=*/false);
}

void BlancScore::add_batch(const host::DataFrame* /*sources*/, const host::DataFrame* predictions,
                           const host::DataFrame* references, const host::Value& options) {
  accumulate(predictions, references, options, /*batch=*/true);
}

void BlancScore::accumulate(const host::DataFrame* predictions, const host::DataFrame* references,
                            const host::Value& options, bool batch) {
  // Set before anything can throw and put back to false only by initialize. From here on, compute
  // takes the batch path and does not read the tables passed to it.
  is_batch_call_ = true;
  // Kept until the end of the call, because preds and refs refer into it.
  const Tables tables = pre_processing(predictions, references);
  const std::vector<host::Value>& preds = first_column(tables.predictions, "predictions");
  const std::vector<host::Value>& refs = first_column(tables.references, "references");
  const host::Value kwargs = with_language(
      host::Value::map({{"predictions", as_list(preds)}, {"references", as_list(refs)}}));
  if (batch)
    evaluate().add_batch(kwargs);
  else
    evaluate().add(kwargs);
  // Queued only after the hand-over succeeded, so an add that throws leaves no ids waiting. With 3
  // predictions handed over before and 2 now, the new ids get indexes 3 and 4, and the offset
  // moves on to 5.
  note_records(preds, refs, options, handed_over_);
  handed_over_ += preds.size();
}

host::Value BlancScore::compute(const host::DataFrame* /*sources*/, const host::DataFrame* predictions,
                                const host::DataFrame* references, const host::Value& options) {
  host::Value score_map = host::Value::map();
  try {
    if (is_batch_call()) {
      // No texts are passed: the scores come from what add and add_batch handed over.
      score_map = evaluate().compute(with_language(host::Value::map()));
    } else {
      pending_records_.clear();  // a direct compute's records are its own
      // Thrown inside the try, so a missing table gives an error record and not an exception.
      if (predictions == nullptr)
        throw host::ValueError("Predictions data is missing for computing blanc metric");
      if (references == nullptr)
        throw host::ValueError("Reference data is missing for computing blanc metric");
      const std::vector<host::Value>& preds = predictions->first_column();
      const std::vector<host::Value>& refs = references->first_column();
      score_map = evaluate().compute(with_language(
          host::Value::map({{"predictions", as_list(preds)}, {"references", as_list(refs)}})));
      note_records(preds, refs, options, 0);
    }
    // The summary itself is thrown away. The same call in lay_out_result runs outside the try, so
    // without this one a bad score would escape as an exception. It also comes before any
    // per-record entry is stored.
    host::get_summaries(score_map.at("scores"));  // a score that is not a number fails here
    take_record_scores(score_map.at("scores"));
  } catch (const host::Error& e) {
    score_map = get_error(std::string("Error: ") + e.what() + ". Stacktrace: " + e.trace());
  } catch (const std::exception& e) {
    score_map = get_error(std::string("Error: ") + e.what() + ". Stacktrace: " + demangled(typeid(e)) +
                          " raised outside the host's error kinds; no stack was recorded");
  }
  // The clone gives the result its own list, since records_scores_ keeps growing with later
  // computes until initialize replaces it. The flag is read outside the try, so on an object that
  // was never initialized its AttributeError reaches the caller.
  return lay_out_result(record_level().truth() ? records_scores().clone() : host::Value(),
                        score_map);
}

void BlancScore::note_records(const std::vector<host::Value>& predictions,
                              const std::vector<host::Value>& references, const host::Value& options,
                              size_t first) {
  host::Value record_ids = options.is_absent() ? host::Value() : host::get(options, "record_ids");
  if (record_ids.is_absent()) record_ids = host::generate_uuids(predictions.size());
  if (!record_level().truth()) return;
  const host::List& ids = record_ids.as_list();
  // The shortest of the three decides: 5 predictions, 5 references and 3 ids queue 3 entries, and
  // the other records get no entry of their own.
  const size_t n = std::min({predictions.size(), references.size(), ids.size()});
  for (size_t i = 0; i < n; ++i) pending_records_.emplace_back(ids[i], first + i);
}

// The loaded metric scores every record it was handed in one pass; the per-record entries are
// those scores (scoring each record again on its own would double a run's work, for the same
// numbers: a record's score does not depend on the records scored with it).
void BlancScore::take_record_scores(const host::Value& scores) {
  // The reference is const, yet push_back through it changes the list that records_scores_ holds.
  const host::Value& entries = records_scores();
  for (const auto& [id, index] : pending_records_) {
    // An id whose index lies past the returned scores is dropped without an error: with 4 scores,
    // index 4 gets no entry.
    if (index >= scores.size()) continue;
    entries.push_back(host::Value::map({{"record_id", id}, {std::string(host::BLANC), scores[index]}}));
  }
  // Emptied so that the next compute does not list the same records again.
  pending_records_.clear();
}

}  // namespace blanc

extern "C" LLM_METRICS_EXPORT const host::ModuleInfo* llm_metrics_module() {
  // Built on the first call and kept, so the returned pointer stays valid while the module is
  // loaded. The class is registered when the host runs the callback, not when the module is
  // loaded.
  static const host::ModuleInfo info{host::kModuleApiVersion, "blanc", [] {
    host::service_provider<host::LLMMetric>::register_class<blanc::BlancScore>("BlancScore");
  }};
  return &info;
}
