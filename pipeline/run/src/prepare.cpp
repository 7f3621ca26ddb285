#include "pipeline/prepare.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <future>
#include <limits>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "host/digest.hpp"
#include "host/errors.hpp"
#include "pipeline/columns.hpp"

namespace pipeline {

namespace {

// Rows read and checked at a time by the pass before scoring.
constexpr size_t kCheckRows = 512;

// An id as a table prints it (a CSV cell): the integer 1 and the text "1" are one id there, so
// they must not be two records.
std::string printed_id(const host::Value& id) {
  if (id.is_text()) return id.as_text();
  if (id.is_int()) return id.int_text();
  return id.dump();
}

uint64_t key_hash(const std::string& key) { return std::hash<std::string>()(key); }

// The error `e` of its own kind, its message prefixed.
[[noreturn]] void rethrow_prefixed(const host::Error& e, const std::string& prefix) {
  if (prefix.empty()) throw;
  if (e.kind() == host::ErrorKind::kGeneral) throw host::GeneralError(prefix + ": " + e.what());
  throw host::Error(e.kind(), prefix + ": " + e.what());
}

// "N rows of F cannot be scored; ..." listing the first 20 (file:line when known).
std::string bad_rows_message(const PreparedRun& p, const std::string& skip_option) {
  constexpr size_t kShown = 20;
  const std::string& input = p.source.name;
  const std::vector<BadRow>& bad = p.bad;
  std::string text = std::to_string(bad.size()) + (bad.size() == 1 ? " row" : " rows") + " of " +
                     input +
                     " cannot be scored; nothing was scored (" + skip_option +
                     " scores the others):";
  for (size_t k = 0; k < bad.size() && k < kShown; ++k) {
    const auto line = p.line_of(bad[k].row);
    text += "\n  " + input + ":" +
            (line ? std::to_string(*line) : "row " + std::to_string(bad[k].row + 1)) +
            ": record " + record_key(bad[k].record_id) + ": " + bad[k].reason;
  }
  if (bad.size() > kShown) text += "\n  and " + std::to_string(bad.size() - kShown) + " more";
  return text;
}

// The rows of a table a chunk at a time, from row `from`, as the metric reads them; the first
// row of each chunk with it.
class Rows {
 public:
  // A file, read from `start` (a row boundary) with the columns of the whole file.
  Rows(const PreparedRun& p, std::optional<host::TableReader::Position> start)
      : p_(p), reader_(host::TableReader(p.source.path, {.columns = p.table_columns, .start = start})) {}
  // A table in memory, from row `from`.
  Rows(const PreparedRun& p, size_t from) : p_(p), at_(from) {}

  // At most `most` rows, or nullopt at the end.
  std::optional<std::pair<size_t, MetricInputs>> next(size_t most) {
    if (reader_) {
      const std::optional<host::DataFrame> chunk = reader_->next(most);
      if (!chunk) return std::nullopt;
      return std::make_pair(chunk->first_row(), p_.runner->inputs(*chunk, p_.run, p_.source.name));
    }
    const MetricInputs& all = *p_.inputs;
    if (at_ >= all.rows()) return std::nullopt;
    const size_t first = at_, last = std::min(all.rows(), at_ + most);
    at_ = last;
    if (first == 0 && last == all.rows()) return std::make_pair(first, all);
    std::vector<size_t> rows(last - first);
    for (size_t k = 0; k < rows.size(); ++k) rows[k] = first + k;
    return std::make_pair(first, select_rows(all, rows));
  }
  size_t position() const { return reader_ ? reader_->position().row : at_; }
  std::optional<host::TableReader::Position> file_position() const {
    if (reader_) return reader_->position();
    return std::nullopt;
  }

