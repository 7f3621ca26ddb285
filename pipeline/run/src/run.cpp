/*
 * Scores a table with a metric and merges the scored shards into one result. run_part() cuts its
 * shard into chunks, run_stream() hands them to the job threads, and score_chunk() falls back to
 * one record at a time when a chunk fails. The resulting Part can be turned into JSON and read
 * back, and merge() or merge_stored() checks that the parts form one whole run before the metric
 * summarizes their records in row order. Metrics are MetricRunner objects looked up by name in a
 * registry guarded by a mutex, and the hooks they need not override have defaults here.
 */
#include "pipeline/run.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <charconv>
#include <exception>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include "host/digest.hpp"
#include "host/errors.hpp"
#include "host/thread_pool.hpp"
#include "pipeline/bad_rows.hpp"
#include "pipeline/columns.hpp"
#include "pipeline/metric_runner.hpp"
#include "pipeline/streamed.hpp"

namespace pipeline {

namespace {

// Runs `work(job)` on one thread per job (the calling one for a single job, so that what
// the caller set up for its thread, a server's batch route, applies) and rethrows the first
// failure.
void run_jobs(size_t jobs, const std::function<void(size_t)>& work) {
  if (jobs <= 1) {
    if (jobs == 1) work(0);
    return;
  }
  host::ThreadPool pool(static_cast<int>(jobs));
  pool.run(static_cast<int>(jobs), [&](int j) { work(static_cast<size_t>(j)); });
}

}  // namespace

// Turns the 1-based "2/8" into index 1 of 8. Both numbers must use up their whole side of the
// slash, so "2/8x", " 2/8", "/8" and numbers too large for size_t are refused.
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
  return {i - 1, n};
}

// The first `extra` shards take one row more than the others. 10 rows in 4 shards give base 2 and
// extra 2, so the ranges are 0-3, 3-6, 6-8 and 8-10, end excluded. With more shards than rows the
// last ones are empty. The count must not be 0.
std::pair<size_t, size_t> shard_rows(size_t rows, const Shard& shard) {
  const size_t base = rows / shard.count, extra = rows % shard.count;
  const size_t begin = shard.index * base + std::min(shard.index, extra);
  return {begin, begin + base + (shard.index < extra ? 1 : 0)};
}

void check_jobs(long long jobs) {
  if (jobs < 1 || jobs > kMaxJobs)
    throw host::ValueError("jobs must be between 1 and " + std::to_string(kMaxJobs) + ", got " +
                           std::to_string(jobs));
}

namespace {

const char* kind_name(Parameter::Kind kind) {
  switch (kind) {
    case Parameter::Kind::flag: return "a boolean";
    case Parameter::Kind::config: return "an object";
    case Parameter::Kind::texts: return "a list of strings";
    case Parameter::Kind::count: return "a whole number of at least 1";
    default: return "a string";
  }
}

// Has to agree with kind_name(), which words the error for a value refused here. The kinds not
// listed, such as model names and labels, are texts.
bool has_kind(const host::Value& v, Parameter::Kind kind) {
  switch (kind) {
    case Parameter::Kind::flag: return v.is_bool();
    case Parameter::Kind::config: return v.is_map();
    case Parameter::Kind::texts:
      // An empty list passes.
      return v.is_list() && std::all_of(v.as_list().begin(), v.as_list().end(),
                                        [](const host::Value& e) { return e.is_text(); });

    case Parameter::Kind::count: return v.is_int64() && v.as_int() >= 1;
    default: return v.is_text();
  }
}

}  // namespace

// Builds the run in a fixed order: unknown settings are refused, defaults filled in, kinds
// checked, models set up, and then the metric's own hooks called. Settings that are not a map
// count as none given.
MetricRun MetricRunner::make_run(const host::Value& settings) const {
  const std::vector<Parameter>& params = parameters();
  if (settings.is_map())
    for (const auto& [key, value] : settings.as_map()) {
      const bool known = std::any_of(params.begin(), params.end(),
                                     [&](const Parameter& p) { return p.name == key; });
      if (!known) {
        std::vector<std::string> names;
        for (const Parameter& p : params) names.push_back(p.name);
        throw host::KeyError("metric '" + name() + "' has no setting '" + key + "'" +
                             did_you_mean(key, names));
      }
    }
  MetricRun run;
  std::string nli_model = "builtin", masked_lm = "builtin";
  models::Precision precision = models::Precision::fp32;
  std::string entailment_label;
  for (const Parameter& p : params) {
    host::Value v = settings.is_map() ? settings.get(p.name) : host::Value();
    // A setting given as null is treated like one left out: it is an error if required, otherwise
    // the default applies.
    if (v.is_absent()) {
      if (p.required) throw host::KeyError("metric '" + name() + "' needs the setting '" + p.name + "'");
      v = p.default_value;
      if (v.is_absent() && p.kind == Parameter::Kind::config) v = host::Value::map();
      if (v.is_absent() && p.kind == Parameter::Kind::flag) v = host::Value(false);
    }
    // An optional setting without a default does not appear in run.settings at all.
    if (v.is_absent()) continue;
    // Defaults pass through this check as well, so a parameter declared with a default of the
    // wrong kind fails here.
    if (!has_kind(v, p.kind))
      throw host::TypeError("setting '" + p.name + "' must be " + kind_name(p.kind) + ", got " +
                            std::string(v.kind_name()) + " " + v.repr());
    if (p.kind == Parameter::Kind::nli_model) nli_model = v.as_text();
    if (p.kind == Parameter::Kind::masked_lm) masked_lm = v.as_text();
    if (p.kind == Parameter::Kind::nli_precision) precision = models::parse_precision(v.as_text());
    if (p.kind == Parameter::Kind::entailment_label) entailment_label = v.as_text();
    // Moves the value away, so it has to stay after the lines that read `v`.
    run.settings[p.name] = std::move(v);
  }
  // A transformer model scores on all cores (threads 0) unless the front end says otherwise:
  // its workers take every chunk's pairs (or a masked LM's inputs) in batched passes, whatever
  // the jobs.
  run.models = {.nli_model = nli_model, .masked_lm = masked_lm, .threads = 0};
  run.models.precision = precision;
  run.models.entailment_label = entailment_label;
  models::check_precision(run.models);
  // The order matters: check_settings() sees what complete_settings() filled in, and
  // parse_settings() works on settings that passed the check. Its result is kept in run.parsed.
  complete_settings(run);
  check_settings(run);
  run.parsed = parse_settings(run);
  return run;
}

