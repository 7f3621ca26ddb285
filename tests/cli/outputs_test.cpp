// The tool as a process, about where it writes: no written file may be one it reads, another
// it writes, or its records file, however the path names it (a link, "./", a hard link), and
// every command's failed write is exit 1.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tool_process.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using tool_process::Exit;
using tool_process::read_file;
using tool_process::run;
using tool_process::run_tool;
using tool_process::TempDir;
using tool_process::write_file;
using tool_process::operator+;
using Args = std::vector<std::string>;

const std::string kExamples = std::string(LLM_METRICS_SOURCE_DIR) + "/examples";

// A scratch folder holding the files the cases name: an input with labels, its configuration,
// two parts of one sharded run and the scores `evaluate` writes, each with known bytes.
class Workspace {
 public:
  Workspace() {
    fs::copy_file(kExamples + "/rag.csv", at("in.csv"));
    fs::copy_file(kExamples + "/rag_config.json", at("config.json"));
    write_file(at("labelled.csv"),
               "id,context,response,label\n"
               "a,Paris is the capital of France.,Paris is the capital of France.,1\n"
               "b,Paris is the capital of France.,Rome is the capital of France.,0\n"
               "c,The sea is salty.,The sea is salty.,1\n"
               "d,The sea is salty.,The sea is sweet.,0\n");
    write_file(at("labelled.json"), "{\"context_columns\": [\"context\"]}\n");
    for (const char* shard : {"1", "2"}) {
      const Exit e = run_tool(faithfulness() + Args{"--shard", std::string(shard) + "/2", "--output",
                                                    at(std::string("p") + shard + ".json")},
                              dir_);
      if (e.code != 0) throw std::runtime_error(e.err);
    }
    const Exit e = run_tool(evaluate() + Args{"--scores-out", at("scores.jsonl")}, dir_);
    if (e.code != 0) throw std::runtime_error(e.err);
    fs::create_symlink("in.csv", dir_ / "link-to-input.json");
    fs::create_hard_link(dir_ / "in.csv", dir_ / "hard-link-to-input.json");
    fs::create_symlink("records.jsonl", dir_ / "link-to-records.json");
    fs::create_symlink("not-yet.html", dir_ / "dangling.html");
  }

  std::string at(const std::string& name) const { return (dir_ / name).string(); }
  Args faithfulness() const {
    return {"faithfulness", "--input", at("in.csv"), "--config", at("config.json"), "--progress", "never"};
  }
  Args evaluate() const {
    return {"evaluate", "faithfulness", "--input", at("labelled.csv"), "--label-column", "label",
            "--config", at("labelled.json"), "--progress", "never"};
  }
  // Every regular file's bytes, to see that a refused run changed nothing.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path()))
      if (e.is_regular_file() && e.path().filename() != "stdout" && e.path().filename() != "stderr")
        out[e.path().filename()] = read_file(e.path());
    return out;
  }
  // The names of the files that differ from `before` (changed, new or gone), for messages.
  std::string changed_since(const std::map<std::string, std::string>& before) const {
    const auto now = files();
    std::string names;
    for (const auto& [name, bytes] : now)
      if (!before.contains(name) || before.at(name) != bytes) names += name + " ";
    for (const auto& [name, bytes] : before)
      if (!now.contains(name)) names += name + " (gone) ";
    return names;
  }
  // Puts back the files of `before` and removes those added since, so that a case that got
  // through does not change what the next one finds.
  void restore(const std::map<std::string, std::string>& before) const {
    for (const auto& [name, bytes] : files())
      if (!before.contains(name)) fs::remove(dir_ / name);
    for (const auto& [name, bytes] : before) write_file(dir_ / name, bytes);
  }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
};

