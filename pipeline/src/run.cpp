/*
 * Scores a table with the faithfulness or the BLANC metric on several threads, one shard at a
 * time, and joins the shards' parts into one result. The input builders split the table into
 * columns and ids; run_faithfulness and run_blanc give PartRun a chunk scorer, and PartRun spreads
 * the rows over threads and returns a Part. merge needs exactly one Part for each shard. Records
 * read back from a JSONL file form a map keyed by record_key, the form in which a resumed run
 * looks up the rows it can skip. Row ranges are half-open and zero-based, while shard numbers in
 * text and in written parts start at 1.
 */
#include "pipeline/run.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <fstream>
#include <mutex>
#include <thread>
#include <tuple>

#include "faithfulness/veltrane.hpp"
#include "host/errors.hpp"
#include "host/metric.hpp"
#include "host/paths.hpp"
#include "host/summaries.hpp"
#include "models/prefetch.hpp"

#include <dlfcn.h>

#if __has_include("blanc_help/library.hpp")
#include "blanc_help/library.hpp"
// Set only when the header is found; load_blanc otherwise refuses every masked LM except
// "builtin".
#define LLM_METRICS_HAVE_BLANC_HELP 1
#endif

namespace pipeline {

namespace {

std::string list_names(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
  return out;
}

void require_column(const host::DataFrame& table, const std::string& column,
                    std::string_view what, std::string_view source_name) {
  if (!table.has_column(column))
    throw host::KeyError(std::string(what) + " column '" + column + "' not in " +
                         std::string(source_name) + "; columns: " + list_names(table.columns()));
}

// The id column: the one asked for (which must exist), else "id" when present.
std::optional<std::string> id_column_of(const host::DataFrame& table,
                                        const std::optional<std::string>& asked,
                                        std::string_view source_name) {
  // A column that was asked for by name must exist, but a table without an "id" column is fine and
  // leads to numbered rows.
  if (asked) {
    require_column(table, *asked, "id", source_name);
    return asked;
  }
  if (table.has_column("id")) return std::string("id");
  return std::nullopt;
}

// Without an id column the ids are the texts "1", "2" and so on. They number the whole table, not
// the shard, so a row has the same id however the table is split.
host::Value record_ids_of(const host::DataFrame& table, const std::optional<std::string>& id) {
  if (id) return host::Value(host::List(table.column(*id)));
  host::List ids;
  ids.reserve(table.num_rows());
  for (size_t r = 0; r < table.num_rows(); ++r) ids.emplace_back(std::to_string(r + 1));
  return host::Value(std::move(ids));
}

host::Value slice_list(const host::Value& list, size_t begin, size_t end) {
  const host::List& l = list.as_list();
  // Clamping end first and begin to it afterwards keeps the range valid: for 5 elements, [4, 8)
  // gives one element and [6, 8) an empty list.
  end = std::min(end, l.size());
  begin = std::min(begin, end);
  return host::Value(host::List(l.begin() + static_cast<std::ptrdiff_t>(begin),
                                l.begin() + static_cast<std::ptrdiff_t>(end)));
}

// Rows still to score, grouped into runs of consecutive rows of at most `chunk` records.
struct Chunk {
  // Row numbers of the whole table, not offsets into the shard.
  size_t begin, end;
};

// Splits rows [begin, end) into `jobs` contiguous ranges and each into chunks of rows that are
// not done yet.
std::vector<std::vector<Chunk>> plan(size_t begin, size_t end, int jobs, size_t chunk,
                                     const std::vector<bool>& done) {
  const size_t n = end - begin;
  const size_t j = static_cast<size_t>(std::max(1, jobs));
  // Never more ranges than rows, and one empty range when there are no rows: 3 rows with 8 jobs
  // give 3 ranges.
  std::vector<std::vector<Chunk>> out(std::min(j, std::max<size_t>(n, 1)));
  for (size_t t = 0; t < out.size(); ++t) {
    // Threads divide the rows by the same rule as shards do, so range sizes differ by at most one
    // row.
    const auto [b, e] = shard_rows(n, {t, out.size()});
    size_t r = begin + b;
    // A chunk ends at a done row, at its size limit or at the end of the range. With rows 0 to 5,
    // row 2 done and a limit of 2, one job gets [0, 2), [3, 5) and [5, 6).
    while (r < begin + e) {
      if (done[r - begin]) {
        ++r;
        continue;
      }
      // The limit below is raised to at least 1; with 0 the loop would add empty chunks forever.
      size_t s = r;
      while (r < begin + e && !done[r - begin] && r - s < std::max<size_t>(chunk, 1)) ++r;
      out[t].push_back({s, r});
    }
  }
  return out;
}

// Runs `work(job)` on one thread per job and rethrows the first failure.
void run_jobs(size_t jobs, const std::function<void(size_t)>& work) {
  // A single job runs on the calling thread, and its exception simply passes through.
  if (jobs <= 1) {
    if (jobs == 1) work(0);
    return;
  }
  // Each thread writes only its own slot, so no lock is needed. The first failure is that of the
  // lowest job number, not the earliest in time.
  std::vector<std::exception_ptr> errors(jobs);
  std::vector<std::thread> threads;
  threads.reserve(jobs);
  for (size_t j = 0; j < jobs; ++j)
    threads.emplace_back([&, j] {
      // An exception that left the thread function would end the process, so it is stored and
      // rethrown by the caller.
      try {
        work(j);
      } catch (...) {
        errors[j] = std::current_exception();
      }
    });
  // All threads are joined before anything is rethrown, since they use the caller's variables by
  // reference and destroying a running thread object ends the process.
  for (auto& t : threads) t.join();
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
}

std::vector<bool> done_rows(const host::Value& ids, size_t begin, size_t end,
                            const host::Value& done) {
  std::vector<bool> out(end - begin, false);
  if (!done.is_map() || done.as_map().empty()) return out;
  // The result is indexed from the start of the shard. Rows that share an id count as done
  // together.
  for (size_t r = begin; r < end; ++r) out[r - begin] = done.contains(record_key(ids[r]));
  return out;
}

// What scoring a part takes for either metric: the shard's rows, those a resumed run already
// has, the chunks each thread scores, and the per-record results gathered by row and reported
// as each chunk finishes.
class PartRun {
 public:
  // A thread's scorer: the per-record results of a chunk's rows, in row order, or nullopt to
  // stop that thread (the metric has recorded why).
  using ChunkScorer = std::function<std::optional<host::List>(const Chunk&)>;