// The hooks from here on are defaults for metrics that have nothing to add: no parsed form, no
// extra settings or checks, English, no report and no warnings.
std::any MetricRunner::parse_settings(const MetricRun&) const { return {}; }

void MetricRunner::complete_settings(MetricRun&) const {}
void MetricRunner::check_settings(const MetricRun&) const {}
host::Value MetricRunner::scoring_mode(const MetricRun&) const { return {}; }
std::string MetricRunner::language(const MetricRun&) const { return "en"; }
bool MetricRunner::write_report(const host::Value&, const RecordRows&, const std::string&,
                                const MetricRun&,
                                const std::function<void(std::string_view)>&) const {
  return false;
}
void MetricRunner::check_table(const MetricRun&, const MetricInputs&) const {}

std::vector<std::string> MetricRunner::input_warnings(const MetricRun&, const MetricInputs&) const {
  return {};
}

namespace {

// Every chunk, put together and checked as a whole.
class WholeTableCheck final : public TableCheck {
 public:
  // The first chunk is stored right away, so join() has a part to take the column names from even
  // if add() is never called. The runner and the run are held by reference and must outlive the
  // check.
  WholeTableCheck(const MetricRunner& runner, const MetricRun& run, const MetricInputs& columns)
      : runner_(runner), run_(run), chunks_{columns} {}
  void add(const MetricInputs& chunk) override { chunks_.push_back(chunk); }
  // To be called once, since it empties the chunks. They are dropped before the check so that the
  // table is not held twice while it runs.
  void finish() override {
    const MetricInputs all = concatenate(chunks_);
    chunks_.clear();
    runner_.check_table(run_, all);
  }

 private:
  // The member pointer picks which of the three tables to join. Columns are matched by position,
  // so every chunk must have the first one's columns in the same order.
  static host::DataFrame join(const std::vector<MetricInputs>& parts,
                              host::DataFrame MetricInputs::*table) {
    const host::DataFrame& first = parts.front().*table;
    std::vector<std::vector<host::Value>> columns(first.num_columns());
    for (const MetricInputs& p : parts)
      for (size_t c = 0; c < columns.size(); ++c) {
        const std::vector<host::Value>& cells = (p.*table).column(c);
        columns[c].insert(columns[c].end(), cells.begin(), cells.end());
      }
    return host::DataFrame(first.columns(), std::move(columns));
  }
  static MetricInputs concatenate(const std::vector<MetricInputs>& parts) {
    MetricInputs out{.sources = join(parts, &MetricInputs::sources),
                     .predictions = join(parts, &MetricInputs::predictions),
                     .references = join(parts, &MetricInputs::references)};
    // Ids are joined in the same chunk order as the tables, which keeps id k beside row k.
    for (const MetricInputs& p : parts)
      for (const host::Value& id : p.record_ids.as_list()) out.record_ids.push_back(id);
    return out;
  }

  const MetricRunner& runner_;
  const MetricRun& run_;
  std::vector<MetricInputs> chunks_;
};

}  // namespace

// The default for metrics that summarize a list: each record is reduced to the entries the summary
// reads, so texts and details are not all held in memory at once. A metric that needs no list can
// override it.
host::Value MetricRunner::summarize_stream(const RecordVisitor& records, size_t total_records,
                                           const PartLayout& layout) const {
  const std::vector<std::string> entries = summary_entries();
  host::Value slim = host::Value::list();
  records([&](const host::Value& r) {
    host::Value kept = host::Value::map();
    for (const std::string& e : entries)
      if (r.is_map() && r.contains(e)) kept[e] = r.at(e);
    slim.push_back(std::move(kept));
  });
  host::Value result = summarize(slim, total_records, layout);
  // The slim records must not pass for the full ones. The entry is emptied, and merge_visited()
  // fills it when the full records were kept.
  if (result.contains(records_entry())) result[records_entry()] = host::Value::list();
  return result;
}

