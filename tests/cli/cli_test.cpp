// The llm-metrics tool as a process: parallel runs, shards and resumed runs give the bytes one
// plain run gives, and bad input is reported with its message and exit code.
#include <sched.h>
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tool_process.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using tool_process::count_lines;
using tool_process::Exit;
using tool_process::read_file;
using tool_process::run_tool;
using tool_process::TempDir;
using tool_process::wait_exit;
using tool_process::write_file;
using tool_process::operator+;

// These paths are joined from directory macros that the build has to define. Each value is an
// absolute or relative prefix as the build gives it, so the messages expected in the error tests
// are built from the same constants.
const std::string kFrank = std::string(LLM_METRICS_EVAL_DATA_DIR) + "/frank_valid.csv";
const std::string kNews = std::string(LLM_METRICS_EVAL_DATA_DIR) + "/dailynews_300.csv";
const std::string kExamples = std::string(LLM_METRICS_SOURCE_DIR) + "/examples";
// Data records in the FRANK file, its CSV header left out. FourJobsGiveTheBytesOfOne spells the
// same 671 inside a text to search for, so a change of the data set has to touch both places.
constexpr size_t kFrankRecords = 671;

// ---- The FRANK set in its scoring modes ----

struct Mode {
  // Serves both as the key under which single_run keeps its output and as the suffix of the test's
  // name. It must therefore differ between modes and hold just letters, digits and underscores, as
  // GoogleTest requires of parameter names.
  const char* name;
  // JSON text written as it stands to the config.json of a test's directory.
  const char* config;
};

// The order matters: FrankParts picks its mode by index 3, the row-scoring one with per-record
// results. A mode put in before it would silently move the shard and resume tests to another
// configuration.
const Mode kModes[] = {
    {"records", R"({"context_columns": ["context"]})"},
    {"records_per_record", R"({"context_columns": ["context"], "record_level": true})"},
    {"rows", R"({"context_columns": ["context"], "rag": {"faithfulness": {"use_nlp_model": true}}})"},
    {"rows_per_record",
     R"({"context_columns": ["context"], "record_level": true,
         "rag": {"faithfulness": {"use_nlp_model": true}}})"},
};

// Shared ground of the FRANK tests: a directory of the test's own, the arguments that point into
// it, and a reference output that every comparison goes back to.
class FrankBase : public ::testing::Test {
 protected:
  // The output of one plain run of a mode, computed once for every test that compares with it.
  static const std::string& single_run(const Mode& mode) {
    // Kept for the life of the process, so each mode is run at most once here however many tests
    // ask for it. The references handed out stay good when other modes are added, because std::map
    // does not move its elements on insertion.
    static std::map<std::string, std::string> outputs;
    auto it = outputs.find(mode.name);
    if (it != outputs.end()) return it->second;
    // A directory separate from the fixture's dir_, so the reference run cannot disturb the config
    // or part files of the test that asked for it.
    TempDir dir;
    write_file(dir / "config.json", mode.config);
    const Exit e = run_tool(args(dir) + std::vector<std::string>{"--jobs", "1"}, dir);
    // ASSERT_EQ cannot be used in a function that returns a value, so a failed run is reported
    // here but its output is still stored. Later tests of that mode then compare with this same
    // output without running it again.
    EXPECT_EQ(e.code, 0) << e.err;
    return outputs[mode.name] = e.out;
  }

  // Just names config.json in the directory; the caller must have written that file before running
  // the tool. Options particular to a test are appended to this list with the + for vectors.
  static std::vector<std::string> args(const TempDir& dir) {
    return {"faithfulness", "--input", kFrank, "--config", (dir / "config.json").string(),
            "--progress", "never"};
  }

  TempDir dir_;
};

class FrankRun : public FrankBase, public ::testing::WithParamInterface<Mode> {
 protected:
  // The file has to exist before the test body starts, since args(dir_) refers to it by path.
  void SetUp() override { write_file(dir_ / "config.json", GetParam().config); }
};