  PartRun(const host::Value& record_ids, size_t rows, const RunOptions& options)
      : ids_(record_ids), options_(options) {
    // The row range comes first, because the done flags and the plan below are built from it.
    std::tie(begin_, end_) = shard_rows(rows, options.shard);
    done_ = done_rows(ids_, begin_, end_, options.done);
    jobs_ = plan(begin_, end_, options.jobs, options.chunk_records, done_);
    // Full size from the start, so threads can fill separate elements without a lock and without
    // the vector moving.
    records_.resize(end_ - begin_);
  }

  // One scorer per thread (`make_scorer` runs on that thread), then every chunk of the thread.
  void run(const std::function<ChunkScorer()>& make_scorer) {
    // Guards only the finished count; the records need no lock because chunks do not overlap.
    std::mutex mu;
    size_t finished = 0;
    run_jobs(jobs_.size(), [&](size_t j) {
      // A thread whose rows are all done returns before a scorer is made, which saves building a
      // metric object for nothing.
      if (jobs_[j].empty()) return;
      const ChunkScorer score = make_scorer();
      for (const Chunk& c : jobs_[j]) {
        const std::optional<host::List> got = score(c);
        // Stops this thread alone. The others carry on, and the rows left here keep default
        // values.
        if (!got) return;
        // Bounded both ways: surplus results are ignored, and rows without a result keep default
        // values.
        for (size_t k = 0; k < got->size() && c.begin + k < c.end; ++k)
          records_[c.begin + k - begin_] = (*got)[k];
        size_t now;
        {
          // The count is copied under the lock, but the callbacks below run outside it. They can
          // therefore run on several threads at once, and a smaller count may be reported after a
          // larger one.
          std::lock_guard lock(mu);
          // Counts only rows scored in this run, not those carried over from the resumed one.
          finished += c.end - c.begin;
          now = finished;
        }
        if (options_.on_record)
          for (size_t k = c.begin; k < c.end; ++k) options_.on_record(records_[k - begin_]);
        if (options_.on_progress) options_.on_progress(now);
      }
    });
  }

