/*
 * Replaces regular files so that a reader finds either the old content or the new, and appends to
 * a records file held by one run at a time. An AtomicFile gathers data in a temporary file beside
 * its target; commit() syncs it, renames it over the target and syncs the folder, and without a
 * commit the destructor deletes it. The temporary path also sits in a fixed slot table, where a
 * signal handler can find it. RecordsFile holds an flock through its open descriptor, and a side
 * file with the process id lets a refused run name the holder.
 */
#include "host/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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
      // The error number is returned rather than thrown, so that the caller can clean up and word
      // the message.
      return errno;
    }
    // After a short write only the rest is tried again: 3 of 10 bytes written leaves 7 for the
    // next round.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// The mode an ordinary create gives: 0666 less the umask, read without changing it.
mode_t new_file_mode() {
  std::ifstream status("/proc/self/status");
  // A line such as "Umask: 0022" is read as octal, which gives 0666 & ~022 = 0644.
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Umask:", 0) == 0)
      return 0666 & ~static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  return 0644;
}

// "a/b.txt" gives "a", "/b.txt" gives "/", and a bare "b.txt" gives ".", so the result can be
// opened as a folder and joined with a name.
std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The temporary files being written, where a signal handler can read them: fixed slots, each
// free, being filled, or holding a path.
constexpr int kTempSlots = 64;
// kFilling keeps two threads off the same slot and keeps the handler from reading a path that is
// only half copied.
enum SlotState : int { kFree = 0, kFilling = 1, kHeld = 2 };
struct TempSlot {
  std::atomic<int> state{kFree};
  char path[PATH_MAX];
};
TempSlot temp_slots[kTempSlots];

// Claims the first free slot and returns its index, or -1 when the path does not fit or no slot is
// free. The path is stored before the state becomes kHeld, because the handler reads a path as
// soon as it sees that state.
int hold_temp(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kTempSlots; ++i) {
    int expected = kFree;
    if (temp_slots[i].state.compare_exchange_strong(expected, kFilling)) {
      std::memcpy(temp_slots[i].path, path.c_str(), path.size() + 1);
      temp_slots[i].state.store(kHeld);
      return i;
    }
  }
  return -1;  // more files at once than slots: only the signal's clean-up misses them
}

void release_temp(int slot) {
  if (slot >= 0) temp_slots[slot].state.store(kFree);
}

// May call only what is allowed inside a signal handler: atomic loads, unlink and raise, with no
// allocation and no locks. That is why the paths lie in static arrays instead of strings.
extern "C" void remove_temps_and_die(int signal) {
  const int saved = errno;
  for (TempSlot& slot : temp_slots)
    if (slot.state.load() == kHeld) ::unlink(slot.path);
  errno = saved;
  // The handler was reset to the default (SA_RESETHAND): the signal, blocked while the
  // handler runs, ends the process when it returns, with the status it would have had.
  ::raise(signal);
}

// "<name>.tmp-<pid>-XXXXXX" files in `folder` of processes that no longer run.
void remove_stale_temps(const std::string& folder, const std::string& name) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  const std::string prefix = name + ".tmp-";
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view file = entry->d_name;
    if (!file.starts_with(prefix)) continue;
    const std::string_view rest = file.substr(prefix.size());
    const size_t dash = rest.find('-');
    // For "out.json.tmp-4242-a1B2c3" the rest is "4242-a1B2c3": the dash is at 4 and 11 - 4 - 1 =
    // 6 characters follow it. Names of another shape are left alone.
    if (dash == 0 || dash == std::string_view::npos || rest.size() - dash - 1 != 6) continue;
    long pid = 0;
    bool digits = true;
    for (const char c : rest.substr(0, dash)) {
      if (c < '0' || c > '9' || pid > 1000000000L) {
        digits = false;
        break;
      }
      pid = pid * 10 + (c - '0');
    }
    // This process's own files are skipped, since another AtomicFile here may still be writing
    // one.
    if (!digits || pid <= 0 || pid == ::getpid()) continue;
    // Signal 0 only asks whether the process exists. An error other than ESRCH, such as EPERM for
    // another user's process, does not show that it is gone.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // still running
    ::unlink((folder + "/" + std::string(file)).c_str());
  }
  ::closedir(dir);
}

}  // namespace

void remove_temporary_files_on_signals() {
  for (const int signal : {SIGINT, SIGTERM}) {
    struct sigaction old {};
    // A signal the process was started to ignore stays ignored.
    if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = remove_temps_and_die;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    ::sigaction(signal, &action, nullptr);
  }
}

// ---- AtomicFile ----