TEST_P(FrankRun, FourJobsGiveTheBytesOfOne) {
  const std::string& one = single_run(GetParam());
  // Byte equality alone would also hold for two empty or equally truncated outputs, so the
  // reference is first shown to cover the whole set.
  ASSERT_THAT(one, HasSubstr("\"total_records\": 671"));
  const Exit four = run_tool(args(dir_) + std::vector<std::string>{"--jobs", "4"}, dir_);
  ASSERT_EQ(four.code, 0) << four.err;
  // Compared with == inside EXPECT_TRUE, where EXPECT_EQ would print both complete outputs on a
  // mismatch. The other whole-output comparisons follow the same pattern.
  EXPECT_TRUE(four.out == one) << "--jobs 4 differs from --jobs 1";
}

// Names each instance after its mode, for example Modes/FrankRun.FourJobsGiveTheBytesOfOne/rows,
// where the default would be a bare index.
INSTANTIATE_TEST_SUITE_P(Modes, FrankRun, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.name); });

// Shards, a killed run: the per-record results matter most, so the row-scoring mode with
// per-record results.
class FrankParts : public FrankBase {
 protected:
  // Index 3 is "rows_per_record"; SetUp writes this mode's config and the tests compare with
  // single_run of the same mode, so the two cannot drift apart.
  static const Mode& mode() { return kModes[3]; }
  void SetUp() override { write_file(dir_ / "config.json", mode().config); }

  // Runs one shard, with `which` in the tool's I/N form such as "2/3", and returns the path of the
  // part file it wrote under `name`. A failure is recorded without ending the test, so a merge of
  // the missing part will then fail as well.
  std::string shard(const std::string& which, const std::string& name, int jobs = 1) {
    const std::string out = (dir_ / name).string();
    const Exit e = run_tool(args(dir_) + std::vector<std::string>{"--shard", which, "--output", out,
                                                                 "--jobs", std::to_string(jobs)},
                            dir_);
    EXPECT_EQ(e.code, 0) << which << ": " << e.err;
    EXPECT_EQ(e.out, "") << "a shard written to --output prints nothing";
    return out;
  }
};

TEST_F(FrankParts, TwoShardsMergedGiveTheBytesOfOneRun) {
  // The second shard runs with two jobs and the first with one, so the merge also shows that a
  // part does not depend on the job count it was made with.
  const std::string a = shard("1/2", "a.json"), b = shard("2/2", "b.json", 2);
  // The parts are given in reverse, so the merged order has to come from the parts themselves.
  // Without --output the result goes to standard output.
  const Exit merged = run_tool({"merge", b, a}, dir_);
  ASSERT_EQ(merged.code, 0) << merged.err;
  EXPECT_TRUE(merged.out == single_run(mode())) << "merged shards differ from one run";
}

TEST_F(FrankParts, ThreeShardsInAnyOrderAndTheirMistakes) {
  const std::string a = shard("1/3", "a.json"), b = shard("2/3", "b.json"),
                    c = shard("3/3", "c.json");
  const std::string merged = (dir_ / "merged.json").string();
  const Exit e = run_tool({"merge", c, a, b, "--output", merged}, dir_);
  ASSERT_EQ(e.code, 0) << e.err;
  EXPECT_TRUE(read_file(merged) == single_run(mode())) << "merged shards differ from one run";

  struct Case {
    std::vector<std::string> parts;
    std::string message;
  };
  // The first case has the right number of parts, three, and so gets as far as the duplicate. The
  // last also repeats a part, but with four parts for three shards it is the count that is
  // reported.
  const Case cases[] = {
      {{a, b, b}, "shard 2/3 given twice"},
      {{c, a}, "the parts are shards of 3, but 2 were given"},
      {{a, b, c, a}, "the parts are shards of 3, but 4 were given"},
  };
  for (const Case& k : cases) {
    const Exit bad = run_tool(std::vector<std::string>{"merge"} + k.parts, dir_);
    EXPECT_EQ(bad.code, 2) << k.message;
    EXPECT_THAT(bad.err, HasSubstr(k.message));
    // No --output is given, so a merge that went ahead despite the mistake would show up here.
    EXPECT_EQ(bad.out, "");
  }
  // A finished result is well-formed output of the same tool, yet not a part, so merge has to tell
  // the two apart by content and name the file at fault.
  write_file(dir_ / "not-a-part.json", single_run(mode()));
  const Exit wrong = run_tool({"merge", (dir_ / "not-a-part.json").string()}, dir_);
  EXPECT_EQ(wrong.code, 2);
  EXPECT_THAT(wrong.err, HasSubstr("not-a-part.json: not a part written by --shard"));
}

