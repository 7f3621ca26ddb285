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
// The records are JSON lines (a records file's own lines, or a temporary file's), found by
// the byte offset of each record's line and read back in row order as often as needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

  size_t size() const { return offsets_.size(); }
  // Record `index` read back as a records file is read (record_from_json_value: null scores
  // are NaN again); host::ValueError when it was never written.
  host::Value read(size_t index) const;
  // Every record in order. With several threads, records are read back a small batch per
  // thread at a time (memory holds threads x a few records), `visit` still in order on the
  // calling thread.
  void for_each(const std::function<void(const host::Value&)>& visit, size_t threads = 1) const;
  // make(record) of every record, computed on `threads` threads as for_each reads them, then
  // use(result) in order on the calling thread.
  void for_each_made(const std::function<std::string(host::Value&)>& make,
                     const std::function<void(const std::string&)>& use, size_t threads) const;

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

// `value` written as value.dump(2) writes it, with the list under the top-level key
// `records_key` (when present) made of the records of `store` in order, each passed through
// `edit` first when given; `write` receives the text piece by piece.
void write_json(const host::Value& value, const std::string& records_key,
                const RecordStore& store, const std::function<void(std::string_view)>& write,
                const std::function<void(host::Value&)>& edit = {}, size_t threads = 1);

}  // namespace pipeline
