// Running the llm-metrics tool as a process in tests: a scratch directory, the tool started
// with its standard streams in files, its exit code and output. Where the test's target
// defines LLM_METRICS_TOOL (the build's llm-metrics), spawn_tool and run_tool start that.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace tool_process {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// How many lines a file has (records files grow by one a record).
inline std::size_t count_lines(const fs::path& path) {
  const std::string text = read_file(path);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A command line and more arguments: base + std::vector<std::string>{"--jobs", "4"}.
inline std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A fresh directory, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "llm-metrics-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  fs::path operator/(const std::string& name) const { return path_ / name; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct Exit {
  int code = -1;
  std::string out, err;
};

// Starts `program` with `args`; standard output and error go to `dir`/stdout and `dir`/stderr,
// standard input is empty.
inline pid_t spawn(const std::string& program, const std::vector<std::string>& args,
                   const TempDir& dir) {
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string out = (dir / "stdout").string(), err = (dir / "stderr").string();
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  if (rc != 0) throw std::runtime_error("cannot start " + program);
  return pid;
}

// The exit code, or 128 + the signal that ended the process.
inline int wait_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline Exit run(const std::string& program, const std::vector<std::string>& args,
                const TempDir& dir) {
  Exit e;
  e.code = wait_exit(spawn(program, args, dir));
  e.out = read_file(dir / "stdout");
  e.err = read_file(dir / "stderr");
  return e;
}

#ifdef LLM_METRICS_TOOL
inline pid_t spawn_tool(const std::vector<std::string>& args, const TempDir& dir) {
  return spawn(LLM_METRICS_TOOL, args, dir);
}

inline Exit run_tool(const std::vector<std::string>& args, const TempDir& dir) {
  return run(LLM_METRICS_TOOL, args, dir);
}
#endif

}  // namespace tool_process
