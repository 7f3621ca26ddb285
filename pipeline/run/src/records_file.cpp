/*
 * Keeps a run's per-record results in a file of JSON lines, so that a run that was stopped can go
 * on later. The first line holds the run's fingerprint, and the records after it carry a digest of
 * that fingerprint, which ties them to the run. The RunRecords constructor checks the path, opens
 * the file, cuts off a torn last line and reads back what a resumed run has already scored. After
 * that, append() adds lines and hands out their byte offsets, with size_ and the open file shared
 * between threads under mu_.
 */
#include "pipeline/records_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unordered_map>

#include "host/digest.hpp"
#include "host/errors.hpp"
#include "pipeline/run.hpp"

namespace pipeline {

namespace {

namespace fs = std::filesystem;

// A line holding this key is taken for the header, any other for a record.
constexpr const char* kHeaderKey = "llm_metrics_records";

// Two existing paths are compared as files, so a link or another spelling of the same file is
// caught. When one does not exist yet, the normalized paths are compared instead.
bool same_file(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (fs::exists(a, ec) && fs::exists(b, ec)) return fs::equivalent(a, b, ec);
  return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

// A run killed while writing leaves half a line at the end of the file; appending to it would
// glue the next record onto it, so it is cut off (its record is scored again).
void drop_partial_last_line(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  // A file that cannot be opened for reading is left as it is.
  if (!in) return;
  const std::streamoff size = in.tellg();
  std::streamoff keep = size;
  char c = '\n';
  // Walks back a byte at a time until `keep` is the length up to and including the last newline.
  // For "a\nbc" it goes from 4 to 2, so "bc" is cut; with no newline at all it reaches 0 and the
  // file is emptied.
  while (keep > 0) {
    in.seekg(keep - 1);
    in.get(c);
    if (c == '\n') break;
    --keep;
  }
  in.close();
  if (keep == size) return;
  if (::truncate(path.c_str(), static_cast<off_t>(keep)) != 0)
    throw host::GeneralError("cannot repair the records file '" + path +
                             "': " + std::strerror(errno));
}

}  // namespace

host::Value records_header(const Fingerprint& fingerprint) {
  return host::Value::map({{kHeaderKey, 1}, {"fingerprint", fingerprint.to_value()}});
}

// The first 16 hex digits of the SHA-256 of the fingerprint's JSON. The reader computes it again
// from the parsed header, so a fingerprint has to dump to the same text after a round trip, or its
// own records would be refused.
std::string fingerprint_digest(const Fingerprint& fingerprint) {
  return host::sha256_hex(fingerprint.to_value().dump()).substr(0, 16);
}

// Returns no fingerprint when the file cannot be opened, is empty or holds just a cut-off first
// line. Offsets are collected in every case; the records themselves are kept in memory on request.
RecordsContent read_records_file(const std::string& path, const std::string& score_key,
                                 bool keep_records) {
  RecordsContent out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  bool ends_cleanly = size <= 0;
  if (size > 0) {
    in.seekg(size - 1);
    ends_cleanly = in.get() == '\n';
  }
  in.seekg(0);
  std::unordered_map<std::string, size_t> line_of;
  std::string digest;  // of the first line's fingerprint
  std::string line;
  uint64_t offset = 0, next_offset = 0;
  for (size_t n = 1; std::getline(in, line); ++n) {
    offset = next_offset;
    // getline drops the newline, hence the + 1: after a header of 40 bytes the first record is at
    // offset 41. Blank lines are skipped below but still count here and in the line number.
    next_offset += line.size() + 1;
    // Without a final newline the last line was cut short by a crash.
    const bool cut = !ends_cleanly && in.peek() == std::char_traits<char>::eof();
    const std::string where = path + ":" + std::to_string(n);
    if (line.find_first_not_of(" \t\r") != std::string::npos) {
      host::Value v;
      try {
        v = host::Value::parse(line);
      } catch (const host::ValueError& e) {
        // A cut line that still parses lost no more than its newline and is used; one that does
        // not parse is dropped. A parse failure anywhere else is an error.
        if (cut) break;
        throw host::ValueError(where + ": " + e.what());
      }
      if (v.is_map() && v.contains(kHeaderKey)) {
        if (n != 1 || out.fingerprint)
          throw host::ValueError(where + ": a run fingerprint after the first line");
        out.fingerprint = Fingerprint::from_value(v.get("fingerprint"), where);
        digest = fingerprint_digest(*out.fingerprint);
      } else {
        if (!out.fingerprint)
          throw host::ValueError(path +
                                 ": the first line is not a run fingerprint (a file of an older "
                                 "llm-metrics, or not a records file); score again with "
                                 "--overwrite");
        if (!v.is_map() || !v.contains("record_id"))
          throw host::ValueError(where + ": not a per-record result (no \"record_id\")");
        const host::Value run = v.get(kRecordRunKey);
        if (!run.is_text())
          throw host::ValueError(where + ": a record without the digest of its run (\"" +
                                 kRecordRunKey +
                                 "\"): written by an older llm-metrics or added by hand; score "
                                 "again with --overwrite");
        // Catches lines of another run that were copied in, even when their record ids would fit.
        if (run.as_text() != digest)
          throw host::ValueError(where + ": a record of another run (digest " + run.as_text() +
                                 ", the first line's run has " + digest +
                                 "); score again with --overwrite, or give each run its own "
                                 "records file");
        // The tag belongs to the file, not to the result, so it goes before the record is handed
        // on.
        v.as_map().erase(kRecordRunKey);
        check_record_score(v, score_key, where);
        const std::string key = record_key(v.at("record_id"));
        // The line number is kept so that a duplicate can name the line it repeats.
        const auto [it, fresh] = line_of.emplace(key, n);
        if (!fresh)
          throw host::ValueError(where + ": record " + key + " again (first on line " +
                                 std::to_string(it->second) + ")");
        out.offsets.emplace(key, offset);
        if (keep_records) out.records[key] = record_from_json_value(v);
      }
    }
  }
  return out;
}

RunRecords::RunRecords(const std::string& path, const Fingerprint& fingerprint,
                       const RunRecordsOptions& options)
    : path_(path), digest_(fingerprint_digest(fingerprint)) {
  for (const auto& [what, other] : options.other_files)
    if (!other.empty() && same_file(path, other))
      throw host::ValueError("records file '" + path + "' is the " + what +
                             " of the run; give the records their own file");
  // Records are appended and read back: a pipe would hang the run (opening it waits for a
  // reader), a device would take them and give nothing back.
  struct stat given {};
  // Asked before the file is opened, as opening is what would block on a pipe. A path that does
  // not exist passes.
  if (::stat(path.c_str(), &given) == 0 && !S_ISREG(given.st_mode))
    throw host::ValueError("records file '" + path + "' is not a regular file (" +
                           (S_ISFIFO(given.st_mode)  ? "a pipe"
                            : S_ISDIR(given.st_mode) ? "a folder"
                            : S_ISSOCK(given.st_mode) ? "a socket"
                                                      : "a device") +
                           "); give the path of a file");
  // With both options given, resume wins and nothing is truncated.
  file_.emplace(path, host::RecordsFile::Options{.truncate = options.overwrite && !options.resume});
  struct stat st {};
  // Asked again after opening, since a truncation has changed the size by now.
  const bool regular = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  bool empty = !regular || st.st_size == 0;
  if (!empty && !options.resume)
    throw host::ValueError("records file '" + path +
                           "' already holds records; add --resume to continue that run, or "
                           "--overwrite to score everything again");
  if (!empty) {
    // Has to come before the first append, and before the reading, which then sees whole lines.
    drop_partial_last_line(path);
    RecordsContent content = read_records_file(path, fingerprint.metric, options.keep_records);
    if (content.fingerprint) {
      if (auto why = fingerprint_mismatch(*content.fingerprint, fingerprint,
                                          "records file '" + path + "'", "this run"))
        throw host::ValueError(*why);
      done_ = std::move(content.records);
      offsets_ = std::move(content.offsets);
    } else {
      empty = true;  // only a cut-off first line: nothing of the earlier run survives
    }
  }
  if (empty) file_->append(records_header(fingerprint).dump());
  struct stat now {};
  // size_ is where the next record will start, so it is taken after the header is written.
  if (::stat(path.c_str(), &now) == 0 && S_ISREG(now.st_mode))
    size_ = static_cast<uint64_t>(now.st_size);
}

// Writes one record as a line and returns the byte offset where that line begins. May be called
// from several threads.
uint64_t RunRecords::append(const host::Value& record) {
  // The run's digest as the record's last key, spliced into its JSON.
  std::string line = record.dump();
  const std::string tag = std::string("\"") + kRecordRunKey + "\":\"" + digest_ + "\"}\n";
  // {"a":1} loses its brace and gets a comma and the tag; {} gets the tag without a comma.
  // Anything that is not an object is written untagged.
  if (line.size() >= 2 && line.back() == '}') {
    line.pop_back();
    line += line.size() > 1 ? "," + tag : tag;
  } else {
    line += "\n";
  }
  // The line is built outside the lock; writing it and advancing size_ happen under one lock, so
  // the returned offset belongs to this line.
  std::lock_guard lock(mu_);
  file_->append(line);
  const uint64_t at = size_;
  size_ += line.size();
  return at;
}

void RunRecords::close() {
  std::lock_guard lock(mu_);
  if (file_) file_->close();
}

}  // namespace pipeline