 private:
  const PreparedRun& p_;
  std::optional<host::TableReader> reader_;
  size_t at_ = 0;
};

// The first row (0-based) whose printed id an earlier row already has, and that earlier row,
// among `hashes` ((hash of the printed id, row) of every row); `id_of` gives the id of a row
// when two rows have equal hashes (a file is then read again: only when ids repeat).
std::optional<std::pair<size_t, size_t>> first_repeated_id(
    std::vector<std::pair<uint64_t, size_t>> hashes,
    const std::function<std::vector<host::Value>(const std::vector<size_t>&)>& ids_of) {
  std::sort(hashes.begin(), hashes.end());
  std::vector<size_t> candidates;
  for (size_t i = 0; i < hashes.size(); ++i)
    if ((i > 0 && hashes[i - 1].first == hashes[i].first) ||
        (i + 1 < hashes.size() && hashes[i + 1].first == hashes[i].first))
      candidates.push_back(hashes[i].second);
  if (candidates.empty()) return std::nullopt;
  std::sort(candidates.begin(), candidates.end());
  const std::vector<host::Value> ids = ids_of(candidates);
  std::unordered_map<std::string, size_t> first_of;
  for (size_t k = 0; k < candidates.size(); ++k) {
    const auto [it, fresh] = first_of.emplace(printed_id(ids[k]), candidates[k]);
    if (!fresh) return std::make_pair(candidates[k], it->second);
  }
  return std::nullopt;
}

}  // namespace

std::optional<size_t> PreparedRun::line_of(size_t row) const {
  if (row < lines.size()) return lines[row];
  return std::nullopt;
}

host::Value PreparedRun::skipped_rows() const {
  if (bad_rows != BadRows::skip && record_errors != RecordErrors::skip) return {};
  host::Value skipped = host::Value::list();
  for (const BadRow& b : bad) {
    host::Value entry = host::Value::map({{"row", static_cast<int64_t>(b.row + 1)}});
    if (const auto line = line_of(b.row)) entry["line"] = static_cast<int64_t>(*line);
    entry["record_id"] = b.record_id;
    entry["reason"] = b.reason;
    skipped.push_back(entry);
  }
  return skipped;
}

PreparedRun prepare_run(const MetricRunner& runner, const host::Value& settings, RunSource source,
                        const PrepareOptions& options) {
  check_jobs(options.jobs);
  PreparedRun p;
  p.runner = &runner;
  p.shard = options.shard;
  p.bad_rows = options.bad_rows;
  p.record_errors = options.record_errors;
  p.record_skip_option = options.record_skip_option;
  if (source.name.empty()) source.name = source.path;
  p.source = source;
  const bool in_memory = source.table != nullptr;
  const std::string& name = p.source.name;

  // The input's hash (for the run's fingerprint) is taken while the pass reads the file.
  // A table read from a file is the file's bytes, as when the file is read in chunks.
  std::future<std::string> input_hash;
  if (!source.input_hash.empty())
    input_hash = std::async(std::launch::deferred, [h = source.input_hash] { return h; });
  else if (!source.path.empty())
    input_hash = std::async(std::launch::async, [path = source.path] { return file_input_hash(path); });
  else
    input_hash = std::async(std::launch::deferred, [t = source.table] { return table_input_hash(*t); });

  // The pass for the checks is also the reading pass where the columns are known from the
  // start (a table in memory, a CSV header) and no shard needs the row count first; otherwise
  // a first pass reads the file's columns and rows, and read_table's errors.
  const bool csv = source.path.size() >= 4 && source.path.compare(source.path.size() - 4, 4, ".csv") == 0;
  const bool one_pass = in_memory || (options.shard.count == 1 && csv);
  std::optional<host::TableReader> pass_reader;
  std::optional<host::DataFrame> first_chunk;
  if (in_memory) {
    p.table_columns = source.table->columns();
    p.table_rows = source.table->num_rows();
  } else if (one_pass) {
    pass_reader.emplace(source.path);
    first_chunk = pass_reader->next(kCheckRows);
    p.table_columns = pass_reader->columns();
  } else {
    const host::TableShape shape = host::scan_table(source.path);
    p.table_columns = shape.columns;
    p.table_rows = shape.rows;
    pass_reader.emplace(source.path, host::TableReader::Options{.columns = shape.columns});
  }

  // The settings and the columns; with a CSV file read in one pass their errors come after
  // the file's own.
  std::optional<std::exception_ptr> refused;
  try {
    p.run = runner.make_run(settings);
    if (options.threads) p.run.models.threads = *options.threads;
    if (options.with_run) options.with_run(p.run);
    if (in_memory) {
      p.inputs = runner.inputs(*source.table, p.run, name);
      p.columns = select_rows(*p.inputs, {});
    } else {
      std::vector<std::vector<host::Value>> no_cells(p.table_columns.size());
      p.columns = runner.inputs(host::DataFrame(p.table_columns, std::move(no_cells)), p.run, name);
    }
  } catch (const host::Error&) {
    if (!pass_reader || !one_pass) throw;
    refused = std::current_exception();
  }
  auto load_models = [&] {
    if (!options.load_models) return;
    try {
      p.scorer_name = runner.load_models(p.run);
      p.scorer = runner.scorer(p.run);
    } catch (const host::Error& e) {
      rethrow_prefixed(e, options.model_option);
    }
  };
  if (!one_pass || in_memory) {
    load_models();
    std::tie(p.begin, p.end) = shard_rows(p.table_rows, p.shard);
  } else {
    p.end = std::numeric_limits<size_t>::max();
  }

  // One pass over the whole table for what is checked before any record is scored: the
  // metric's table checks, the shard's bad rows, distinct ids; and where the shard begins.
  std::vector<std::pair<uint64_t, size_t>> id_hashes;
  id_hashes.reserve(p.table_rows);
  host::Sha256 ids;  // of the rows the part scores
  // Hashes of the record keys of those rows: what a resumed run has of them is counted
  // from these, without reading the table again (a collision would only miscount progress).
  std::vector<uint64_t> kept_keys;
  {
    const std::unique_ptr<TableCheck> check =
        refused || in_memory || !options.check_table ? nullptr : runner.table_check(p.run, p.columns);
    size_t count = 0;
    bool sampled = false;
    auto visit = [&](size_t first, const MetricInputs& in) {
      if (check) check->add(in);
      // The runner's warnings are about the first rows (a sample of the text).
      if (!sampled && options.check_table) {
        p.warnings = runner.input_warnings(p.run, in);
        sampled = true;
      }
      for (size_t r = 0; r < in.rows(); ++r) {
        id_hashes.emplace_back(key_hash(printed_id(in.record_ids[r])), first + r);
        if (first + r < p.begin || first + r >= p.end) continue;
        std::vector<BadRow> why;
        if (options.bad_rows != BadRows::unchecked) why = find_bad_rows(runner, p.run, in, r, r + 1);
        for (BadRow& b : why) {
          b.row += first;
          p.bad.push_back(std::move(b));
        }
        if (why.empty()) {
          const std::string key = record_key(in.record_ids[r]);
          ids.update(key);
          ids.update("\n");
          kept_keys.push_back(key_hash(key));
        }
      }
    };
    if (in_memory) visit(0, *p.inputs);
    while (pass_reader) {
      const size_t at = pass_reader->position().row;
      if (at == p.begin && p.begin > 0) p.shard_start = pass_reader->position();
      const size_t want = at < p.begin ? std::min(kCheckRows, p.begin - at) : kCheckRows;
      std::optional<host::DataFrame> read;
      if (first_chunk)
        read.swap(first_chunk);
      else
        read = pass_reader->next(want);
      if (!read) break;
      count += read->num_rows();
      if (refused) continue;  // only the file's own errors are looked for
      visit(read->first_row(), runner.inputs(*read, p.run, name));
    }
    pass_reader.reset();
    if (refused) std::rethrow_exception(*refused);
    if (one_pass && !in_memory) {
      p.table_rows = count;
      std::tie(p.begin, p.end) = shard_rows(p.table_rows, p.shard);
      load_models();
    }
    // The table checks (empty tables, context columns) are about the input.
    if (options.check_table) {
      if (check)
        check->finish();
      else if (in_memory)
        runner.check_table(p.run, *p.inputs);
    }
  }
  const auto ids_of = [&](const std::vector<size_t>& wanted) {
    // Rows in order; read again from the file only when two ids have equal hashes.
    std::vector<host::Value> out;
    if (in_memory) {
      for (size_t row : wanted) out.push_back(p.inputs->record_ids[row]);
      return out;
    }
    Rows again(p, std::nullopt);
    size_t k = 0;
    while (k < wanted.size()) {
      const auto chunk = again.next(kCheckRows);
      if (!chunk) break;
      const auto& [first, in] = *chunk;
      for (; k < wanted.size() && wanted[k] < first + in.rows(); ++k)
        out.push_back(in.record_ids[wanted[k] - first]);
    }
    return out;
  };
  if (const auto repeated = first_repeated_id(std::move(id_hashes), ids_of)) {
    // Records are matched to rows by id (resumed runs, merged parts): each needs its own.
    const std::string again = "id " + record_key(ids_of({repeated->first}).at(0)) +
                              " is used again in row " + std::to_string(repeated->first + 1);
    if (options.resume) throw host::ValueError("--resume needs a distinct id per record; " + again);
    throw host::ValueError("each record needs its own id; " + again + " of " + name +
                           " (first in row " + std::to_string(repeated->second + 1) + ")");
  }
  if (!p.bad.empty() && !source.path.empty()) p.lines = row_lines(source.path);
  if (!p.bad.empty() && options.bad_rows == BadRows::refuse)
    throw host::ValueError(bad_rows_message(p, options.skip_option));
  if (options.bad_rows != BadRows::skip) p.bad.clear();  // (none, or not looked for)
  p.mode = runner.scoring_mode(p.run);
  // The models' part of the fingerprint names loaded models (a run only checked names none).
  if (options.load_models) p.fingerprint = run_fingerprint(runner, p.run, input_hash.get());
  p.record_ids_sha256 = "sha256:" + ids.hex();

  if (!options.records_path.empty())
    p.records = std::make_unique<RunRecords>(
        options.records_path, p.fingerprint,
        RunRecordsOptions{.resume = options.resume,
                          .overwrite = options.overwrite,
                          .other_files = options.other_files,
                          .keep_records = false});
  p.to_do = p.kept_rows();
  if (p.records && !p.records->done_offsets().empty()) {
    // The rows left to score (what progress counts): the shard's kept rows without a record.
    std::unordered_set<uint64_t> done;
    for (const auto& [key, offset] : p.records->done_offsets()) done.insert(key_hash(key));
    p.to_do = static_cast<size_t>(std::count_if(kept_keys.begin(), kept_keys.end(),
                                                [&](uint64_t k) { return !done.contains(k); }));
  }
  return p;
}

namespace {

// The records the scorer failed on (in the run's order) taken out of the run's records and
// listed with its skipped rows, in row order; the ids of the records kept are digested again
// (from a store, read back by `threads`: only a run with such records pays for the pass).
void skip_failed_records(PreparedRun& p, const std::vector<RecordFailure>& failed,
                         RecordStore* store, std::vector<host::Value>& in_memory, int threads) {
  std::vector<BadRow> bad;
  std::vector<size_t> indexes;
  for (const RecordFailure& f : failed) {
    bad.push_back({f.row, f.record_id, f.reason});
    indexes.push_back(f.index);
  }
  std::vector<BadRow> all;
  std::merge(p.bad.begin(), p.bad.end(), bad.begin(), bad.end(), std::back_inserter(all),
             [](const BadRow& a, const BadRow& b) { return a.row < b.row; });
  p.bad = std::move(all);
  host::Sha256 ids;
  auto digest = [&](const host::Value& record) {
    ids.update(record_key(record.get("record_id")));
    ids.update("\n");
  };
  if (store) {
    store->drop(indexes);
    store->for_each(digest, static_cast<size_t>(std::max(1, threads)));
  } else {
    std::vector<host::Value> kept;
    kept.reserve(in_memory.size() - indexes.size());
    size_t next = 0;
    for (size_t i = 0; i < in_memory.size(); ++i) {
      if (next < indexes.size() && indexes[next] == i) {
        ++next;
        continue;
      }
      digest(in_memory[i]);
      kept.push_back(std::move(in_memory[i]));
    }
    in_memory = std::move(kept);
  }
  p.record_ids_sha256 = "sha256:" + ids.hex();
}

}  // namespace

ScoredRun score_run(PreparedRun& p, const ScoreOptions& options) {
  const MetricRunner& runner = *p.runner;
  const size_t kept = p.kept_rows();
  ScoredRun out;
  if (options.on_disk)
    out.store.emplace(p.records ? RecordStore::lines_of(p.records->path(), kept)
                                : RecordStore::temporary(options.folder, kept));
  // The records of a resumed run are read back from the records file where they are kept.
  std::optional<RecordStore> resumed;
  const auto* done = p.records ? &p.records->done_offsets() : nullptr;
  if (!out.store && done != nullptr && !done->empty())
    resumed.emplace(RecordStore::lines_of(p.records->path(), kept));
  std::vector<host::Value> in_memory(out.store ? 0 : kept);
  std::mutex mu;

  // The shard's rows, read from where it begins; rows resumed or skipped are not scored.
  std::optional<Rows> rows;
  if (p.inputs)
    rows.emplace(p, p.begin);
  else
    rows.emplace(p, p.shard_start);
  size_t next_bad = 0, index = 0;
  const size_t chunk_rows = RunOptions{}.chunk_records;
  const ChunkSource source = [&]() -> std::optional<InputChunk> {
    for (;;) {
      if (rows->position() >= p.end) return std::nullopt;
      const auto chunk = rows->next(std::min(chunk_rows, p.end - rows->position()));
      if (!chunk) return std::nullopt;
      const auto& [first, in] = *chunk;
      std::vector<size_t> take, at, table_rows;
      for (size_t r = 0; r < in.rows() && first + r < p.end; ++r) {
        if (first + r < p.begin) continue;
        while (next_bad < p.bad.size() && p.bad[next_bad].row < first + r) ++next_bad;
        if (next_bad < p.bad.size() && p.bad[next_bad].row == first + r) continue;
        const size_t i = index++;
        if (done != nullptr && !done->empty()) {
          const auto it = done->find(record_key(in.record_ids[r]));
          if (it != done->end()) {
            if (out.store) {
              out.store->note(i, it->second);
            } else {
              resumed->note(i, it->second);
              in_memory[i] = resumed->read(i);
            }
            continue;
          }
        }
        take.push_back(r);
        at.push_back(i);
        table_rows.push_back(first + r);
      }
      if (take.empty()) continue;
      return InputChunk{.inputs = take.size() == in.rows() ? in : select_rows(in, take),
                        .rows = std::move(at),
                        .table_rows = std::move(table_rows)};
    }
  };
  const StreamOptions stream{
      .jobs = options.jobs,
      .on_records =
          [&](const std::vector<size_t>& at, const host::List& got) {
            for (size_t k = 0; k < got.size() && k < at.size(); ++k) {
              if (out.store) {
                if (p.records)
                  out.store->note(at[k], p.records->append(got[k]));
                else
                  out.store->write(at[k], got[k]);
                continue;
              }
              if (p.records) p.records->append(got[k]);
              std::lock_guard lock(mu);
              in_memory[at[k]] = got[k];
            }
          },
      .on_progress = options.on_progress,
      .record_errors = p.record_errors};
  const StreamResult result = run_stream(runner, p.run, p.columns, source, stream);
  if (p.records) p.records->close();
  if (!result.failed.empty()) {
    if (p.lines.empty() && !p.source.path.empty()) p.lines = row_lines(p.source.path);
    if (p.record_errors == RecordErrors::fail) {
      const RecordFailure& f = result.failed.front();
      const auto line = p.line_of(f.row);
      throw_record_failure(f,
                           line ? p.source.name + ":" + std::to_string(*line)
                                : "row " + std::to_string(f.row + 1) + " of " + p.source.name,
                           p.record_skip_option);
    }
    skip_failed_records(p, result.failed, out.store ? &*out.store : nullptr, in_memory,
                        options.jobs);
  }

  Part& part = out.part;
  part.metric = runner.name();
  part.shard = p.shard;
  part.total_records = p.kept_rows();
  part.table_records = p.table_rows;
  part.first_row = p.begin;
  part.fingerprint = p.fingerprint;
  part.scorer = p.scorer;
  part.record_ids_sha256 = p.record_ids_sha256;
  part.skipped_rows = p.skipped_rows();
  if (!result.error.is_absent()) {
    part.error = result.error;
    return out;
  }
  part.record_level = result.layout.record_level;
  part.extra = result.layout.extra;
  if (!out.store)
    for (host::Value& r : in_memory) part.records.push_back(std::move(r));
  return out;
}

}  // namespace pipeline
