// The per-record results of a run kept on disk instead of in memory, so that a table of any
// size is scored and its result written in memory that does not grow with its rows (the
// command line streams its input through pipeline::run_stream):
//
//   pipeline::RecordStore store = pipeline::RecordStore::temporary(folder, part.total_records);
//   ... store.write(index, record) as records finish, from any thread ...
//   host::Value result = pipeline::merge_stored(part, store);     // merge({part}), records aside
//   host::AtomicFile out(path);
//   pipeline::write_json(result, runner.records_entry(), store,
//                        [&](std::string_view s) { out.write(s); });
//   out.commit();
//
// Other outputs of the records (flat tables, a report) are written from the store the same
// way: write_records reads every record back once, in order, for all of them.
//
// The records are JSON lines (a records file's own lines, or a temporary file's), found by
// the byte offset of each record's line and read back in row order as often as needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/value.hpp"
#include "pipeline/run.hpp"

namespace pipeline {

class RecordStore {
 public:
  // A file of its own in `folder`, removed from the folder at once: nothing is left behind
  // however the run ends. host::GeneralError when it cannot be made.
  static RecordStore temporary(const std::string& folder, size_t records);
  // The lines of an existing file that the caller appends to (the records file: see
  // RunRecords::append and done_offsets); record positions are given with note().
  static RecordStore lines_of(const std::string& path, size_t records);

  RecordStore(RecordStore&& other) noexcept;
  RecordStore& operator=(RecordStore&& other) noexcept;
  RecordStore(const RecordStore&) = delete;
  RecordStore& operator=(const RecordStore&) = delete;
  ~RecordStore();

  // A temporary store: appends the record as a line, as record `index` (safe from any
  // thread; host::GeneralError with the system's reason when the write fails).
  void write(size_t index, const host::Value& record);
  // Record `index` is the line at byte `offset` of the file.
  void note(size_t index, uint64_t offset);
  // The records at `indexes` (ascending) taken out: the ones after them move up.
  void drop(const std::vector<size_t>& indexes);

  size_t size() const { return offsets_.size(); }
  // Record `index` read back as a records file is read (record_from_json_value: null scores
  // are NaN again); host::ValueError when it was never written.
  host::Value read(size_t index) const;
  // Every record in order. With several threads, records are read back a small batch per
  // thread at a time (memory holds threads x a few records), `visit` still in order on the
  // calling thread.
  void for_each(const std::function<void(const host::Value&)>& visit, size_t threads = 1) const;

 private:
  RecordStore() = default;
  std::string read_line(uint64_t offset) const;

  std::string path_;  // for messages
  int fd_ = -1;
  bool own_ = false;       // a temporary file, written through fd_
  uint64_t end_ = 0;       // where the next line of a temporary file goes
  std::vector<uint64_t> offsets_;
  std::unique_ptr<std::mutex> mu_ = std::make_unique<std::mutex>();
};

// merge({part}) of a part whose records are in `store` (part.records is not read): the same
// checks and result, except that the metric's records_entry(), when the result holds the
// records, holds records of its summary_entries() only; write_json writes the full ones there.
host::Value merge_stored(const Part& part, const RecordStore& store, size_t threads = 1);

// One output of a pass over the records of a store: the text it makes of a record (on any of
// the threads that read the records back) and where that text goes (on the calling thread, in
// record order).
struct RecordOutput {
  std::function<std::string(const host::Value& record)> make;
  std::function<void(std::string_view)> write;
};

// Every record of `store` read back once, in order, for all of `outputs`; `edit`, when given,
// changes each record first (a calibration's probability), once for all of them. Memory holds
// threads x a few records and their texts, whatever the number of records.
void write_records(const RecordStore& store, const std::vector<RecordOutput>& outputs,
                   const std::function<void(host::Value&)>& edit = {}, size_t threads = 1);

// write_json in pieces, for a host that writes other outputs in the same pass over the
// records: `before`, the records (an output for write_records, writing to `write`; none when
// there are none or `value` holds no list under `records_key`), then `after`.
struct JsonAroundRecords {
  std::string before = {};
  std::optional<RecordOutput> records = std::nullopt;
  std::string after = {};
};
JsonAroundRecords json_around_records(const host::Value& value, const std::string& records_key,
                                      size_t records,
                                      const std::function<void(std::string_view)>& write);

// `value` written as value.dump(2) writes it, with the list under the top-level key
// `records_key` (when present) made of the records of `store` in order, each passed through
// `edit` first when given; `write` receives the text piece by piece.
void write_json(const host::Value& value, const std::string& records_key,
                const RecordStore& store, const std::function<void(std::string_view)>& write,
                const std::function<void(host::Value&)>& edit = {}, size_t threads = 1);

}  // namespace pipeline