// Killed with SIGKILL once some records are on disk, then resumed: the result is the one of an
// uninterrupted run, and the records file holds every record exactly once.
TEST_F(FrankParts, KilledRunResumedGivesTheBytesOfOneRun) {
  const std::string records = (dir_ / "records.jsonl").string();
  const std::vector<std::string> base =
      args(dir_) + std::vector<std::string>{"--records-jsonl", records, "--jobs", "2"};
  // Started without waiting for it, as the test has to watch the records file while the run is
  // still going. wait_exit below collects the process.
  const pid_t pid = tool_process::spawn_tool(base, dir_);
  // Bounds the polling, so a run that stops writing ends in a failed assertion after a minute and
  // not in a test that hangs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The 40 lines include the fingerprint header, so they stand for 39 records. The short sleep
  // matters: the kill has to land while most of the 671 records are still to do.
  while (count_lines(records) < 40 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ::kill(pid, SIGKILL);
  // Follows the shell's convention of 128 plus the signal number, 137 for SIGKILL. A run that had
  // already finished would give its own exit code and fail here.
  ASSERT_EQ(wait_exit(pid), 128 + SIGKILL) << "the run ended before it was killed";
  // Counted again after the process is gone, because the run may have written more lines between
  // the last poll and the kill; from here on the file no longer changes.
  const size_t kept = count_lines(records);
  ASSERT_GE(kept, 40u);
  ASSERT_LT(kept, kFrankRecords) << "the run finished before it was killed";
  // As if the kill had come in the middle of writing a line.
  fs::resize_file(records, fs::file_size(records) - 25);

  // The resumed run gets exactly the arguments of the killed one plus --resume. It has to discard
  // the cut line and score that record again: text appended behind the fragment would make a line
  // that fails to parse below.
  const Exit resumed = run_tool(base + std::vector<std::string>{"--resume"}, dir_);
  ASSERT_EQ(resumed.code, 0) << resumed.err;
  EXPECT_TRUE(resumed.out == single_run(mode())) << "the resumed run differs from one run";

  std::ifstream in(records);
  std::multiset<std::string> ids;
  size_t lines = 0;
  std::string header;
  // Takes the header off first, so that the loop sees and counts records only.
  ASSERT_TRUE(std::getline(in, header));
  EXPECT_THAT(header, HasSubstr("\"fingerprint\""));
  for (std::string line; std::getline(in, line); ++lines) {
    // The arguments nullptr and false turn off the parser's exceptions. A broken line then comes
    // back as a discarded value, and the assertion can show its number, counted from the first
    // record, and its first 80 characters.
    const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(record.is_discarded()) << "line " << lines + 1 << ": " << line.substr(0, 80);
    ids.insert(record.at("record_id").get<std::string>());
  }
  // This count and the next one are both needed to show that each record is there exactly once.
  // One record written twice and another lost would still make 671 lines, but only 670 distinct
  // ids.
  EXPECT_EQ(lines, kFrankRecords);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), kFrankRecords);

  // A second resume finds everything done and scores nothing.
  const Exit again = run_tool(base + std::vector<std::string>{"--resume"}, dir_);
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_TRUE(again.out == single_run(mode()));
  // 671 records and the header make 672 lines; any record scored again and appended would raise
  // the count.
  EXPECT_EQ(count_lines(records), kFrankRecords + 1);
}

// ---- A transformer model ----

