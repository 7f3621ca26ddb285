// The records file of a run (--records-jsonl): one JSON line per scored record, written as
// records finish so that a run that stops loses nothing already scored, and read back by a
// resumed run.
//
//   {"llm_metrics_records":1,"fingerprint":{"input":"sha256:...","configuration":{...},...}}
//   {"record_id":"q1","faithfulness":1.0,"faithfulness_attributions":[...],"llm_metrics_run":"9f3a..."}
//   ...
//
// The first line is the run's fingerprint (pipeline/fingerprint.hpp): a resumed run takes the
// records only when they were written by the same run. The file is held under an exclusive
// lock while the run lasts (host::RecordsFile), and lines are only ever appended.
//
//   pipeline::RunRecords records(path, fingerprint, {.resume = true, .other_files = {{"input", in}}});
//   options.done = records.done();
//   options.on_record = [&](const host::Value& r) { records.append(r); };
//   ...
//   records.close();
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/files.hpp"
#include "host/value.hpp"
#include "pipeline/fingerprint.hpp"

namespace pipeline {

struct RunRecordsOptions {
  // Keep the records already in the file (same fingerprint) and append the others.
  bool resume = false;
  // Without resume, empty a file that already holds records; otherwise such a file is refused.
  bool overwrite = false;
  // Files the run reads or writes ({"input", path}, {"output", path}): the records file must
  // be none of them.
  std::vector<std::pair<std::string, std::string>> other_files = {};
  // Off: the earlier run's records are not held in memory, only where they are
  // (done_offsets(); done() is then empty), for a host that reads them back from the file.
  bool keep_records = true;
};

// The records file's first line.
host::Value records_header(const Fingerprint& fingerprint);

// Every record line carries the short digest of the run's fingerprint under this key, so that
// records put under another run's first line are refused, not resumed into a wrong result. It
// is taken off as the records are read back.
inline constexpr const char* kRecordRunKey = "llm_metrics_run";
// The first 16 hex digits of the SHA-256 of the fingerprint's JSON.
std::string fingerprint_digest(const Fingerprint& fingerprint);

// What a records file holds: the fingerprint of its first line (none for an empty file) and
// its per-record results keyed by record_key. A last line cut short by a crash is ignored.
// host::ValueError naming the file and line for a bad line, a second fingerprint, a record
// without the first line's digest (kRecordRunKey), an id given twice, a record without the
// score `score_key` or with a score outside [0, 1].
// With `keep_records` off, `records` stays empty and only `offsets` (key -> byte offset of
// the record's line) are kept, so that a file of any size is checked in little memory.
struct RecordsContent {
  std::optional<Fingerprint> fingerprint;
  host::Value records = host::Value::map();
  std::unordered_map<std::string, uint64_t> offsets;
};
RecordsContent read_records_file(const std::string& path, const std::string& score_key,
                                 bool keep_records = true);

class RunRecords {
 public:
  // Refusals are host::ValueError (the file is another file of the run, is not a regular
  // file, is held by another run, holds records of another run, or holds records without
  // resume or overwrite); a failure of the operating system is host::GeneralError.
  RunRecords(const std::string& path, const Fingerprint& fingerprint,
             const RunRecordsOptions& options);

  // The records of the earlier run (resume), keyed by record_key; an empty map otherwise.
  const host::Value& done() const { return done_; }
  // Where each record of the earlier run (resume) begins in the file, by record_key.
  const std::unordered_map<std::string, uint64_t>& done_offsets() const { return offsets_; }
  // Appends one per-record result as one line; safe from any thread. Returns the byte offset
  // the line begins at.
  uint64_t append(const host::Value& record);
  // Syncs and releases the file; errors are reported here.
  void close();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::optional<host::RecordsFile> file_;
  std::mutex mu_;
  host::Value done_ = host::Value::map();
  std::unordered_map<std::string, uint64_t> offsets_;
  uint64_t size_ = 0;  // of the file: where the next line begins
  std::string digest_;  // fingerprint_digest of the run, on every line
};

}  // namespace pipeline
