// Atomic replacement of outputs and the locked records file, with real files, real processes
// (fork) and the real /dev/full.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "error_of.hpp"
#include "host/errors.hpp"
#include "host/files.hpp"

namespace fs = std::filesystem;
using test_support::error_of;
using ::testing::ElementsAre;

namespace {

// Checks, on real files, that a replaced output holds either its old or its new content, and that
// a records file has one holder at a time. Each test gets its own folder, reached through at(),
// filled by put(), and inspected with read() and names(). Tests that need a process to die do it
// in a forked child, while the parent waits and then examines what stayed on disk. The listing
// matters as much as the content, because a leftover temporary or side file shows up there.
class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests running in parallel out of each other's folders.
    // Clearing the path first covers a reused process id whose earlier run never reached TearDown.
    dir_ = fs::temp_directory_path() /
           ("llm-metrics-files-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string at(const std::string& name) const { return (dir_ / name).string(); }
  // Directory order is unspecified, so the names are sorted; the exact lists and the index used by
  // the tests depend on it.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  fs::path dir_;
};

// Runs `child` in a forked process and returns its wait status.
template <class F>
int in_child(F child) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A child that returns from here leaves through _exit, so it never goes back into the test
    // framework, where TearDown would delete the folder the parent is about to check. Its status
    // is then a normal exit, and WIFSIGNALED is false.
    child();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

bool dev_full_available() {
  struct stat st {};
  return ::stat("/dev/full", &st) == 0 && S_ISCHR(st.st_mode);
}

}  // namespace

using AtomicWrite = Folder;

TEST_F(AtomicWrite, ReplacesTheTargetAndKeepsItsMode) {
  const std::string out = at("result.json");
  host::write_file_atomically(out, "first\n");
  EXPECT_EQ(read(out), "first\n");
  ::chmod(out.c_str(), 0640);
  host::write_file_atomically(out, "second\n");
  EXPECT_EQ(read(out), "second\n");
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The mask drops the file type bits: a regular file's 0100640 becomes 0640.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_THAT(names(), ElementsAre("result.json"));  // no temporary left
}

TEST_F(AtomicWrite, FollowsASymbolicLink) {
  put(at("real.json"), "old");
  // The relative target is resolved against the link's own folder, not the working directory.
  fs::create_symlink("real.json", dir_ / "link.json");
  host::write_file_atomically(at("link.json"), "new");
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.json"));
  EXPECT_EQ(read(at("real.json")), "new");
}