std::unique_ptr<TableCheck> MetricRunner::table_check(const MetricRun& run,
                                                     const MetricInputs& columns) const {
  return std::make_unique<WholeTableCheck>(*this, run, columns);
}

namespace {

// A chunk the scorer failed on, scored a record at a time: the records it scores (their rows
// in `kept`), and the ones it fails on in `lost`. A metric's error record ends it, as it ends
// a chunk.
ChunkResult score_alone(const ChunkScorer& score, const InputChunk& chunk, std::vector<size_t>& kept,
                        std::vector<RecordFailure>& lost) {
  // `kept` starts anew, while `lost` is added to.
  kept.clear();
  ChunkResult out;
  for (size_t k = 0; k < chunk.inputs.rows(); ++k) {
    ChunkResult one;
    try {
      one = score(chunk.inputs, k, k + 1);
    } catch (const host::Interrupted&) {
      throw;
    } catch (const host::Error& e) {
      // `index` is the row among the run's inputs and serves for ordering; `row` is the one shown
      // to the user. They can differ when the chunk carries its own table rows.
      lost.push_back({.index = chunk.rows[k],
                      .row = k < chunk.table_rows.size() ? chunk.table_rows[k] : chunk.rows[k],
                      .record_id = chunk.inputs.record_ids[k],
                      .reason = e.what(),
                      .error = std::current_exception()});
      continue;
    }
    // The metric's error record replaces the records scored so far.
    if (!one.error.is_absent()) return one;
    if (one.layout) out.layout = one.layout;
    for (host::Value& r : one.records) out.records.push_back(std::move(r));
    kept.push_back(chunk.rows[k]);
  }
  return out;
}

}  // namespace

// Scores the whole chunk in one call and, if that throws, starts over record by record to find
// which ones fail. The scorer must therefore bear being called again on rows it has already seen.
// Exceptions other than host::Error pass through.
ChunkResult score_chunk(const ChunkScorer& score, const InputChunk& chunk,
                        std::vector<size_t>& kept, std::vector<RecordFailure>& failed) {
  try {
    ChunkResult out = score(chunk.inputs, 0, chunk.inputs.rows());
    kept = chunk.rows;
    return out;
  } catch (const host::Interrupted&) {
    throw;
  } catch (const host::Error&) {
    return score_alone(score, chunk, kept, failed);
  }
}

// Each job thread makes its own scorer, then takes chunks until the source is dry or something
// stops the run. The source is called by one thread at a time, but on_records and on_progress are
// called without a lock from whichever thread finished, so they must cope with concurrent calls.
StreamResult run_stream(const MetricRunner& runner, const MetricRun& run,
                        const MetricInputs& columns, const ChunkSource& source,
                        const StreamOptions& options) {
  // source_mu guards taking a chunk, mu the collected results, so a thread storing its result need
  // not wait while another builds a chunk.
  std::mutex source_mu, mu;
  std::atomic<bool> stop{false};
  std::atomic<bool> exhausted{false};
  size_t finished = 0;
  // The failure, and the layout reported with a result, of the earliest row, so that the
  // result does not depend on which thread finished first.
  std::optional<std::pair<size_t, host::Value>> error;
  std::optional<std::pair<size_t, PartLayout>> first;
  std::vector<RecordFailure> failures;
  const bool stop_at_failure = options.record_errors == RecordErrors::fail;
  run_jobs(static_cast<size_t>(std::max(1, options.jobs)), [&](size_t) {
    const ChunkScorer score = runner.chunk_scorer(run, columns);
    while (!stop && !exhausted) {
      std::optional<InputChunk> chunk;
      {
        std::lock_guard lock(source_mu);
        // Looked at again under the lock: while this thread waited, another may have found the end
        // or failed, and the source must not be called after that.
        if (stop || exhausted) return;
        try {
          chunk = source();
        } catch (...) {
          // Set while source_mu is still held, so that a waiting thread sees it before it could
          // call the source again.
          stop = true;
          throw;
        }
        if (!chunk) {
          exhausted = true;
          return;
        }
      }
      // rows.front() is read below, so a chunk without rows must not get that far.
      if (chunk->rows.empty()) continue;
      ChunkResult got;
      // The rows of got.records: the chunk's, but for the records the scorer failed on.
      std::vector<size_t> kept;
      std::vector<RecordFailure> lost;
      try {
        got = score_chunk(score, *chunk, kept, lost);
      } catch (...) {
        stop = true;
        throw;
      }
      if (!lost.empty()) {
        std::lock_guard lock(mu);
        for (RecordFailure& f : lost) failures.push_back(std::move(f));
        if (stop_at_failure) stop = true;  // whatever else is scored, the run is this error
      }
      // A chunk is ranked by its first row. If the chunk at row 64 reports an error before the one
      // at row 0 does, the later report replaces it. With a source that goes in row order, the
      // chunks before a failing one are already taken and still get scored after `stop` is set, so
      // the earliest error is found.
      const size_t at = chunk->rows.front();
      const bool failed = !got.error.is_absent();
      if (failed || got.layout) {
        std::lock_guard lock(mu);
        if (failed && (!error || at < error->first)) error.emplace(at, got.error);
        if (!failed && (!first || at < first->first)) first.emplace(at, *got.layout);
      }
      if (failed) {
        stop = true;  // the part is the error; nothing after it is needed
        return;
      }
      size_t now;
      try {
        // Records are handed over before they are counted, so progress does not run ahead of them.
        if (options.on_records) options.on_records(kept, got.records);
        {
          std::lock_guard lock(mu);
          // Counts the rows the scorer failed on too, so that progress can reach the full number.
          finished += chunk->rows.size();
          now = finished;
        }
        // Called outside the lock, so two threads may report their numbers out of order.
        if (options.on_progress) options.on_progress(now);
      } catch (...) {
        stop = true;
        throw;
      }
    }
  });
  StreamResult out;
  // An error record is the whole result: the layout and the single failures are dropped.
  if (error) {
    out.error = error->second;
    return out;
  }
  // The fallback is for a run in which no chunk reported a layout, for example when every row was
  // already done.
  out.layout = first ? first->second : runner.layout(run, columns);
  // Threads add failures as they finish; run_part() relies on them being in row order.
  std::sort(failures.begin(), failures.end(),
            [](const RecordFailure& a, const RecordFailure& b) { return a.index < b.index; });
  // Chunks after the first failure may have failed too; the run stopped at the first.
  if (stop_at_failure && failures.size() > 1) failures.resize(1);
  out.failed = std::move(failures);
  return out;
}