// With an NLI model every chunk's pairs are scored ahead by the model's workers in batched
// passes; the bytes must still be those of one plain run, whatever --jobs and --threads.
TEST(TransformerRun, JobsAndThreadsGiveTheBytesOfOneRun) {
  TempDir dir;
  std::string csv = "id,context,response\n";
  const char* sentences[] = {"The model was trained on new data.", "We present a novel approach.",
                             "The network is based on data.", "A novel model was presented.",
                             "Quantum computing is new."};
  // Builds 14 records of uneven size, so that the workers' batches mix inputs of different
  // lengths. Record 4 has context sentences 4, 0 and 1 with response 2, which its context lacks;
  // record 5 has context 0, 1, 2 and 3 with the response 0 and 2, both found there.
  for (int r = 0; r < 14; ++r) {
    std::string context, response;
    for (int s = 0; s < 2 + r % 3; ++s) context += std::string(s ? " " : "") + sentences[(r + s) % 5];
    response = std::string(sentences[(r * 3) % 5]) + (r % 2 ? std::string(" ") + sentences[(r + 2) % 5] : "");
    csv += std::to_string(r) + ",\"" + context + "\",\"" + response + "\"\n";
  }
  write_file(dir / "records.csv", csv);
  const std::string model = std::string(LLM_METRICS_SOURCE_DIR) + "/tests/data/transformer/bert-nli";
  // Both ways of scoring are tried, with use_nlp_model unset and set. Both ask for per-record
  // results, so a difference in a single record is visible and cannot be lost in an average.
  for (const char* config : {R"({"context_columns": ["context"], "record_level": true})",
                             R"({"context_columns": ["context"], "record_level": true,
                                 "rag": {"faithfulness": {"use_nlp_model": true}}})"}) {
    write_file(dir / "config.json", config);
    const std::vector<std::string> base = {"faithfulness", "--input", (dir / "records.csv").string(), "--config",
                                           (dir / "config.json").string(), "--nli-model", model,
                                           "--progress", "never"};
    // The reference is made anew for each configuration and pins both options to 1, since leaving
    // either out would let its default decide.
    const Exit one = run_tool(base + std::vector<std::string>{"--jobs", "1", "--threads", "1"}, dir);
    ASSERT_EQ(one.code, 0) << one.err;
    ASSERT_THAT(one.out, HasSubstr("\"total_records\": 14"));
    // The first two leave the other option at its default, and the third sets both. The failure
    // message prints just the first option and its value, so the third shows as "--jobs 4".
    for (const auto& extra : {std::vector<std::string>{"--jobs", "3"}, std::vector<std::string>{"--threads", "4"},
                              std::vector<std::string>{"--jobs", "4", "--threads", "2"}}) {
      const Exit e = run_tool(base + extra, dir);
      ASSERT_EQ(e.code, 0) << e.err;
      EXPECT_TRUE(e.out == one.out) << extra[0] << " " << extra[1] << " differs from one job on one thread";
    }
  }
}

// ---- BLANC ----

TEST(BlancRun, JobsAndShardsGiveTheBytesOfOneRun) {
  TempDir dir;
  const std::vector<std::string> base = {"blanc", "--input", kNews, "--document-column",
                                         "document", "--summary-column", "summary",
                                         "--record-level", "--progress", "never"};
  const Exit one = run_tool(base + std::vector<std::string>{"--jobs", "1"}, dir);
  ASSERT_EQ(one.code, 0) << one.err;
  // Makes sure that all 300 records were read before equal outputs are taken to mean anything.
  ASSERT_THAT(one.out, HasSubstr("\"total_records\": 300"));
  const Exit four = run_tool(base + std::vector<std::string>{"--jobs", "4"}, dir);
  ASSERT_EQ(four.code, 0) << four.err;
  EXPECT_TRUE(four.out == one.out) << "--jobs 4 differs from --jobs 1";

  std::vector<std::string> parts;
  // The shards are made and later merged in reverse order. The file name takes the first character
  // of `s`, giving part2.json and part1.json, which works as long as shard numbers have one digit.
  for (const char* s : {"2/2", "1/2"}) {
    parts.push_back((dir / ("part" + std::string(1, s[0]) + ".json")).string());
    const Exit e = run_tool(base + std::vector<std::string>{"--shard", s, "--output", parts.back()}, dir);
    ASSERT_EQ(e.code, 0) << s << ": " << e.err;
  }
  const Exit merged = run_tool(std::vector<std::string>{"merge"} + parts, dir);
  ASSERT_EQ(merged.code, 0) << merged.err;
  EXPECT_TRUE(merged.out == one.out) << "merged shards differ from one run";
}