TEST(OutputPaths, AWrittenFileIsNeverOneTheRunReadsOrWritesElsewhere) {
  Workspace w;
  // A records file that an earlier run wrote: refused runs must leave its fingerprint line.
  ASSERT_EQ(run_tool(w.faithfulness() + Args{"--records-jsonl", w.at("records.jsonl"), "--output",
                                             w.at("first.json")},
                     w.dir())
                .code,
            0);
  struct Case {
    Args args;
    std::string written;  // the refused path, as the message names it
    std::string other;    // and what it is the same file as
  };
  const std::string in = w.at("in.csv");
  const Case cases[] = {
      {w.faithfulness() + Args{"--output", in}, "--output '" + in, "input of the run ('" + in},
      {w.faithfulness() + Args{"--report", in}, "--report '" + in, "input of the run ('" + in},
      {w.faithfulness() + Args{"--sentences", in}, "--sentences '" + in, "input"},
      {w.faithfulness() + Args{"--output", w.at("config.json")}, "--output", "configuration file"},
      {w.faithfulness() + Args{"--output", w.at("link-to-input.json")},
       "--output '" + w.at("link-to-input.json"), "input of the run ('" + in},
      {w.faithfulness() + Args{"--output", w.at("hard-link-to-input.json")},
       "--output '" + w.at("hard-link-to-input.json"), "input of the run ('" + in},
      {w.faithfulness() + Args{"--output", w.at("r.json"), "--report", w.dir().path().string() + "/./r.json"},
       "--report", "output of the run ('" + w.at("r.json")},
      {w.faithfulness() + Args{"--report", w.at("not-yet.html"), "--sentences", w.at("not-yet.html")},
       "--sentences", "report of the run"},
      {w.faithfulness() + Args{"--report", w.at("not-yet.html"), "--output", w.at("dangling.html")},
       "--report '" + w.at("not-yet.html"), "output of the run ('" + w.at("dangling.html")},
      {w.faithfulness() + Args{"--records-jsonl", w.at("o.html"), "--report", w.at("o.html")},
       "records file '" + w.at("o.html"), "report of the run"},
      {w.faithfulness() + Args{"--records-jsonl", w.at("records.jsonl"), "--resume", "--output",
                               w.at("link-to-records.json")},
       "records file '" + w.at("records.jsonl"), "output of the run ('" + w.at("link-to-records.json")},
      {w.faithfulness() + Args{"--calibration", w.at("scores.jsonl"), "--output", w.at("scores.jsonl")},
       "--output", "calibration map"},
      {w.evaluate() + Args{"--scores-out", w.at("labelled.csv")}, "--scores-out", "input"},
      {w.evaluate() + Args{"--output", w.at("e.json"), "--report", w.at("e.json")}, "--report",
       "output"},
      {{"calibrate", "--scores", w.at("scores.jsonl"), "--label-column", "label", "--output",
        w.at("scores.jsonl")},
       "--output '" + w.at("scores.jsonl"), "scores file of the run"},
      {{"merge", w.at("p1.json"), w.at("p2.json"), "--output", w.at("p1.json")},
       "--output '" + w.at("p1.json"), "part file of the run ('" + w.at("p1.json")},
      {{"merge", w.at("p1.json"), w.at("p2.json"), "--format", "csv", "--output", w.at("m.csv"),
        "--sentences", w.at("m.csv")},
       "--sentences", "output"},
  };
  const auto before = w.files();
  int refused = 0;
  for (const Case& c : cases) {
    const Exit e = run_tool(c.args, w.dir());
    EXPECT_EQ(e.code, 2) << c.written << "\n" << e.err;
    EXPECT_THAT(e.err, HasSubstr(c.written));
    EXPECT_THAT(e.err, HasSubstr(c.other));
    EXPECT_EQ(w.changed_since(before), "") << c.written;  // refused before anything was written
    refused += e.code == 2;
    w.restore(before);
  }
  EXPECT_EQ(refused, static_cast<int>(std::size(cases))) << "cases refused";
  EXPECT_FALSE(fs::exists(w.at("o.html")));

  // Standard output redirected into a file the run reads is refused as well.
  const std::string tool = LLM_METRICS_TOOL;
  for (const std::string& line :
       {tool + " faithfulness --input in.csv --config config.json --progress never >> in.csv",
        tool + " merge p1.json p2.json >> p2.json", tool + " sentences in.csv >> in.csv"}) {
    const Exit e = run("/bin/sh", {"-c", "cd '" + w.dir().path().string() + "' && " + line}, w.dir());
    EXPECT_EQ(e.code, 2) << line << "\n" << e.err;
    EXPECT_THAT(e.err, HasSubstr("standard output is the"));
    w.restore(before);
  }
  EXPECT_EQ(w.changed_since(before), "");
}

// The same names for different files are fine: what is compared is the file.
TEST(OutputPaths, DistinctFilesWithLookalikeNamesRun) {
  Workspace w;
  fs::create_directories(w.dir() / "sub");
  const Exit e = run_tool(w.faithfulness() + Args{"--output", w.at("sub/in.json"), "--report",
                                                  w.at("in.html"), "--records-jsonl",
                                                  w.at("sub/records.jsonl")},
                          w.dir());
  EXPECT_EQ(e.code, 0) << e.err;
  // Character devices are written, not replaced: naming one twice loses nothing.
  const Exit null = run_tool(w.faithfulness() + Args{"--output", "/dev/null", "--report", "/dev/null"},
                             w.dir());
  EXPECT_EQ(null.code, 0) << null.err;
}

// Output that cannot be written is a failure whatever the command (exit 1, the system's
// reason on standard error), never a silent success.
TEST(FailedWrites, EveryCommandExitsOneOnAFullDisk) {
  struct stat st {};
  if (::stat("/dev/full", &st) != 0 || !S_ISCHR(st.st_mode)) GTEST_SKIP() << "no /dev/full";
  Workspace w;
  write_file(w.at("text.conllu"), "# sent_id = 1\n1\tBees\t_\t_\t_\t_\t_\t_\t_\t_\n2\tfly\t_\t_\t_\t_\t_\t_\t_\t_\n\n");
  fs::create_directories(w.dir() / "no-models");
  const std::string tool = LLM_METRICS_TOOL;
  const std::string commands[] = {
      "echo 'A. B.' | " + tool + " sentences",
      "echo 'A. B.' | " + tool + " sentences --pretty",
      "echo 'Bees fly.' | " + tool + " pos",
      tool + " pos --single-fact 'in New York'",
      tool + " pos --conllu text.conllu",
      tool + " models --no-cache --model-dir no-models",
      tool + " faithfulness --input in.csv --config config.json --progress never",
      tool + " faithfulness --input in.csv --config config.json --progress never --format csv",
      tool + " faithfulness --input in.csv --config config.json --progress never --output /dev/full",
      tool + " merge p1.json p2.json",
      tool + " merge p1.json p2.json --format jsonl",
      tool + " evaluate faithfulness --input labelled.csv --label-column label --config labelled.json"
             " --progress never",
      tool + " --help",
      tool + " faithfulness --help",
      tool + " --version",
  };
  int failed = 0;
  for (const std::string& command : commands) {
    const std::string line = command.find("/dev/full") == std::string::npos ? command + " > /dev/full" : command;
    const Exit e = run("/bin/sh", {"-c", "cd '" + w.dir().path().string() + "' && " + line}, w.dir());
    EXPECT_EQ(e.code, 1) << line << "\n" << e.err;
    EXPECT_THAT(e.err, HasSubstr("No space left on device")) << line;
    failed += e.code == 1;
  }
  EXPECT_EQ(failed, static_cast<int>(std::size(commands))) << "commands failing with exit 1";
}

}  // namespace