// Raises the failure as a RecordError of the same kind as the original, so that callers can still
// tell the kinds apart, with the record, its place and the option that would skip it in the
// message.
void throw_record_failure(const RecordFailure& failure, const std::string& where,
                          const std::string& skip_option) {
  host::ErrorKind kind = host::ErrorKind::kGeneral;
  try {
    // Rethrown just to read its kind. A missing exception, or one that is not a host::Error, stays
    // general.
    if (failure.error) std::rethrow_exception(failure.error);
  } catch (const host::Error& e) {
    kind = e.kind();
  } catch (...) {
  }
  throw host::RecordError(kind,
                          "record " + record_key(failure.record_id) +
                              (where.empty() ? std::string() : " (" + where + ")") +
                              " cannot be scored: " + failure.reason + "; the run stopped there (" +
                              skip_option + " scores the others)",
                          failure.error);
}

std::optional<std::string> MetricRunner::bad_cell(const MetricRun&, const MetricInputs&,
                                                  size_t) const {
  return std::nullopt;
}

// Scores one shard of the table and describes it so that merge can check it against the others.
// Rows found in options.done are copied over and not scored again.
Part run_part(const MetricRunner& runner, const MetricRun& run, const MetricInputs& inputs,
              const RunOptions& options) {
  // One check of the whole table, so that a part fails exactly when a single call would.
  if (options.validate) runner.check_table(run, inputs);
  const auto [begin, end] = shard_rows(inputs.rows(), options.shard);
  const bool resumed = options.done.is_map() && !options.done.as_map().empty();
  // One slot for each row of the shard. Threads write to different slots, so the vector needs no
  // lock, and the records end up in row order whichever chunk finishes first.
  std::vector<host::Value> records(end - begin);
  // The shard's rows not done yet, in row order, as chunks of at most chunk_records rows.
  size_t next = begin;
  // A size of 0 would make chunks without rows, which run_stream() skips, and the source would
  // never end.
  const size_t most = std::max<size_t>(options.chunk_records, 1);
  // Runs under run_stream()'s source lock, which is what protects `next`.
  const ChunkSource source = [&]() -> std::optional<InputChunk> {
    while (next < end && resumed && options.done.contains(record_key(inputs.record_ids[next]))) {
      records[next - begin] = options.done.at(record_key(inputs.record_ids[next]));
      ++next;
    }
    if (next >= end) return std::nullopt;
    std::vector<size_t> rows;
    // A chunk also ends at a row that is already done. With rows 0 to 5, row 2 done and at most 4
    // rows a chunk, the chunks are 0-1 and 3-5.
    while (next < end && rows.size() < most &&
           !(resumed && options.done.contains(record_key(inputs.record_ids[next]))))
      rows.push_back(next++);
    // Members are initialized in the order written, so select_rows() reads `rows` before it is
    // moved.
    return InputChunk{.inputs = select_rows(inputs, rows), .rows = std::move(rows)};
  };
  const StreamResult result = run_stream(
      runner, run, inputs, source,
      {.jobs = options.jobs,
       .on_records =
           [&](const std::vector<size_t>& rows, const host::List& got) {
             for (size_t k = 0; k < got.size() && k < rows.size(); ++k) {
               // rows[k] counts from the start of the table, the slots from the start of the
               // shard.
               records[rows[k] - begin] = got[k];
               if (options.on_record) options.on_record(got[k]);
             }
           },
       .on_progress = options.on_progress,
       .record_errors = options.record_errors});
  if (!result.failed.empty() && options.record_errors == RecordErrors::fail)
    throw_record_failure(result.failed.front(),
                         "row " + std::to_string(result.failed.front().row + 1),
                         "record_errors=skip");
  Part part;
  part.metric = runner.name();
  part.shard = options.shard;
  part.total_records = end - begin;
  part.table_records = inputs.rows();
  part.first_row = begin;
  // Taken from the input ids, not from the scored records, so that merge can tell when a part's
  // records are not those of its rows.
  part.record_ids_sha256 = record_ids_digest(slice_list(inputs.record_ids, begin, end));
  if (!result.error.is_absent()) {
    part.error = result.error;
    return part;
  }
  // The layout as the metric resolves it, also when this part scored nothing.
  part.record_level = result.layout.record_level;
  part.extra = result.layout.extra;
  // Records the scorer failed on are left out and listed, as skipped rows are.
  if (options.record_errors == RecordErrors::skip) part.skipped_rows = host::Value::list();
  size_t next_failed = 0;
  host::Value kept_ids = host::Value::list();
  for (size_t i = 0; i < records.size(); ++i) {
    // Both sides are in row order, so one walk over the failures is enough.
    if (next_failed < result.failed.size() && result.failed[next_failed].index == begin + i) {
      const RecordFailure& f = result.failed[next_failed++];
      part.skipped_rows.push_back(host::Value::map({{"row", static_cast<int64_t>(f.row + 1)},
                                                    {"record_id", f.record_id},
                                                    {"reason", f.reason}}));
      continue;
    }
    if (!result.failed.empty()) kept_ids.push_back(inputs.record_ids[begin + i]);
    part.records.push_back(std::move(records[i]));
  }
  if (!result.failed.empty()) {
    // The count and the digest must describe the records that are left. With 100 rows and 3
    // failures the part has 97 records and 3 skipped rows, and merge adds them up to 100 again.
    part.total_records = part.records.size();
    part.record_ids_sha256 = record_ids_digest(kept_ids);
  }
  part.scorer = runner.scorer(run);
  return part;
}