// More shards than records: the empty shards still merge into the full result.
TEST(SmallRun, EmptyShardsMerge) {
  TempDir dir;
  struct Command {
    std::vector<std::string> args;
    int shards;
  };
  // The rag example has 4 records, so splitting it in 6 leaves at least two shards with nothing to
  // score. The number beside each command must stay above its example's record count for the test
  // to keep its point.
  const Command commands[] = {
      {{"faithfulness", "--input", kExamples + "/rag.csv", "--config",
        kExamples + "/rag_config.json"},
       6},
      {{"blanc", "--input", kExamples + "/summaries.csv", "--document-column", "document",
        "--summary-column", "summary"},
       5},
  };
  for (const Command& c : commands) {
    const Exit one = run_tool(c.args, dir);
    ASSERT_EQ(one.code, 0) << c.args[0] << ": " << one.err;
    std::vector<std::string> merge = {"merge"};
    // Counts down so that merge gets the last shard first. Both commands use the same directory,
    // and the second overwrites 5.json to 1.json, which the first has already merged by then.
    for (int i = c.shards; i >= 1; --i) {
      std::string name = std::to_string(i);  // not "p" + ...: g++ 12 warns falsely (-Wrestrict)
      name += ".json";
      merge.push_back((dir / name).string());
      const std::string which = std::to_string(i) + "/" + std::to_string(c.shards);
      const Exit e = run_tool(c.args + std::vector<std::string>{"--shard", which, "--output", merge.back()}, dir);
      ASSERT_EQ(e.code, 0) << c.args[0] << " " << which << ": " << e.err;
    }
    const Exit merged = run_tool(merge, dir);
    ASSERT_EQ(merged.code, 0) << merged.err;
    EXPECT_TRUE(merged.out == one.out) << c.args[0];
  }
}

TEST(SmallRun, ProgressOnlyWhenAsked) {
  TempDir dir;
  const std::vector<std::string> base = {"faithfulness", "--input", kExamples + "/rag.csv",
                                         "--config", kExamples + "/rag_config.json"};
  const Exit always = run_tool(base + std::vector<std::string>{"--progress", "always"}, dir);
  ASSERT_EQ(always.code, 0) << always.err;
  // MatchesRegex must match the whole text, so standard error may hold this one line and nothing
  // else. Only the rate is left open, as it depends on the machine.
  EXPECT_THAT(always.err, ::testing::MatchesRegex(
                              "faithfulness: 4/4 records \\(100%\\), [0-9.]+ records/s, 0:00:00 left\n"));
  // Standard error is a file here, not a terminal.
  for (const char* mode : {"auto", "never"}) {
    const Exit quiet = run_tool(base + std::vector<std::string>{"--progress", mode}, dir);
    ASSERT_EQ(quiet.code, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "") << mode;
    // Progress goes to standard error alone, so the result on standard output has to be the same
    // in every mode.
    EXPECT_TRUE(quiet.out == always.out);
  }
}