  // The part's rows and records: scored ones and those of the resumed run, in row order.
  Part part(std::string metric, bool record_level) const {
    // Meant to be called after run(), since rows not yet scored would go in as default values. The
    // total covers all rows of the shard, done or newly scored.
    Part p;
    p.metric = std::move(metric);
    p.shard = options_.shard;
    p.total_records = end_ - begin_;
    p.record_level = record_level;
    for (size_t r = begin_; r < end_; ++r)
      p.records.push_back(done_[r - begin_] ? options_.done.at(record_key(ids_[r]))
                                            : records_[r - begin_]);
    return p;
  }

 private:
  // Held by reference, so the ids and the options must outlive this object.
  const host::Value& ids_;
  const RunOptions& options_;
  size_t begin_ = 0, end_ = 0;
  // This and records_ are indexed by row minus begin_.
  std::vector<bool> done_;
  std::vector<std::vector<Chunk>> jobs_;
  std::vector<host::Value> records_;
};

}  // namespace

// The response column becomes the predictions, and every other column except the id goes to the
// sources in table order.
FaithfulnessInputs faithfulness_inputs(const host::DataFrame& table,
                                       const FaithfulnessColumns& columns,
                                       std::string_view source_name) {
  require_column(table, columns.response_column, "response", source_name);
  std::optional<std::string> id = id_column_of(table, columns.id_column, source_name);
  // When the id column is also the response column, it serves as the response and the rows are
  // numbered instead.
  if (id && *id == columns.response_column) id.reset();
  std::vector<std::string> input_columns;
  for (const std::string& name : table.columns())
    if (name != columns.response_column && !(id && name == *id)) input_columns.push_back(name);
  return {table.select(input_columns), table.select({columns.response_column}),
          record_ids_of(table, id)};
}

// Passes on just the document and the summary, unlike faithfulness_inputs, and an id column may be
// one of those two.
BlancInputs blanc_inputs(const host::DataFrame& table, const BlancColumns& columns,
                         std::string_view source_name) {
  require_column(table, columns.document_column, "document", source_name);
  require_column(table, columns.summary_column, "summary", source_name);
  const std::optional<std::string> id = id_column_of(table, columns.id_column, source_name);
  return {table.select({columns.summary_column}), table.select({columns.document_column}),
          record_ids_of(table, id)};
}

// Each number must fill its side of the slash completely. from_chars skips no spaces and takes no
// minus sign for an unsigned type, so " 2/8", "2/8x" and "-1/4" are all refused, as are an empty
// side and a number too large for the type.
Shard parse_shard(std::string_view text) {
  const size_t slash = text.find('/');
  size_t i = 0, n = 0;
  bool ok = slash != std::string_view::npos;
  if (ok) {
    const auto a = std::from_chars(text.data(), text.data() + slash, i);
    const auto b = std::from_chars(text.data() + slash + 1, text.data() + text.size(), n);
    ok = a.ec == std::errc() && a.ptr == text.data() + slash && b.ec == std::errc() &&
         b.ptr == text.data() + text.size() && n >= 1 && i >= 1 && i <= n;
  }
  if (!ok)
    throw host::ValueError("shard must be I/N with 1 <= I <= N (e.g. 2/8), got '" +
                           std::string(text) + "'");
  // The index is zero-based from here on: 2/8 becomes index 1 of 8.
  return {i - 1, n};
}

// The first rows % count shards take one extra row each. Ten rows in 4 shards give [0, 3), [3, 6),
// [6, 8) and [8, 10), which are contiguous and cover every row once. The count must not be zero.
std::pair<size_t, size_t> shard_rows(size_t rows, const Shard& shard) {
  const size_t base = rows / shard.count, extra = rows % shard.count;
  const size_t begin = shard.index * base + std::min(shard.index, extra);
  return {begin, begin + base + (shard.index < extra ? 1 : 0)};
}

// Absent keys pass. A value of the wrong type throws TypeError and one out of range ValueError,
// and the first problem found ends the check.
void check_faithfulness_config(const host::Value& config, const std::string& group) {
  // Throws on every path, so the code after a call can rely on the type just checked.
  auto fail = [](const std::string& key, const std::string& want, const host::Value& v,
                 bool range) -> void {
    const std::string text = "configuration key '" + key + "' must be " + want + ", got " +
                             std::string(v.kind_name()) + " " + v.repr();
    if (range) throw host::ValueError(text);
    throw host::TypeError(text);
  };
  const host::Value columns = config.get("context_columns");
  if (!columns.is_absent()) {
    if (!columns.is_list()) fail("context_columns", "a list of column names", columns, false);
    for (const host::Value& c : columns.as_list())
      if (!c.is_text()) fail("context_columns", "a list of column names", columns, false);
  }
  const host::Value question = config.get("question_column");
  if (!question.is_absent() && !question.is_text())
    fail("question_column", "a column name", question, false);
  const host::Value groupv = config.get(group);
  // A falsy value that is not a map passes as if the group had not been given.
  if (groupv.truth() && !groupv.is_map()) fail(group, "an object", groupv, false);
  const host::Value metric = groupv.is_map() ? groupv.get("faithfulness") : host::Value();
  if (metric.truth() && !metric.is_map()) fail(group + ".faithfulness", "an object", metric, false);
  if (!metric.is_map()) return;
  // The types of all three keys are checked before any range, so ngrams 0 together with a text for
  // nskip reports nskip.
  for (const char* key : {"ngrams", "nskip", "attributions_count"}) {
    const host::Value v = metric.get(key);
    if (!v.is_absent() && !v.is_int())
      fail(group + ".faithfulness." + key, "an integer", v, false);
  }
  for (const char* key : {"ngrams", "nskip"}) {
    const host::Value v = metric.get(key);
    if (v.is_int() && v.as_int() < 1) fail(group + ".faithfulness." + key, "at least 1", v, true);
  }
  const host::Value count = metric.get("attributions_count");
  // Zero is allowed here, unlike for the two keys above.
  if (count.is_int() && count.as_int() < 0)
    fail(group + ".faithfulness.attributions_count", "0 or more", count, true);
}

// Makes the same check as run_faithfulness does when options.validate is set, but scores nothing.
void validate_faithfulness(const host::Value& config, const std::string& metric_group,
                           const FaithfulnessInputs& inputs) {
  metrics::faithfulness::Veltrane checker(config, host::Value(metric_group), inputs.record_ids);
  checker.validate_table(inputs.sources, inputs.predictions);
}

// The name "builtin" skips the choice of a masked LM; the BLANC module at the end is loaded either
// way.
void load_blanc(const std::string& masked_lm) {
  if (masked_lm != "builtin") {
#ifndef LLM_METRICS_HAVE_BLANC_HELP
    throw host::ImportError("this build has no BLANC implementation; cannot use masked LM '" +
                            masked_lm + "'");
#else
    // The masked LM is a process-wide choice of the BlancHelp library, which lies beside the
    // BLANC-help module; the library is reached the way the metric reaches it, by location.
    const std::string path =
        host::module_root() + "/metrics/llm/common/" + blanc_help::kLibraryFileName;
    // RTLD_NOW makes unresolved symbols fail here instead of at a later call, and RTLD_LOCAL keeps
    // the library's symbols out of the lookup for others. Opening the same file again gives the
    // copy already loaded, so a choice made here holds for later users.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
      throw host::ImportError("BLANC implementation library '" + path +
                              "' could not be loaded: " + ::dlerror());
    auto entry = reinterpret_cast<blanc_help::LibraryEntry>(
        ::dlsym(handle, blanc_help::kLibraryEntrySymbol));
    // The symbol is tested before it is called, since dlsym gives null when the library does not
    // export it.
    if (entry == nullptr || entry() == nullptr)
      throw host::ImportError("'" + path + "' is not the BLANC implementation library");
    entry()->set_masked_lm(masked_lm);  // the library stays loaded for the metric to use
#endif
  }
  host::load_module(host::module_root() + "/metrics/llm/common/impl/libblanc.so");
}

// A failure while scoring leaves as an exception through run_jobs, whereas run_blanc records a
// failed result in its Part.
Part run_faithfulness(const host::Value& config, const std::string& metric_group,
                      const FaithfulnessInputs& inputs, const RunOptions& options) {
  using metrics::faithfulness::Veltrane;
  // One check of the whole table, so that a part fails exactly when a single call would.
  Veltrane checker(config, host::Value(metric_group), inputs.record_ids);
  if (options.validate) checker.validate_table(inputs.sources, inputs.predictions);

  // Takes the row count of the whole table; PartRun narrows it to the shard.
  PartRun run(inputs.record_ids, inputs.sources.num_rows(), options);
  run.run([&]() -> PartRun::ChunkScorer {
    // One metric object per thread: an object serves one call at a time.
    auto metric = std::make_shared<Veltrane>(config.clone(), host::Value(metric_group),
                                             host::Value::list());
    // The metric is captured by shared pointer because std::function needs a copyable callable; it
    // lives as long as the scorer and is reused for each chunk of the thread.
    return [&, metric](const Chunk& c) -> std::optional<host::List> {
      const host::DataFrame predictions = inputs.predictions.slice(c.begin, c.end);
      // The metric was built with an empty id list, so the ids must be set to match the rows of
      // each chunk before it is scored.
      metric->record_ids = slice_list(inputs.record_ids, c.begin, c.end);
      // A model's calls for the chunk are scored ahead, in batches on all its threads.
      return models::score_prefetched([&] {
        // Sliced inside the callable, so that each call of it starts from a fresh table.
        host::DataFrame sources = inputs.sources.slice(c.begin, c.end);
        return metric->score_records(sources, predictions, {.validate = false}).records.as_list();
      });
    };
  });
  return run.part("faithfulness", checker.record_level.truth());
}

namespace {

// Every call gives a separate object, initialized before it is handed out, so no two threads share
// one.
std::unique_ptr<host::LLMMetric> new_blanc_metric(const host::Value& configuration) {
  std::unique_ptr<host::LLMMetric> metric =
      host::service_provider<host::LLMMetric>::create("BlancScore");
  metric->initialize(host::Value::map({{"configuration", configuration}}));
  return metric;
}

}  // namespace

// A result with an "error" entry does not throw: it ends its thread and becomes the error of the
// Part.
Part run_blanc(const host::Value& configuration, const BlancInputs& inputs,
               const RunOptions& options) {
  const std::string blanc_key(host::BLANC);
  PartRun run(inputs.record_ids, inputs.predictions.num_rows(), options);
  // Guards error and first, which the scorers of all threads write.
  std::mutex mu;
  // The failure, and the result giving the record-level switch and the extra entries, of the
  // earliest row, so that the part does not depend on which thread finished first.
  // Only the earliest is kept: a result holds every per-record entry its metric object made.
  std::optional<std::pair<size_t, host::Value>> error, first;
  run.run([&]() -> PartRun::ChunkScorer {
    std::shared_ptr<host::LLMMetric> metric = new_blanc_metric(configuration);
    return [&, metric](const Chunk& c) -> std::optional<host::List> {
      const host::DataFrame predictions = inputs.predictions.slice(c.begin, c.end);
      const host::DataFrame references = inputs.references.slice(c.begin, c.end);
      const host::Value ids = slice_list(inputs.record_ids, c.begin, c.end);
      const host::Value result = metric->compute(nullptr, &predictions, &references,
                                                 host::Value::map({{"record_ids", ids}}));
      const bool failed = result.contains("error");
      {
        std::lock_guard lock(mu);
        // Compared by first row, not by time: a result for row 40 that arrives first is replaced
        // when the one for row 0 comes in.
        auto& earliest = failed ? error : first;
        if (!earliest || c.begin < earliest->first) earliest.emplace(c.begin, result);
      }
      // Only this thread stops. The others run on and can still replace the error with one from an
      // earlier row, which makes the outcome independent of timing.
      if (failed) return std::nullopt;
      // Each pair is scored on its own, so the aggregate's scores are the records' scores.
      const host::List& scores = result.at("scores").as_list();
      // Pairs ids and scores by position, so the metric has to return one score for each row of
      // the chunk, in row order.
      host::List records;
      for (size_t k = 0; k < c.end - c.begin; ++k)
        records.push_back(host::Value::map({{"record_id", ids[k]}, {blanc_key, scores.at(k)}}));
      return records;
    };
  });
  // After a failure the records already scored are dropped. The record-level switch given here has
  // no effect in merge, which returns the error before comparing switches.
  if (error) {
    Part part = run.part("blanc", false);
    part.records = host::Value::list();
    part.error = error->second;
    return part;
  }
  // The record-level switch as the metric resolves it, also when this part scored nothing.
  const host::DataFrame none = inputs.predictions.slice(0, 0);
  const host::Value first_result =
      first ? first->second
            : new_blanc_metric(configuration)->compute(nullptr, &none, &none, host::Value::map());
  Part part = run.part("blanc", first_result.contains("record_level_metrics"));
  // The loaded metric's other entries (its model name), kept once for the merged result.
  const host::Value summary_keys = host::get_summaries(host::Value::list());
  for (const auto& [k, v] : first_result.as_map())
    if (k != "record_level_metrics" && k != "scores" && !summary_keys.contains(k))
      part.extra[k] = v;
  return part;
}

// Parts may come in any order, as each is placed by its shard index.
host::Value merge(const std::vector<Part>& parts) {
  if (parts.empty()) throw host::ValueError("no parts");
  std::vector<const Part*> order(parts.size(), nullptr);
  const Part& first = parts.front();
  if (first.shard.count != parts.size())
    throw host::ValueError("the parts are shards of " + std::to_string(first.shard.count) +
                           ", but " + std::to_string(parts.size()) + " were given");
  for (const Part& p : parts) {
    if (p.metric != first.metric)
      throw host::ValueError("parts of different metrics ('" + first.metric + "' and '" +
                             p.metric + "')");
    if (p.shard.count != first.shard.count)
      throw host::ValueError("parts split into different numbers of shards");
    // With as many parts as shards, the same count in each and no index used twice, every slot of
    // order is filled once the loop ends, so the loops below need no null check.
    if (p.shard.index >= order.size() || order[p.shard.index] != nullptr)
      throw host::ValueError("shard " + std::to_string(p.shard.index + 1) + "/" +
                             std::to_string(p.shard.count) + " given twice");
    order[p.shard.index] = &p;
  }
  // With several failed parts, the error of the lowest shard is returned and no records are
  // merged.
  for (const Part* p : order)
    if (!p->error.is_absent()) return p->error;
  for (const Part* p : order)
    if (p->record_level != first.record_level)
      throw host::ValueError("parts with different record_level settings");

  host::Value records = host::Value::list();
  size_t total = 0;
  // Shards are contiguous ranges, so joining them in index order restores the row order of the
  // table.
  for (const Part* p : order) {
    for (const host::Value& r : p->records.as_list()) records.push_back(r);
    // Adds up the rows each part covered, separately from the number of records it holds.
    total += p->total_records;
  }
  if (first.metric == "faithfulness")
    return metrics::faithfulness::Veltrane::summarize(records, total, first.record_level);
  if (first.metric != "blanc") throw host::ValueError("unknown metric '" + first.metric + "'");

  // As the BLANC metric lays out its result: the per-record list first, then the loaded
  // metric's entries, then the summary statistics of the scores.
  const std::string blanc_key(host::BLANC);
  host::Value scores = host::Value::list();
  for (const host::Value& r : records.as_list()) scores.push_back(r.at(blanc_key));
  host::Value result = host::Value::map();
  if (first.record_level) result["record_level_metrics"] = records;
  result["scores"] = scores;
  // The extra entries come from the first shard that has some; those of later shards are not
  // compared.
  for (const Part* p : order)
    if (!p->extra.as_map().empty()) {
      for (const auto& [k, v] : p->extra.as_map()) result[k] = v;
      break;
    }
  const host::Value summaries = host::get_summaries(scores);  // kept alive while walked
  for (const auto& [k, v] : summaries.as_map()) result[k] = v;
  return result;
}

// ---- Files ----

std::string record_key(const host::Value& record_id) { return record_id.dump(); }

namespace {

// JSON has no NaN, so a null read back stands for a missing score. Lists and maps are rebuilt at
// every depth, and other values are returned unchanged.
host::Value nulls_to_nan(const host::Value& v) {
  if (v.is_absent()) return host::Value::missing();
  if (v.is_list()) {
    host::Value out = host::Value::list();
    for (const host::Value& e : v.as_list()) out.push_back(nulls_to_nan(e));
    return out;
  }
  if (v.is_map()) {
    host::Value out = host::Value::map();
    for (const auto& [k, e] : v.as_map()) out[k] = nulls_to_nan(e);
    return out;
  }
  return v;
}

}  // namespace

host::Value record_from_json_value(const host::Value& record) {
  if (!record.is_map()) throw host::ValueError("a per-record result must be a JSON object");
  host::Value out = host::Value::map();
  // A null record_id is kept as it is, because its key must match the one made from the table's
  // own id.
  for (const auto& [k, v] : record.as_map()) out[k] = k == "record_id" ? v : nulls_to_nan(v);
  return out;
}

host::Value part_to_value(const Part& part) {
  // Written from 1, as in the I/N text, so index 0 of 4 becomes the list 1, 4; part_from_value
  // subtracts the 1 again.
  host::Value shard = host::Value::list(
      {static_cast<int64_t>(part.shard.index + 1), static_cast<int64_t>(part.shard.count)});
  return host::Value::map({{"llm_metrics_part", 1},
                           {"metric", part.metric},
                           {"shard", shard},
                           {"total_records", static_cast<int64_t>(part.total_records)},
                           {"record_level", part.record_level},
                           {"extra", part.extra},
                           {"error", part.error},
                           {"records", part.records}});
}

Part part_from_value(const host::Value& v, std::string_view origin) {
  const std::string where(origin);
  // Only the presence of the marker key is tested, not its value.
  if (!v.is_map() || !v.contains("llm_metrics_part"))
    throw host::ValueError(where + ": not a part written by --shard");
  try {
    Part p;
    p.metric = v.at("metric").as_text();
    const host::Value& shard = v.at("shard");
    const int64_t i = shard[0].as_int(), n = shard[1].as_int();
    // Tested while still signed, since a negative number converted to size_t would turn into a
    // huge index.
    if (n < 1 || i < 1 || i > n) throw host::ValueError("bad shard " + shard.repr());
    p.shard = {static_cast<size_t>(i - 1), static_cast<size_t>(n)};
    p.total_records = static_cast<size_t>(v.at("total_records").as_int());
    p.record_level = v.at("record_level").as_bool();
    // The entries extra and error may be left out and are read with get; the others are required.
    const host::Value extra = v.get("extra");
    p.extra = extra.is_map() ? extra : host::Value::map();
    p.error = v.get("error");
    for (const host::Value& r : v.at("records").as_list())
      p.records.push_back(record_from_json_value(r));
    return p;
  } catch (const host::Error& e) {
    // Adds the origin to the message, so that the user can tell which of several parts is bad.
    throw host::ValueError(where + ": malformed part: " + e.what());
  }
}

// A file that cannot be opened gives an empty map, so a first run starts with nothing done.
host::Value read_records_jsonl(const std::string& path) {
  host::Value done = host::Value::map();
  std::ifstream in(path, std::ios::binary);
  if (!in) return done;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // A file whose last line has no newline was cut short: its last record may be incomplete.
  in.clear();
  // The read loop ended with the stream in a failed state, in which seeking does nothing; this
  // works because the flags were cleared just before.
  in.seekg(0, std::ios::end);
  // The size is tested first because seeking one byte back from the end fails in an empty file,
  // which counts as ending cleanly.
  const bool ends_cleanly = in.tellg() == 0 || [&] {
    in.seekg(-1, std::ios::end);
    return in.get() == '\n';
  }();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find_first_not_of(" \t\r") == std::string::npos) continue;
    host::Value v;
    try {
      v = host::Value::parse(lines[i]);
    } catch (const host::ValueError& e) {
      // Only an unparsable last line without a newline is dropped, and its row is then scored
      // again. The same line is kept if it parses, and a bad line elsewhere is an error.
      if (i + 1 == lines.size() && !ends_cleanly) break;
      throw host::ValueError(path + ":" + std::to_string(i + 1) + ": " + e.what());
    }
    if (!v.is_map() || !v.contains("record_id"))
      throw host::ValueError(path + ":" + std::to_string(i + 1) +
                             ": not a per-record result (no \"record_id\")");
    // When an id occurs more than once, the last line wins.
    done[record_key(v.at("record_id"))] = record_from_json_value(v);
  }
  return done;
}

}  // namespace pipeline