// ---- Registry ----

namespace {

struct Registry {
  std::mutex mu;
  std::vector<std::unique_ptr<const MetricRunner>> runners;
};

// Created on first use, so a runner may register itself while other static objects are still being
// set up.
Registry& registry() {
  static auto* r = new Registry();  // never destroyed: runners may be asked during exit
  return *r;
}

}  // namespace

void register_runner(std::unique_ptr<const MetricRunner> runner) {
  if (!runner) throw host::ValueError("register_runner: no runner");
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // Checked under the same lock as the insertion, so two threads cannot both register one name.
  for (const auto& have : r.runners)
    if (have->name() == runner->name())
      throw host::ValueError("a metric named '" + runner->name() + "' is already registered");
  r.runners.push_back(std::move(runner));
}

// The reference stays valid after the lock is released: the registry owns the runners through
// pointers, does not remove them and is not destroyed.
const MetricRunner& runner(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  for (const auto& have : r.runners)
    if (have->name() == name) return *have;
  throw host::ValueError("unknown metric '" + std::string(name) + "'");
}

std::vector<std::string> runner_names() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  std::vector<std::string> out;
  for (const auto& have : r.runners) out.push_back(have->name());
  return out;
}

namespace {

// Back to the 1-based form that parse_shard() reads: index 1 of 8 is "2/8".
std::string shard_name(const Shard& s) {
  return std::to_string(s.index + 1) + "/" + std::to_string(s.count);
}

// What every part must hold for the merged result to be the one of a single run (its records
// are checked as they are visited).
// A run whose every row was skipped has nothing to summarize; it says so, with the rows and
// why each was left out, instead of failing on an empty aggregate.
std::string all_skipped_message(const host::Value& skipped) {
  // Keeps the message readable: of 23 skipped rows, 20 are listed, followed by "and 3 more".
  constexpr size_t kShown = 20;
  const host::List& rows = skipped.as_list();
  std::string text = rows.size() == 1 ? "the only row was skipped"
                                      : "all " + std::to_string(rows.size()) + " rows were skipped";
  text += "; nothing is left to score:";
  for (size_t k = 0; k < rows.size() && k < kShown; ++k) {
    const host::Value& r = rows[k];
    // A row that knows its line in the input file is named by it, otherwise by its row number.
    const host::Value line = r.get("line");
    text += "\n  " + (line.is_int() ? "line " + std::to_string(line.as_int())
                                     : "row " + std::to_string(r.at("row").as_int())) +
            ": record " + record_key(r.at("record_id")) + ": " + r.at("reason").as_text();
  }
  if (rows.size() > kShown) text += "\n  and " + std::to_string(rows.size() - kShown) + " more";
  return text;
}

// Compares a part with the first one given, which stands for the run. Fingerprints must be present
// in both or in neither, and must match where they are present.
void check_part(const Part& p, const Part& first) {
  const std::string shard = "shard " + shard_name(p.shard);
  if (p.fingerprint.has_value() != first.fingerprint.has_value())
    throw host::ValueError(shard + " has " + (p.fingerprint ? "a" : "no") +
                           " run fingerprint and shard " + shard_name(first.shard) + " " +
                           (first.fingerprint ? "one" : "none"));
  if (p.fingerprint)
    if (auto why = fingerprint_mismatch(*first.fingerprint, *p.fingerprint,
                                        "shard " + shard_name(first.shard), shard))
      throw host::ValueError("parts of different runs: " + *why);
  // An absent list means that skipping was off, an empty one that it was on and nothing was
  // skipped. Shards of the two kinds do not come from the same settings.
  if (p.skipped_rows.is_absent() != first.skipped_rows.is_absent())
    throw host::ValueError("parts with different --on-bad-row or --on-record-error settings (shards " +
                           shard_name(first.shard) + " and " + shard_name(p.shard) + ")");
  // A table size of 0 means it was not recorded; the part's own record count then stands in for
  // it.
  const size_t table = p.table_records ? p.table_records : p.total_records;
  const size_t first_table = first.table_records ? first.table_records : first.total_records;
  if (table != first_table)
    throw host::ValueError("parts of tables of different sizes: shard " + shard_name(first.shard) +
                           " is of " + std::to_string(first_table) + " records, " + shard +
                           " of " + std::to_string(table));
}

// A part to merge and its per-record results, visited in row order.
struct Merged {
  // Not owned; the part must outlive the merge.
  const Part* part;
  std::function<void(const std::function<void(const host::Value&)>&)> records;
};

// The one merge: the parts' checks, then one pass over their records (each checked, the
// first error record the result) that the runner's summarize_stream makes; with
// `keep_records` the result holds the full records under the runner's records_entry(),
// otherwise that entry is left empty for a writer that fills it (write_json).
host::Value merge_visited(std::vector<Merged> parts, bool keep_records) {
  if (parts.empty()) throw host::ValueError("no parts");
  // One slot per shard, so the parts may be given in any order.
  std::vector<const Merged*> order(parts.size(), nullptr);
  const Part& first = *parts.front().part;
  if (first.shard.count != parts.size())
    throw host::ValueError("the parts are shards of " + std::to_string(first.shard.count) +
                           ", but " + std::to_string(parts.size()) + " were given");
  for (const Merged& m : parts) {
    const Part& p = *m.part;
    if (p.metric != first.metric)
      throw host::ValueError("parts of different metrics ('" + first.metric + "' and '" +
                             p.metric + "')");
    if (p.shard.count != first.shard.count)
      throw host::ValueError("parts split into different numbers of shards");
    // As there are as many parts as shards, refusing a repeated index also proves that no slot
    // stays empty, and the loops below can follow every pointer.
    if (p.shard.index >= order.size() || order[p.shard.index] != nullptr)
      throw host::ValueError("shard " + shard_name(p.shard) + " given twice");
    order[p.shard.index] = &m;
  }
  // An error in any part is the result of the merge, the one of the lowest shard first, and comes
  // before the comparisons below.
  for (const Merged* m : order)
    if (!m->part->error.is_absent()) return m->part->error;
  size_t next_row = 0;
  for (const Merged* m : order) {
    const Part& p = *m->part;
    check_part(p, first);
    // The shards' rows follow one another and cover the table.
    const std::string shard = "shard " + shard_name(p.shard);
    if (p.first_row != next_row)
      throw host::ValueError(shard + " begins at row " + std::to_string(p.first_row + 1) +
                             ", the shards before it end at row " + std::to_string(next_row));
    // Skipped rows count as covered. A shard at row 1 with 97 records and 3 skipped rows means
    // that the next one must begin at row 101.
    next_row += p.total_records + (p.skipped_rows.is_list() ? p.skipped_rows.size() : 0);
  }
  const size_t table = first.table_records ? first.table_records : first.total_records;
  if (next_row != table)
    throw host::ValueError("the shards cover " + std::to_string(next_row) + " rows of a table of " +
                           std::to_string(table));
  for (const Merged* m : order)
    if (m->part->record_level != first.record_level)
      throw host::ValueError("parts with different record_level settings");
  for (const Merged* m : order)
    if (m->part->scorer.dump() != first.scorer.dump())
      throw host::ValueError("parts scored by different scorers (" + first.scorer.dump() +
                             " and " + m->part->scorer.dump() + ")");

  size_t total = 0;
  host::Value skipped = host::Value::list();
  PartLayout layout{.record_level = first.record_level};
  for (const Merged* m : order) {
    total += m->part->total_records;
    if (m->part->skipped_rows.is_list())
      for (const host::Value& r : m->part->skipped_rows.as_list()) skipped.push_back(r);
  }
  // Named as a failing record is: by the command, not as an internal error.
  if (total == 0 && skipped.size() > 0)
    throw host::RecordError(host::ErrorKind::kValue, all_skipped_message(skipped), nullptr);
  // A part that scored nothing may have no extra layout, so the first one in shard order that has
  // some is used.
  for (const Merged* m : order)
    if (!m->part->extra.as_map().empty()) {
      layout.extra = m->part->extra;
      break;
    }

  // One pass over the records of every part, in row order.
  host::Value error;
  host::Value records = host::Value::list();
  // Ids across parts; a single part whose ids are checked by their digest had them
  // checked distinct when its run was prepared.
  const bool check_ids = order.size() > 1 || first.record_ids_sha256.empty();
  std::unordered_map<std::string, size_t> shard_of;
  bool visited = false;
  // Meant to be run once by summarize_stream(). A second run would add the kept records again and,
  // where ids are checked, report every one as a duplicate.
  auto pass = [&](const std::function<void(const host::Value&)>& visit) {
    visited = true;
    for (const Merged* m : order) {
      const Part& p = *m->part;
      const std::string where = "shard " + shard_name(p.shard);
      host::Sha256 ids;
      size_t count = 0;
      m->records([&](const host::Value& r) {
        // The visit cannot be broken off from in here, so the records after an error are just
        // ignored.
        if (!error.is_absent()) return;
        if (r.is_map() && r.contains("error")) {
          error = r;
          return;
        }
        ++count;
        if (!r.is_map() || !r.contains("record_id"))
          throw host::ValueError(where + ": a per-record result without \"record_id\"");
        const std::string key = record_key(r.at("record_id"));
        check_record_score(r, first.metric, where + ", record " + key);
        // Must feed the hash the same bytes as record_ids_digest(), or the comparison below would
        // fail for good parts.
        ids.update(key);
        ids.update("\n");
        if (check_ids) {
          const auto [it, fresh] = shard_of.emplace(key, p.shard.index);
          if (!fresh)
            throw host::ValueError(where + ": record " + it->first + " is also in shard " +
                                   shard_name({it->second, p.shard.count}));
        }
        if (keep_records) records.push_back(r);
        visit(r);
      });
      // After an error the count and the digest are incomplete, so they are not compared.
      if (!error.is_absent()) return;
      if (count != p.total_records)
        throw host::ValueError(where + " holds " + std::to_string(count) +
                               " records, its total_records says " + std::to_string(p.total_records));
      // The digest depends on order, so it also catches records that are all there but in the
      // wrong order.
      if (!p.record_ids_sha256.empty() && "sha256:" + ids.hex() != p.record_ids_sha256)
        throw host::ValueError(where + ": its records are not the records of its rows (the ids "
                               "differ from the ones the part was scored for)");
    }
  };
  const MetricRunner& metric = runner(first.metric);
  host::Value result;
  try {
    result = metric.summarize_stream(pass, total, layout);
    // A summary that does not look at the records must not bypass their checks, so they are
    // visited here.
    if (!visited) pass([](const host::Value&) {});
  } catch (const host::Error&) {
    // An error record cuts the visit short, and the summary may then throw over too few records.
    // The error record is the real result and wins; without one the exception is genuine.
    if (error.is_absent()) throw;  // else the records before the error could not be summarized
  }
  if (!error.is_absent()) return error;
  // Puts the full records where the summary left an empty or slimmed list.
  if (keep_records && result.contains(metric.records_entry()))
    result[metric.records_entry()] = records;
  if (!first.skipped_rows.is_absent())
    result["skipped_rows"] = host::Value::map(
        {{"count", static_cast<int64_t>(skipped.size())}, {"rows", skipped}});
  if (!first.scorer.is_absent()) result["scorer"] = first.scorer;
  return result;
}

}  // namespace