// A run resumed from its records file counts every record, the kept ones as done, and its
// rate by the ones it scores.
TEST(SmallRun, ResumedProgressCountsEveryRecord) {
  TempDir dir;
  const std::vector<std::string> base = {"faithfulness", "--input", kExamples + "/rag.csv",
                                         "--config", kExamples + "/rag_config.json",
                                         "--records-jsonl", (dir / "r.jsonl").string(),
                                         "--progress", "always", "--output",
                                         (dir / "out.json").string()};
  // A complete run first, to have a genuine records file whose fingerprint belongs to these very
  // arguments; the test then cuts that file down.
  ASSERT_EQ(run_tool(base, dir).code, 0);
  // The fingerprint line and two of the four records, as a run stopped halfway leaves them.
  std::istringstream lines(read_file(dir / "r.jsonl"));
  std::string kept, line;
  // Three lines are kept: the fingerprint and two records. getline strips the line ends, so each
  // is put back to leave whole lines, unlike the torn line of the killed run.
  for (int k = 0; k < 3 && std::getline(lines, line); ++k) kept += line + "\n";
  write_file(dir / "r.jsonl", kept);
  const Exit resumed = run_tool(base + std::vector<std::string>{"--resume"}, dir);
  ASSERT_EQ(resumed.code, 0) << resumed.err;
  EXPECT_THAT(resumed.err, ::testing::MatchesRegex(
                               "faithfulness: 4/4 records \\(100%\\) \\(2 resumed\\), [0-9.]+ "
                               "records/s, 0:00:00 left\n"));
}

// --jobs defaults to the cores the process may use (its affinity), as results do not depend
// on it.
TEST(SmallRun, JobsDefaultToTheAvailableCores) {
  // The full mask is kept, both to choose cores from and to restore at the end.
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  // With a single core the mask cannot be narrowed to two, and the expected default of 2 would not
  // apply.
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "one core only";
  cpu_set_t two;
  CPU_ZERO(&two);
  // Takes the first two cores that this process is allowed to use. They need not be 0 and 1: in a
  // container limited to cores 4 to 7 it picks 4 and 5.
  for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; ++cpu)
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &two);
      ++n;
    }
  // Has to come before run_tool, because a child process inherits the affinity of the thread that
  // starts it.
  ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
  TempDir dir;
  const Exit help = run_tool({"faithfulness", "--help"}, dir);
  // Restored straight after the run, before the check, so that the tests that follow in this
  // process and the tools they start get all their cores back.
  sched_setaffinity(0, sizeof all, &all);
  // The help text shows the default after the range, so the 2 can be read without scoring
  // anything.
  EXPECT_THAT(help.out, HasSubstr("--jobs INT:INT in [1 - 4096]=2"));
}

