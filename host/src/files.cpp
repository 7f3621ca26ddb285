/*
 * Writes files so that other processes and crashes do little harm. AtomicFile collects output in a
 * temporary file and renames it over the target in commit; without a commit the destructor throws
 * the output away. RecordsFile instead appends to the file in place, under an exclusive lock held
 * from construction until close or destruction. Its lock side file, itself written through
 * AtomicFile, only tells other processes who holds the lock.
 */
#include "host/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace host {

namespace {

std::string os_error(int error) { return std::strerror(error); }

// Every byte, through short writes and signals.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// The mode an ordinary create gives: 0666 less the umask, read without changing it.
mode_t new_file_mode() {
  std::ifstream status("/proc/self/status");
  // umask() can only be read by setting it, which would disturb other threads, hence the text
  // search. The value is octal: 0022 gives 0666 & ~0022 = 0644.
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Umask:", 0) == 0)
      return 0666 & ~static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  return 0644;
}

// "/d/x" gives "/d", "/x" gives "/" and a bare "x" gives ".", so the result can be opened as a
// directory.
std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// ---- AtomicFile ----

AtomicFile::AtomicFile(std::string path) : path_(std::move(path)), target_(path_) {
  struct stat st {};
  // Follow a link to its target first, because rename would otherwise replace the link itself with
  // a regular file.
  if (::lstat(path_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(path_.c_str(), resolved) != nullptr) target_ = resolved;
  }
  const bool exists = ::stat(target_.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    // A device or a pipe is not replaced (as root that would swap out /dev/full itself).
    fd_ = ::open(target_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd_ < 0) fail("open", errno);
    // temp_ stays empty here, which tells commit that there is nothing to rename.
    return;
  }
  // The temporary file sits in the target's own folder because rename cannot cross file systems.
  // For "/d/out" and process 42 the pattern is "/d/out.tmp-42-XXXXXX".
  const size_t slash = target_.rfind('/');
  const std::string name = slash == std::string::npos ? target_ : target_.substr(slash + 1);
  std::string pattern =
      folder_of(target_) + "/" + name + ".tmp-" + std::to_string(::getpid()) + "-XXXXXX";
  // mkostemp overwrites the X's in place, so it needs a writable, null-terminated buffer.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  fd_ = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd_ < 0) fail("create a temporary file beside", errno);
  temp_ = buf.data();
  // mkostemp creates the file with mode 0600. A replaced file passes on its permission bits; a new
  // one gets the ordinary mode.
  if (::fchmod(fd_, exists ? (st.st_mode & 07777) : new_file_mode()) != 0)
    fail("set the mode of", errno);
}

AtomicFile::~AtomicFile() {
  if (!committed_) discard();
}

// Can be called repeatedly: the descriptor and the temporary name are both reset once dealt with.
void AtomicFile::discard() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

// Does not return. Cleaning up here matters for the constructor, since a destructor does not run
// for an object whose constructor threw. error is passed by value because discard may change
// errno.
void AtomicFile::fail(const std::string& doing, int error) {
  discard();
  committed_ = true;  // nothing left to clean up or to commit
  throw GeneralError("cannot " + doing + " '" + path_ + "': " + os_error(error));
}

void AtomicFile::write(std::string_view data) {
  if (fd_ < 0) throw GeneralError("cannot write '" + path_ + "': the file is already closed");
  if (const int error = write_all(fd_, data)) fail("write", error);
}

void AtomicFile::commit() {
  if (fd_ < 0) throw GeneralError("cannot write '" + path_ + "': the file is already closed");
  // Some devices and pipes cannot be synced and answer EINVAL or EROFS. That is accepted only when
  // writing directly to them; for a temporary file it is a failure.
  if (::fsync(fd_) != 0 && !(temp_.empty() && (errno == EINVAL || errno == EROFS)))
    fail("write", errno);
  const int fd = fd_;
  // Cleared before close, so that discard does not close the same descriptor again if close
  // reports an error.
  fd_ = -1;
  if (::close(fd) != 0) fail("write", errno);
  if (!temp_.empty()) {
    // The data is synced before the rename, so the target's name does not come to point at content
    // that is not yet on disk.
    if (::rename(temp_.c_str(), target_.c_str()) != 0) fail("replace", errno);
    temp_.clear();
    // The rename itself must reach the disk for the new file to survive a crash.
    const int dir = ::open(folder_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      const int synced = ::fsync(dir);
      // Saved at once, because the close below may overwrite errno.
      const int error = errno;
      ::close(dir);
      if (synced != 0 && error != EINVAL) fail("write the folder of", error);
    }
  }
  committed_ = true;
}

void write_file_atomically(const std::string& path, std::string_view content) {
  AtomicFile file(path);
  file.write(content);
  file.commit();
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  const bool has_a = ::stat(a.c_str(), &sa) == 0, has_b = ::stat(b.c_str(), &sb) == 0;
  // Device and inode together identify a file, so symbolic and hard links to one file compare
  // equal.
  if (has_a && has_b) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  if (has_a != has_b) return false;
  std::error_code ec;
  const auto norm = [&](const std::string& p) {
    return std::filesystem::absolute(p, ec).lexically_normal();
  };
  // Neither path can be examined, so compare their spelling: "a/../b" and "b" match, but links are
  // not followed.
  return norm(a) == norm(b);
}

// ---- RecordsFile ----

pid_t records_file_holder(const std::string& path) {
  // Gives 0 when the side file is absent, unreadable or holds no positive number. The result is
  // only informative: flock decides who owns the records file.
  std::ifstream in(RecordsFile::lock_file_of(path));
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return 0;
  return static_cast<pid_t>(pid);
}

RecordsFile::RecordsFile(std::string path, const Options& options) : path_(std::move(path)) {
  // O_TRUNC is not used here, since it would empty a file that another run still holds. Truncation
  // waits until the lock is taken.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0)
    throw GeneralError("cannot open the records file '" + path_ + "': " + os_error(errno));
  int locked;
  do {
    // LOCK_NB makes a second run fail at once instead of waiting. The kernel drops the lock when
    // its holder dies, so a leftover side file does not block later runs.
    locked = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    if (error != EWOULDBLOCK)
      throw GeneralError("cannot lock the records file '" + path_ + "': " + os_error(error));
    const pid_t holder = records_file_holder(path_);
    throw ValueError("records file '" + path_ + "' is in use by another run" +
                     (holder > 0 ? " (process " + std::to_string(holder) + ")" : std::string()));
  }
  // The destructor will not run if the constructor throws, so the descriptor and its lock are
  // released by hand.
  try {
    struct stat st {};
    if (::fstat(fd_, &st) != 0)
      throw GeneralError("cannot open the records file '" + path_ + "': " + os_error(errno));
    if (options.truncate && S_ISREG(st.st_mode) && ::ftruncate(fd_, 0) != 0)
      throw GeneralError("cannot empty the records file '" + path_ + "': " + os_error(errno));
    initial_size_ = S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0;
    // No side file beside a device or a pipe (it would land in /dev).
    has_lock_file_ = S_ISREG(st.st_mode);
    if (has_lock_file_)
      write_file_atomically(lock_file_of(path_), std::to_string(::getpid()) + "\n");
  } catch (...) {
    ::close(fd_);
    fd_ = -1;
    throw;
  }
}

RecordsFile::~RecordsFile() {
  if (fd_ < 0) return;
  // Remove the side file while the lock is still held; afterwards it might already belong to the
  // next run.
  if (has_lock_file_) ::unlink(lock_file_of(path_).c_str());
  ::close(fd_);  // drops the lock
}

void RecordsFile::append(std::string_view line) {
  if (fd_ < 0) throw GeneralError("cannot write the records file '" + path_ + "': it is closed");
  int error;
  // Ensures a final newline: "abc" is written as "abc\n" and empty text as "\n". Text and newline
  // go out from one buffer, not as two separate writes.
  if (!line.empty() && line.back() == '\n') {
    error = write_all(fd_, line);
  } else {
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line).push_back('\n');
    error = write_all(fd_, whole);
  }
  if (error != 0)
    throw GeneralError("cannot write the records file '" + path_ + "': " + os_error(error));
}

void RecordsFile::sync() {
  if (fd_ < 0) return;
  if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS)
    throw GeneralError("cannot write the records file '" + path_ + "': " + os_error(errno));
}

void RecordsFile::close() {
  if (fd_ < 0) return;
  // If this throws, fd_ is still set, so the destructor removes the side file and drops the lock.
  sync();
  if (has_lock_file_) ::unlink(lock_file_of(path_).c_str());
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0)
    throw GeneralError("cannot write the records file '" + path_ + "': " + os_error(errno));
}

}  // namespace host