// Hashes the ids' keys in order. The newline after each keeps the ids 1, 23 apart from 12, 3.
std::string record_ids_digest(const host::Value& ids) {
  host::Sha256 h;
  for (const host::Value& id : ids.as_list()) {
    h.update(record_key(id));
    h.update("\n");
  }
  return "sha256:" + h.hex();
}

// The score key is also the metric's name, which is how the allowed range is found; a name that is
// not registered throws.
void check_record_score(const host::Value& record, const std::string& score_key,
                        const std::string& where) {
  if (!record.is_map() || !record.contains(score_key))
    throw host::ValueError(where + ": a per-record result without \"" + score_key + "\"");
  const host::Value& v = record.at(score_key);
  // Null is a valid score: the record has none.
  if (v.is_absent() || v.is_missing()) return;
  const auto [lo, hi] = runner(score_key).score_range();
  const auto bound = [](double x) -> std::string {
    // Has to come first: infinity equals its own floor and would otherwise reach the integer cast.
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    if (x == std::floor(x)) return std::to_string(static_cast<long long>(x));
    return host::Value(x).dump();
  };
  // Written as a negated range test so that a NaN getting this far fails as well, since its
  // comparisons are false.
  if (!v.is_number() || !(v.as_double() >= lo && v.as_double() <= hi))
    throw host::ValueError(where + ": score \"" + score_key + "\" must lie in [" + bound(lo) +
                           ", " + bound(hi) + "] or be null, got " + v.dump());
}