// "did you mean" for a mistyped option, command or builtin scorer name.
TEST(Errors, MistypedNamesGetTheNearestOne) {
  TempDir dir;
  const std::string rag = kExamples + "/rag.csv";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Covers option names, commands, the scorer name given to --nli-model and column names. Messages
  // are matched as parts of standard error, so some entries give the suggestion only, and the last
  // stops at "columns: " without fixing the list that follows.
  const Case cases[] = {
      {{"faithfulness", "--input", rag, "--contexts", "retrieved"},
       "unknown option --contexts (did you mean --context-column?)"},
      {{"faithfulness", "--input", rag, "--context-column", "retrieved", "--nli-modle", "builtin"},
       "unknown option --nli-modle (did you mean --nli-model?)"},
      {{"faithfulnes", "--input", rag}, "unknown command 'faithfulnes' (did you mean 'faithfulness'?)"},
      {{"evaluate", "blank", "--input", rag}, "unknown command 'blank' (did you mean 'blanc'?)"},
      {{"faithfulness", "--input", rag, "--context-column", "retrieved", "--nli-model", "bultin"},
       "no model directory 'bultin' and no scorer of that name; did you mean 'builtin'?"},
      {{"faithfulness", "--input", rag, "--context-column", "retrieved", "--nli-model", "recomended"},
       "did you mean 'recommended'?"},
      {{"faithfulness", "--input", rag, "--context-column", "retrieved", "--question-column",
        "questoin"},
       "did you mean 'question'?"},
      {{"faithfulness", "--input", rag, "--context-column", "retrieved", "--response-column",
        "respons"},
       "response column 'respons' not in " + rag + "; did you mean 'response'? columns: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Exit e = run_tool(c.args, dir);
    EXPECT_EQ(e.code, 2);
    EXPECT_THAT(e.err, HasSubstr(c.message));
  }
}

// A --model-dir folder that holds no model says why, and so does each folder in it.
TEST(Errors, ModelDirectoriesThatAreNotModelsSayWhy) {
  TempDir dir;
  // Two folders that fail for different reasons: one has no files at all, the other has a weights
  // file but no config.json. The weights file can be empty, since the missing config is what gets
  // reported.
  fs::create_directories(dir / "models" / "empty");
  fs::create_directories(dir / "models" / "torch");
  write_file(dir / "models" / "torch" / "pytorch_model.bin", "");
  const Exit e = run_tool({"models", "--no-cache", "--model-dir", (dir / "models").string()}, dir);
  // Finding no model is an answer and not an error, so the exit code is 0 and the reasons are on
  // standard output.
  ASSERT_EQ(e.code, 0) << e.err;
  EXPECT_THAT(e.out, HasSubstr("No models found in"));
  EXPECT_THAT(e.out, HasSubstr((dir / "models" / "empty").string() + ": no config.json (the folder is empty)"));
  EXPECT_THAT(e.out, HasSubstr((dir / "models" / "torch").string() +
                               ": no config.json beside the weights"));
}

// ---- Bad usage and input (2), failures while scoring (1) ----

TEST(Errors, MessagesAndExitCodes) {
  TempDir dir;
  // Joining with an empty path leaves a trailing separator, so that d + "ok.json" is a full path.
  // The expected messages are put together from the same string.
  const std::string d = (dir / "").string();
  write_file(dir / "ok.json", R"({"context_columns": ["context"]})");
  write_file(dir / "two.json",
             R"({"context_columns": ["context"], "rag": {"faithfulness": {"ngrams": "two"}}})");
  write_file(dir / "columns.json", R"({"context_columns": "context"})");
  write_file(dir / "list.json", R"(["context"])");
  write_file(dir / "cut.json", R"({"context_columns": )");
  write_file(dir / "quote.csv", "id,context,response\n1,\"fine\",ok\n2,\"never closed,x\n");
  write_file(dir / "wide.csv", "id,context,response\n1,a,b\n2,a,b,c\n");
  write_file(dir / "one.csv", "id,context,response\nr1,The sky is blue.,The sky is blue.\n");
  write_file(dir / "twice.csv", "id,context,response\nr1,A.,A.\nr2,B.,B.\nr1,C.,C.\n");
  // Valid in itself, but its one entry is for another pair, so the run gets through the checks of
  // its input and fails only once the record is scored.
  write_file(dir / "table.jsonl", R"({"text": "some other pair", "score": 0.5})" "\n");
  write_file(dir / "blank.csv", "id,document,summary\nn1,The cat sat on the mat.,\n");

  // A valid configuration, added to the cases whose mistake lies elsewhere, so that the config
  // cannot be what is being complained about.
  const std::vector<std::string> ok = {"--config", d + "ok.json"};
  struct Case {
    std::vector<std::string> args;
    int code;
    // Every one of these has to occur in standard error. A message is split in pieces where the
    // text between them, such as a path, is not part of the check.
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {std::vector<std::string>{"faithfulness", "--input", kFrank, "--response-column", "answer"} + ok,
       2,
       {"response column 'answer' not in " + kFrank + "; columns: id, context, response, label"}},
      {{"blanc", "--input", kFrank, "--document-column", "context", "--summary-column", "summary"},
       2,
       {"summary column 'summary' not in " + kFrank + "; columns: id, context, response, label"}},
      {std::vector<std::string>{"faithfulness", "--input", kFrank, "--id-column", "key"} + ok,
       2,
       {"id column 'key' not in ", "columns: id, context, response, label"}},
      {std::vector<std::string>{"faithfulness", "--input", d + "absent.csv"} + ok,
       2,
       {"cannot open '" + d + "absent.csv' for reading"}},
      {std::vector<std::string>{"faithfulness", "--input", d + "quote.csv"} + ok,
       2,
       {d + "quote.csv:3: unterminated quoted field"}},
      {std::vector<std::string>{"faithfulness", "--input", d + "wide.csv"} + ok,
       2,
       {d + "wide.csv:3: row has 4 fields, the header has 3"}},
      {{"faithfulness", "--input", kFrank, "--config", d + "two.json"},
       2,
       {"configuration key 'rag.faithfulness.ngrams' must be an integer, got text 'two'"}},
      {{"faithfulness", "--input", kFrank, "--config", d + "columns.json"},
       2,
       {"configuration key 'context_columns' must be a list of column names, got text 'context'"}},
      {{"faithfulness", "--input", kFrank, "--config", d + "list.json"},
       2,
       {"configuration file '" + d + "list.json' must hold a JSON object, got list"}},
      {{"faithfulness", "--input", kFrank, "--config", d + "cut.json"},
       2,
       {"configuration file '" + d + "cut.json': malformed JSON"}},
      {{"faithfulness", "--input", kFrank, "--config", d + "absent.json"},
       2,
       {"cannot read configuration file '" + d + "absent.json'"}},
      {std::vector<std::string>{"faithfulness", "--input", kFrank, "--resume"} + ok,
       2,
       {"--resume needs --records-jsonl FILE (the records of the earlier run)"}},
      {std::vector<std::string>{"faithfulness", "--input", d + "twice.csv", "--records-jsonl",
                                d + "twice.jsonl", "--resume"} + ok,
       2,
       {"--resume needs a distinct id per record; id \"r1\" is used again in row 3"}},
      {std::vector<std::string>{"faithfulness", "--input", kFrank, "--shard", "3/2"} + ok,
       2,
       {"shard must be I/N with 1 <= I <= N (e.g. 2/8), got '3/2'"}},
      {std::vector<std::string>{"faithfulness", "--input", kFrank, "--shard", "0/2"} + ok,
       2,
       {"got '0/2'"}},
      {std::vector<std::string>{"faithfulness", "--input", kFrank, "--shard", "half"} + ok,
       2,
       {"got 'half'"}},
      {std::vector<std::string>{"faithfulness", "--input", kFrank, "--progress", "sometimes"} + ok,
       2,
       {"--progress: sometimes not in {auto,always,never}"}},
      {std::vector<std::string>{"faithfulness", "--input", kFrank, "--jobs", "0"} + ok,
       2,
       {"--jobs: Value 0 not in range"}},
      {{"merge", d + "absent-part.json"}, 2, {"absent-part.json"}},
      // The table lacks the pair the record needs: the metric fails while scoring.
      {std::vector<std::string>{"faithfulness", "--input", d + "one.csv", "--nli-model",
                                "table:" + d + "table.jsonl"} + ok,
       1,
       // A pair the table lacks is that record's failure, named with its line.
       {"record \"r1\" (" + d + "one.csv:2) cannot be scored: pair text not in score table '" + d +
        "table.jsonl'"}},
      {{"blanc", "--input", d + "blank.csv", "--document-column", "document", "--summary-column",
        "summary"},
       2,
       {"llm-metrics blanc: 1 row of " + d + "blank.csv cannot be scored; nothing was scored "
        "(--on-bad-row skip scores the others):\n  " + d + "blank.csv:2: record \"n1\": summary "
        "is missing"}},
  };
  // All the cases share one directory, and a failure does not stop the loop, so one run shows
  // every message that has changed.
  for (const Case& c : cases) {
    const Exit e = run_tool(c.args, dir);
    std::string command;
    for (const std::string& a : c.args) command += " " + a;
    EXPECT_EQ(e.code, c.code) << command << "\n" << e.err;
    for (const std::string& m : c.messages) EXPECT_THAT(e.err, HasSubstr(m)) << command;
    // Code 2 means the command was turned down before any result, so standard output must be
    // empty. For a failure while scoring, code 1, what is printed there is left unchecked.
    if (c.code == 2) {
      EXPECT_EQ(e.out, "") << command;
    }
  }
}

}  // namespace
