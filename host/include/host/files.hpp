// Writing results so that nothing is lost: outputs replaced atomically, records appended under
// an exclusive lock, every write checked.
//
//   host::write_file_atomically("result.json", text);   // readers see the old or the new file
//
//   host::AtomicFile out("result.json");                  // the same, written piecewise
//   out.write(header); out.write(body);
//   out.commit();                                         // without it, the target is untouched
//
//   host::RecordsFile records("run.records.jsonl");       // refused while another run has it
//   records.append(line);                                 // one whole line per record
//   records.sync();
//
// Failures are host::GeneralError with the operating system's reason ("cannot write
// 'result.json': No space left on device"); a records file held by another process is a
// host::ValueError naming that process.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "host/errors.hpp"

namespace host {

// A file written under a temporary name in the target's folder and renamed over the target by
// commit(), after the data reached the disk (fsync of the file, then of the folder). A killed
// process leaves the previous target intact (and at worst a stray "<name>.tmp-<pid>-XXXXXX").
// A replaced file keeps its permission bits; a new one gets 0666 less the umask, as an ordinary
// create would. A symbolic link is followed: the file it points to is replaced, the link stays.
//
// A target that exists and is not a regular file (a terminal, a pipe, /dev/stdout, /dev/full)
// cannot be replaced: it is written in place, every write still checked.
//
// Destroying an AtomicFile that was not committed removes the temporary file; so does SIGINT or
// SIGTERM once remove_temporary_files_on_signals() was called, and a later AtomicFile of the
// same target removes those a process that no longer runs left behind (kill -9).
class LLM_METRICS_EXPORT AtomicFile {
 public:
  explicit AtomicFile(std::string path);  // host::GeneralError when the folder is not writable
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Writes all of `data` (short writes and interrupted calls are retried).
  void write(std::string_view data);
  // Flushes to disk and puts the file in place; later writes are an error.
  void commit();

  const std::string& path() const { return path_; }

 private:
  void fail(const std::string& doing, int error);
  void discard() noexcept;

  std::string path_;    // as given, for messages
  std::string target_;  // the file replaced (a link resolved)
  std::string temp_;    // empty when writing in place
  int fd_ = -1;
  int slot_ = -1;  // where the signal handler finds temp_
  bool committed_ = false;
};

// Makes SIGINT and SIGTERM remove the temporary files of the AtomicFiles being written before
// the process ends as the signal would have ended it (a signal the process ignores stays
// ignored). For programs: a library host keeps its own handlers.
LLM_METRICS_EXPORT void remove_temporary_files_on_signals();

// The whole of `content` into `path`, atomically as AtomicFile describes.
LLM_METRICS_EXPORT void write_file_atomically(const std::string& path, std::string_view content);

// A records file (JSON Lines, one line per scored record) opened for appending, held under an
// exclusive lock for the life of the object so that two runs cannot interleave their lines.
//
// The lock is flock() on the records file itself, which the system drops when the holder
// exits, however it exits: a run killed with -9 leaves no stale lock. The holder's process id
// is kept beside it in "<path>.lock" (removed on close) so that a refused run can name it:
//   records file 'run.records.jsonl' is in use by another run (process 4242)
//
// Lines are written whole with O_APPEND: a process killed mid-record leaves at most one
// partial last line, which a reader can recognise by its missing newline.
class LLM_METRICS_EXPORT RecordsFile {
 public:
  struct Options {
    // Empty the file once the lock is held (a fresh run over an old file); otherwise new lines
    // follow the existing ones.
    bool truncate = false;
  };

  RecordsFile(std::string path, const Options& options);
  explicit RecordsFile(std::string path) : RecordsFile(std::move(path), Options{}) {}
  ~RecordsFile();
  RecordsFile(const RecordsFile&) = delete;
  RecordsFile& operator=(const RecordsFile&) = delete;

  // Appends `line` and a newline (when `line` has none) as one write.
  void append(std::string_view line);
  // Forces what was appended to the disk.
  void sync();
  // Syncs, unlocks and closes; errors are reported here rather than lost in the destructor.
  void close();

  const std::string& path() const { return path_; }
  // The file's size when the lock was taken (before any truncation): lines a caller may
  // resume from, or refuse to overwrite, with no other run able to change them meanwhile.
  size_t initial_size() const { return initial_size_; }
  static std::string lock_file_of(const std::string& path) { return path + ".lock"; }

 private:
  std::string path_;
  int fd_ = -1;
  bool has_lock_file_ = false;
  size_t initial_size_ = 0;
};

// Whether two paths name one file: the same device and inode when both exist (so links,
// "./x" and "../d/x" are seen through), else the same absolute, normalised path. For refusing a
// records file or an output that is the input.
LLM_METRICS_EXPORT bool same_file(const std::string& a, const std::string& b);

// The process id recorded in "<path>.lock" by the RecordsFile holding `path`, or 0 when none is
// recorded. Only informative: the lock itself is authoritative.
LLM_METRICS_EXPORT pid_t records_file_holder(const std::string& path);

}  // namespace host