host::Value merge(const std::vector<Part>& parts) {
  std::vector<Merged> merged;
  // `p` must stay a reference: its address and the lambda's capture are used after the loop, and
  // both point into `parts`.
  for (const Part& p : parts)
    merged.push_back({&p, [&p](const std::function<void(const host::Value&)>& visit) {
                        for (const host::Value& r : p.records.as_list()) visit(r);
                      }});
  return merge_visited(std::move(merged), /*keep_records=*/true);
}

// Merges a whole-table part whose records lie in a store and not in part.records. The visitor
// takes no lock, so the store has to deliver the records one at a time and in row order, whatever
// the number of threads. The records entry of the result is left for the writer to fill.
host::Value merge_stored(const Part& part, const RecordStore& store, size_t threads) {
  if (part.shard.count != 1) throw host::ValueError("merge_stored: a part of one shard");
  return merge_visited({{&part, [&](const std::function<void(const host::Value&)>& visit) {
                           store.for_each(visit, threads);
                         }}},
                       /*keep_records=*/false);
}

// ---- Files ----

std::string record_key(const host::Value& record_id) { return record_id.dump(); }

namespace {

// JSON has no NaN, so a missing number is written as null; this turns nulls back at any depth of
// lists and maps.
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
  // The id keeps its null: record_key() is made from its JSON, and a changed id would no longer
  // match the key of its input row.
  for (const auto& [k, v] : record.as_map()) out[k] = k == "record_id" ? v : nulls_to_nan(v);
  return out;
}