// A run killed while writing its output leaves the last good result where it was.
TEST_F(AtomicWrite, AKilledWriterLeavesTheOldFile) {
  const std::string out = at("result.json");
  put(out, "{\"last\": \"good\"}\n");
  const int status = in_child([&] {
    // SIGKILL cannot be caught, so the child runs no destructor and no cleanup: the half-written
    // text stays in the temporary file.
    host::AtomicFile file(out);
    file.write("{\"half\": ");
    ::raise(SIGKILL);
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(read(out), "{\"last\": \"good\"}\n");
  const auto after_kill = names();
  ASSERT_EQ(after_kill.size(), 2u);  // result.json and the killed child's temporary file
  // The shorter name sorts first, so index 1 is the temporary file; rfind with position 0 is a
  // prefix test.
  EXPECT_EQ(after_kill[1].rfind("result.json.tmp-", 0), 0u);
  // The next writer of the same target removes what the dead process left; an object dropped
  // without commit() removes its own temporary file.
  put(at("other.json.tmp-1-abcdef"), "init's, not ours");  // a live process's (pid 1)
  {
    host::AtomicFile file(out);
    file.write("abandoned");
  }
  EXPECT_EQ(read(out), "{\"last\": \"good\"}\n");
  EXPECT_THAT(names(), ElementsAre("other.json.tmp-1-abcdef", "result.json"));
}

// SIGINT and SIGTERM still end the process by the signal, and take its temporary files along.
TEST_F(AtomicWrite, ASignalRemovesTheTemporaryFiles) {
  const std::string out = at("result.json");
  put(out, "old");
  for (const int signal : {SIGINT, SIGTERM}) {
    const int status = in_child([&] {
      // Called in the child, so the test process keeps its own signal handling.
      host::remove_temporary_files_on_signals();
      // Two targets are open at once, so cleaning up just one of them would fail the listing
      // below. The report never existed before and must not appear.
      host::AtomicFile first(out), second(at("report.html"));
      first.write("half");
      second.write("half");
      ::raise(signal);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << signal;
    EXPECT_EQ(WTERMSIG(status), signal);
    EXPECT_THAT(names(), ElementsAre("result.json")) << signal;
    EXPECT_EQ(read(out), "old");
  }
}

TEST_F(AtomicWrite, FailuresCarryTheSystemsReason) {
  EXPECT_EQ(error_of<host::GeneralError>([&] { host::write_file_atomically(at("no/x.json"), "x"); }),
            "cannot create a temporary file beside '" + at("no/x.json") +
                "': No such file or directory");
  // The skip returns from the test, so the missing-folder check above still counts on systems
  // without the device.
  if (!dev_full_available()) GTEST_SKIP() << "no /dev/full";
  EXPECT_EQ(error_of<host::GeneralError>([] { host::write_file_atomically("/dev/full", "x"); }),
            "cannot write '/dev/full': No space left on device");
  struct stat st {};
  ASSERT_EQ(::stat("/dev/full", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));  // written in place, never replaced
}

using Records = Folder;

TEST_F(Records, AppendsWholeLinesAfterTheExistingOnes) {
  const std::string path = at("run.records.jsonl");
  put(path, "{\"record_id\": \"1\"}\n");
  {
    host::RecordsFile records(path);
    EXPECT_EQ(host::records_file_holder(path), ::getpid());
    // One record comes without a newline and the next with one; both must end up as exactly one
    // line.
    records.append("{\"record_id\": \"2\"}");
    records.append("{\"record_id\": \"3\"}\n");
    records.close();
  }
  EXPECT_EQ(read(path), "{\"record_id\": \"1\"}\n{\"record_id\": \"2\"}\n{\"record_id\": \"3\"}\n");
  EXPECT_THAT(names(), ElementsAre("run.records.jsonl"));  // the side file goes with the lock
  {
    // No close() here: the record must be in the file once the object is destroyed.
    host::RecordsFile fresh(path, {.truncate = true});
    fresh.append("{\"record_id\": \"9\"}");
  }
  EXPECT_EQ(read(path), "{\"record_id\": \"9\"}\n");
}

TEST_F(Records, ASecondHolderIsRefusedWithTheFirstOnesProcess) {
  const std::string path = at("run.records.jsonl");
  const std::string refused = "records file '" + path + "' is in use by another run (process ";
  {
    host::RecordsFile first(path);
    // The refusal must also work within one process, which plain POSIX record locks would not give
    // by themselves, as they never conflict with their own process.
    EXPECT_EQ(error_of<host::ValueError>([&] { host::RecordsFile second(path); }),
              refused + std::to_string(::getpid()) + ")");
  }
  // Another process holds it; once that process is killed the file is free again.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // The child takes the file and appends before it writes the ready byte, so the parent's read
    // returns only once the file is held.
    host::RecordsFile held(path);
    held.append("{\"record_id\": \"from child\"}");
    char c = 'r';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);  // until the parent is done
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(error_of<host::ValueError>([&] { host::RecordsFile second(path); }),
            refused + std::to_string(child) + ")");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The killed holder left its side file, but not its lock.
  EXPECT_EQ(host::records_file_holder(path), child);
  // Opening succeeds although the side file still names the dead child, so that file alone does
  // not block a new holder; its process id is then replaced.
  host::RecordsFile after(path);
  EXPECT_EQ(host::records_file_holder(path), ::getpid());
  after.append("{\"record_id\": \"after\"}");
  after.close();
  // The child's record survives SIGKILL, so append() cannot leave it in a buffer of the process.
  EXPECT_EQ(read(path), "{\"record_id\": \"from child\"}\n{\"record_id\": \"after\"}\n");
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

TEST_F(Records, InitialSizeIsWhatWasThereBeforeTruncation) {
  const std::string path = at("run.records.jsonl");
  put(path, "{\"record_id\": \"1\"}\n");
  {
    host::RecordsFile records(path, {.truncate = true});
    // The line is 18 characters plus its newline, 19 bytes, counted before truncation emptied the
    // file.
    EXPECT_EQ(records.initial_size(), 19u);
  }
  EXPECT_EQ(host::RecordsFile(path).initial_size(), 0u);
}

TEST_F(Records, SameFileSeesThroughLinksAndSpellings) {
  put(at("input.jsonl"), "{}\n");
  fs::create_symlink("input.jsonl", dir_ / "link.jsonl");
  fs::create_directories(dir_ / "sub");
  EXPECT_TRUE(host::same_file(at("input.jsonl"), at("link.jsonl")));
  // The folder "sub" has to exist for the system to resolve "sub/..".
  EXPECT_TRUE(host::same_file(at("input.jsonl"), at("sub/../input.jsonl")));
  EXPECT_FALSE(host::same_file(at("input.jsonl"), at("other.jsonl")));
  // With no file on either side there is no inode to compare, so the answer has to come from the
  // paths.
  EXPECT_TRUE(host::same_file(at("new.jsonl"), at("sub/../new.jsonl")));  // neither exists yet
  EXPECT_FALSE(host::same_file(at("new.jsonl"), at("sub/new.jsonl")));
}

TEST_F(Records, FailuresCarryTheSystemsReason) {
  EXPECT_EQ(error_of<host::GeneralError>([&] { host::RecordsFile r(dir_.string()); }),
            "cannot open the records file '" + dir_.string() + "': Is a directory");
  if (!dev_full_available()) GTEST_SKIP() << "no /dev/full";
  // Opening the device succeeds; the error comes only with the first append.
  host::RecordsFile full("/dev/full");
  EXPECT_EQ(error_of<host::GeneralError>([&] { full.append("{\"record_id\": 1}"); }),
            "cannot write the records file '/dev/full': No space left on device");
  // Checked while the records object is still alive, so this is not just the result of its
  // cleanup.
  EXPECT_FALSE(fs::exists("/dev/full.lock"));
}