AtomicFile::AtomicFile(std::string path) : path_(std::move(path)), target_(path_) {
  struct stat st {};
  // For a symbolic link the file it points to is replaced, so the link itself survives the rename.
  if (::lstat(path_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(path_.c_str(), resolved) != nullptr) target_ = resolved;
  }
  const bool exists = ::stat(target_.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    // A device or a pipe is not replaced (as root that would swap out /dev/full itself).
    fd_ = ::open(target_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd_ < 0) fail("open", errno);
    return;
  }
  const size_t slash = target_.rfind('/');
  const std::string name = slash == std::string::npos ? target_ : target_.substr(slash + 1);
  remove_stale_temps(folder_of(target_), name);
  std::string pattern =
      folder_of(target_) + "/" + name + ".tmp-" + std::to_string(::getpid()) + "-XXXXXX";
  // mkostemp writes the chosen name into its argument, so it needs a writable, null-terminated
  // copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  fd_ = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd_ < 0) fail("create a temporary file beside", errno);
  temp_ = buf.data();
  slot_ = hold_temp(temp_);
  // mkostemp creates the file with mode 0600, so the old file's permission bits, or those of an
  // ordinary create, are set here.
  if (::fchmod(fd_, exists ? (st.st_mode & 07777) : new_file_mode()) != 0)
    fail("set the mode of", errno);
}

AtomicFile::~AtomicFile() {
  if (!committed_) discard();
}

// The file is unlinked before its slot is released, so the handler covers it until it is gone.
// Calling this twice does no harm, as each field is reset.
void AtomicFile::discard() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  release_temp(slot_);
  slot_ = -1;
  temp_.clear();
}

// Cleans up by itself because the constructor calls it too, and a constructor that throws gets no
// destructor call. The caller passes errno as an argument, before discard() can change it.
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
  // An empty temp_ means a device or a pipe is written directly; fsync may not be supported there,
  // which is not a failed write.
  if (::fsync(fd_) != 0 && !(temp_.empty() && (errno == EINVAL || errno == EROFS)))
    fail("write", errno);
  // fd_ is cleared before the close, so that a failing close does not lead discard() to close the
  // same descriptor again.
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) fail("write", errno);
  if (!temp_.empty()) {
    // Both names are in one folder, so the rename replaces the target in a single step.
    if (::rename(temp_.c_str(), target_.c_str()) != 0) fail("replace", errno);
    release_temp(slot_);
    slot_ = -1;
    temp_.clear();
    // The rename itself must reach the disk for the new file to survive a crash.
    const int dir = ::open(folder_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      const int synced = ::fsync(dir);
      // errno is saved before the close below can overwrite it.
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

// Existing files are compared by device and inode, so links to one file count as the same. When
// neither exists the normalized absolute paths decide: "x/../a" and "a" are equal.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  const bool has_a = ::stat(a.c_str(), &sa) == 0, has_b = ::stat(b.c_str(), &sb) == 0;
  if (has_a && has_b) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  if (has_a != has_b) return false;
  std::error_code ec;
  const auto norm = [&](const std::string& p) {
    return std::filesystem::absolute(p, ec).lexically_normal();
  };
  return norm(a) == norm(b);
}

// ---- RecordsFile ----

pid_t records_file_holder(const std::string& path) {
  std::ifstream in(RecordsFile::lock_file_of(path));
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return 0;
  return static_cast<pid_t>(pid);
}

RecordsFile::RecordsFile(std::string path, const Options& options) : path_(std::move(path)) {
  // O_TRUNC is not used here: another run may hold the file, so it is emptied only once the lock
  // is taken.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0)
    throw GeneralError("cannot open the records file '" + path_ + "': " + os_error(errno));
  int locked;
  do {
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
  // The destructor does not run when the constructor throws, so the descriptor, and the lock with
  // it, is given up by hand.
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
  // The side file goes while the lock is still held; after the unlock it could already belong to
  // the next run.
  if (has_lock_file_) ::unlink(lock_file_of(path_).c_str());
  ::close(fd_);  // drops the lock
}

void RecordsFile::append(std::string_view line) {
  if (fd_ < 0) throw GeneralError("cannot write the records file '" + path_ + "': it is closed");
  int error;
  if (!line.empty() && line.back() == '\n') {
    error = write_all(fd_, line);
  } else {
    // Line and newline are joined first so that they go out in one write call, not in two that
    // could be separated.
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
  // If the sync throws, fd_ is still open and the destructor does the clean-up.
  sync();
  if (has_lock_file_) ::unlink(lock_file_of(path_).c_str());
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0)
    throw GeneralError("cannot write the records file '" + path_ + "': " + os_error(errno));
}

}  // namespace host