// The JSON form of a part, read back by part_from_value(). Shards are written 1-based, first_row
// stays 0-based.
host::Value part_to_value(const Part& part) {
  host::Value shard = host::Value::list(
      {static_cast<int64_t>(part.shard.index + 1), static_cast<int64_t>(part.shard.count)});
  host::Value v = host::Value::map({{"llm_metrics_part", 1}});
  if (part.fingerprint) v["fingerprint"] = part.fingerprint->to_value();
  v["metric"] = part.metric;
  v["shard"] = shard;
  v["total_records"] = static_cast<int64_t>(part.total_records);
  v["table_records"] =
      static_cast<int64_t>(part.table_records ? part.table_records : part.total_records);
  v["first_row"] = static_cast<int64_t>(part.first_row);
  v["record_level"] = part.record_level;
  v["extra"] = part.extra;
  v["error"] = part.error;
  // Left out, not written as null, when skipping was off; an empty list is written, as
  // check_part() tells the two apart.
  if (!part.skipped_rows.is_absent()) v["skipped_rows"] = part.skipped_rows;
  if (!part.record_ids_sha256.empty()) v["record_ids_sha256"] = part.record_ids_sha256;
  v["scorer"] = part.scorer;
  v["records"] = part.records;
  return v;
}

// Checks the format and the fingerprint first, with messages of their own, and then reads the
// fields. `origin` names the source of the part in every error.
Part part_from_value(const host::Value& v, std::string_view origin) {
  const std::string where(origin);
  if (!v.is_map() || !v.contains("llm_metrics_part"))
    throw host::ValueError(where + ": not a part written by --shard");
  const host::Value version = v.get("llm_metrics_part");
  if (!version.is_int() || version.as_int() != 1)
    throw host::ValueError(where + ": a part of format " + version.repr() +
                           ", which this llm-metrics cannot read (it reads format 1)");
  // Without its run's fingerprint a part could be any run's over rows of the same ids.
  if (!v.get("fingerprint").is_map())
    throw host::ValueError(where + ": a part without the fingerprint of its run; only parts "
                           "of one run are merged (score the shard again)");
  // Typed access to a missing or wrong field throws as well; wrapping it all here gives such
  // errors the part's origin.
  try {
    Part p;
    p.metric = v.at("metric").as_text();
    const host::Value& shard = v.at("shard");
    const int64_t i = shard[0].as_int(), n = shard[1].as_int();
    if (n < 1 || i < 1 || i > n) throw host::ValueError("bad shard " + shard.repr());
    p.shard = {static_cast<size_t>(i - 1), static_cast<size_t>(n)};
    // Negative numbers are refused before the cast, which would turn them into huge sizes.
    auto count = [&](const char* key) {
      const host::Value c = v.get(key);
      if (!c.is_int() || c.as_int() < 0)
        throw host::ValueError(std::string("\"") + key + "\" must be a count, got " + c.repr());
      return static_cast<size_t>(c.as_int());
    };
    p.total_records = count("total_records");
    // 0 stands for not recorded, and merge then falls back to total_records.
    p.table_records = v.contains("table_records") ? count("table_records") : 0;
    p.first_row = v.contains("first_row") ? count("first_row") : 0;
    p.record_level = v.at("record_level").as_bool();
    const host::Value extra = v.get("extra");
    p.extra = extra.is_map() ? extra : host::Value::map();
    p.error = v.get("error");
    if (!p.error.is_absent() && !(p.error.is_map() && p.error.contains("error")))
      throw host::ValueError("\"error\" must be null or the metric's error record, got " +
                             p.error.repr());
    p.fingerprint = Fingerprint::from_value(v.get("fingerprint"), "part");
    p.skipped_rows = v.get("skipped_rows");
    if (!p.skipped_rows.is_absent() && !p.skipped_rows.is_list())
      throw host::ValueError("\"skipped_rows\" must be a list, got " + p.skipped_rows.repr());
    const host::Value digest = v.get("record_ids_sha256");
    // Without a digest the field stays empty; merge then skips that comparison and checks the ids
    // for duplicates itself, even for a single part.
    if (digest.is_text()) p.record_ids_sha256 = digest.as_text();
    p.scorer = v.get("scorer");
    // Restores the missing numbers, so that a part read from JSON summarizes like one just scored.
    for (const host::Value& r : v.at("records").as_list())
      p.records.push_back(record_from_json_value(r));
    return p;
  } catch (const host::Error& e) {
    throw host::ValueError(where + ": malformed part: " + e.what());
  }
}

}  // namespace pipeline
