// The tool as a process, about what it keeps on disk: records files carry the run's
// fingerprint and are locked while a run writes them, parts are checked before they are
// merged, outputs are replaced atomically and every write is checked, bad rows are found
// before any record is scored.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tool_process.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using tool_process::count_lines;
using tool_process::Exit;
using tool_process::read_file;
using tool_process::run_tool;
using tool_process::TempDir;
using tool_process::wait_exit;
using tool_process::write_file;
using tool_process::operator+;
using Args = std::vector<std::string>;

// The larger table, 671 records, for the tests that need a run long enough to be killed or to be
// met by a second one.
const std::string kFrank = std::string(LLM_METRICS_EVAL_DATA_DIR) + "/frank_valid.csv";
const std::string kExamples = std::string(LLM_METRICS_SOURCE_DIR) + "/examples";
const std::string kRag = kExamples + "/rag.csv";
const std::string kRagConfig = kExamples + "/rag_config.json";

// Text pieces joined through a stream (g++ 12 warns falsely, -Wrestrict, on some chains of
// "literal" + std::string).
template <typename... T>
std::string cat(const T&... pieces) {
  // The fold streams the pieces from left to right, so numbers and single characters work as well
  // as strings: cat("r", 3, ",") gives "r3," and cat('1', ".json") gives "1.json".
  std::ostringstream out;
  (out << ... << pieces);
  return out.str();
}


// Lines come without their newline, and the newline at the end of a file adds no empty entry:
// "a\nb\n" gives two lines. Index 0 of a records file is thus its fingerprint, and index n is line
// n + 1 in the tool's messages.
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> out;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Built from kRag and kRagConfig when the program starts. Constants of one source file are
// initialised from top to bottom, so this one has to stay below them.
const Args kRagRun = {"faithfulness", "--input", kRag, "--config", kRagConfig, "--progress", "never"};

// ---- Records files ----

TEST(RecordsFile, ResumeTakesOnlyRecordsOfTheSameRun) {
  TempDir dir;
  const std::string records = (dir / "r.jsonl").string();
  const Exit first = run_tool(kRagRun + Args{"--records-jsonl", records}, dir);
  ASSERT_EQ(first.code, 0) << first.err;
  const std::vector<std::string> written = lines_of(records);
  ASSERT_EQ(written.size(), 5u);
  const nlohmann::json header = nlohmann::json::parse(written[0]);
  for (const char* key : {"input", "configuration", "metric", "model", "version"})
    EXPECT_TRUE(header.at("fingerprint").contains(key)) << key;

  // The same run resumed: nothing to score, the same bytes.
  const Exit same = run_tool(kRagRun + Args{"--records-jsonl", records, "--resume"}, dir);
  ASSERT_EQ(same.code, 0) << same.err;
  // Byte equality, not equal scores: a resumed run must print exactly what the uninterrupted one
  // printed. Comparing inside EXPECT_TRUE keeps both documents out of the failure message.
  EXPECT_TRUE(same.out == first.out);

  std::string config = read_file(kRagConfig);
  // 11 is the length of the text sought, "ngrams": 2 with its quotes. Should the example
  // configuration stop containing it, find returns npos and replace throws, so the test cannot go
  // on with an unchanged setting.
  config.replace(config.find("\"ngrams\": 2"), 11, "\"ngrams\": 3");
  write_file(dir / "ngrams3.json", config);
  std::string table = read_file(kRag);
  // One word of one cell changes and the ids stay, so only the digest of the input can tell this
  // table from the first.
  table.replace(table.find("Paris"), 5, "Lyon!");
  write_file(dir / "other.csv", table);
  auto edited = [&](const std::string& name, size_t line, const std::string& text) {
    std::vector<std::string> lines = written;
    if (line < lines.size()) lines[line] = text; else lines.push_back(text);
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    write_file(dir / name, all);
    return (dir / name).string();
  };
  write_file(dir / "scores.jsonl", R"({"text": "a pair", "score": 0.5})" "\n");
  nlohmann::json high = nlohmann::json::parse(written[2]);
  high["faithfulness"] = 5.0;

  struct Case {
    Args args;
    std::string message;
  };
  // The first three cases keep the records file and change the run: configuration, input, model.
  // The last three keep the run and damage the file: a record twice, a score out of range, a
  // record where the fingerprint belongs.
  const Case cases[] = {
      {{"faithfulness", "--input", kRag, "--config", (dir / "ngrams3.json").string(),
        "--records-jsonl", records},
       "records file '" + records + "' was written with configuration "
       "rag.faithfulness.ngrams=2; this run has rag.faithfulness.ngrams=3"},
      {{"faithfulness", "--input", (dir / "other.csv").string(), "--config", kRagConfig,
        "--records-jsonl", records},
       "records file '" + records + "' was written with input sha256:"},
      {{"faithfulness", "--input", kRag, "--config", kRagConfig, "--nli-model",
        "table:" + (dir / "scores.jsonl").string(), "--records-jsonl", records},
       "was written with model nli_model=\"builtin-v1\"; this run has nli_model=\"table:"},
      {kRagRun + Args{"--records-jsonl", edited("twice.jsonl", 5, written[1])},
       "twice.jsonl:6: record \"q1\" again (first on line 2)"},
      {kRagRun + Args{"--records-jsonl", edited("high.jsonl", 2, high.dump())},
       "high.jsonl:3: score \"faithfulness\" must lie in [0, 1] or be null, got 5.0"},
      {kRagRun + Args{"--records-jsonl", edited("old.jsonl", 0, written[1])},
       "old.jsonl: the first line is not a run fingerprint"},
  };
  for (const Case& c : cases) {
    // --resume is added here for every case; without it the tool would refuse any file that
    // already holds records, and the message would be a different one.
    const Exit e = run_tool(c.args + Args{"--resume"}, dir);
    EXPECT_EQ(e.code, 2) << c.message << "\n" << e.err;
    EXPECT_THAT(e.err, HasSubstr(c.message));
    EXPECT_EQ(e.out, "");
  }
  // The first three cases were pointed at this very file.
  EXPECT_EQ(lines_of(records), written) << "a refused run leaves the records file as it was";
}

// The fingerprint of builtin-v1 is the "builtin" of the days before builtin-v2, and today's
// builtin is builtin-v1 again: records files of those days resume under builtin and
// builtin-v1, and those of builtin-v2's days (its fingerprint names its weights) under
// --nli-model builtin-v2 only, rather than mixing the two scorers' records.
TEST(RecordsFile, RecordsOfEachBuiltinResumeUnderItOnly) {
  TempDir dir;
  const std::string records = (dir / "r.jsonl").string();
  const Args v1 = kRagRun + Args{"--nli-model", "builtin-v1", "--records-jsonl", records};
  const Exit first = run_tool(v1, dir);
  ASSERT_EQ(first.code, 0) << first.err;
  const std::vector<std::string> written = lines_of(records);
  ASSERT_FALSE(written.empty());
  // The stored name is plain "builtin", though the run was started with builtin-v1. The messages
  // checked further down print builtin-v1 for the same stored value.
  EXPECT_EQ(nlohmann::json::parse(written[0])["fingerprint"]["model"]["nli_model"], "builtin");
  // Once with the model named and once with the default, which must resolve to the same
  // fingerprint.
  for (const Args& resumed : {v1, kRagRun + Args{"--records-jsonl", records}}) {
    const Exit same = run_tool(resumed + Args{"--resume"}, dir);
    ASSERT_EQ(same.code, 0) << same.err;
    EXPECT_TRUE(same.out == first.out);
  }
  // The refusal has to come from the fingerprint alone: input, configuration and ids are the same
  // under both scorers.
  const Exit to_v2 = run_tool(kRagRun + Args{"--records-jsonl", records, "--nli-model", "builtin-v2",
                                             "--resume"}, dir);
  EXPECT_EQ(to_v2.code, 2);
  EXPECT_THAT(to_v2.err, HasSubstr("records file '" + records + "' was written with model "
                                   "nli_model=\"builtin-v1\"; this run has nli_model=\"builtin-v2 "
                                   "weights "));  // named as the option that chose it
  EXPECT_EQ(to_v2.out, "");
  EXPECT_EQ(lines_of(records), written);

  // A separate file, so that the refusal can be checked in the other direction too: records of
  // builtin-v2 under a run that names no model.
  const std::string v2_records = (dir / "v2.jsonl").string();
  const Args v2 = kRagRun + Args{"--nli-model", "builtin-v2", "--records-jsonl", v2_records};
  const Exit v2_first = run_tool(v2, dir);
  ASSERT_EQ(v2_first.code, 0) << v2_first.err;
  const std::vector<std::string> v2_written = lines_of(v2_records);
  const Exit v2_same = run_tool(v2 + Args{"--resume"}, dir);
  ASSERT_EQ(v2_same.code, 0) << v2_same.err;
  EXPECT_TRUE(v2_same.out == v2_first.out);
  const Exit now = run_tool(kRagRun + Args{"--records-jsonl", v2_records, "--resume"}, dir);
  EXPECT_EQ(now.code, 2);
  EXPECT_THAT(now.err, HasSubstr("records file '" + v2_records + "' was written with model "
                                 "nli_model=\"builtin-v2 weights "));
  EXPECT_THAT(now.err, HasSubstr("; this run has nli_model=\"builtin-v1\""));
  EXPECT_EQ(now.out, "");
  EXPECT_EQ(lines_of(v2_records), v2_written);

  // In another language than English builtin is builtin-v1 too: its records resume.
  const std::string german = (dir / "de.jsonl").string();
  // The run that writes the file names builtin-v1 and the one that resumes it names nothing.
  // Resuming is the check: were the default a different scorer for German, the fingerprints would
  // differ and the exit code would be 2.
  const Args de = kRagRun + Args{"--language", "de", "--records-jsonl", german};
  const Exit de_v1 = run_tool(de + Args{"--nli-model", "builtin-v1"}, dir);
  ASSERT_EQ(de_v1.code, 0) << de_v1.err;
  const Exit de_builtin = run_tool(de + Args{"--resume"}, dir);
  ASSERT_EQ(de_builtin.code, 0) << de_builtin.err;
  EXPECT_TRUE(de_builtin.out == de_v1.out);
}

TEST(RecordsFile, RefusedWhereItWouldLoseData) {
  TempDir dir;
  const std::string records = (dir / "r.jsonl").string();
  const std::string output = (dir / "out.json").string();
  // One record without a fingerprint line before it. The file must be left alone merely for
  // holding something, whether or not a run could be resumed from it.
  write_file(records, "{\"record_id\": \"x\"}\n");
  // The input is copied because the first case offers it as the records file; if the tool did
  // write there, only the copy would suffer.
  const std::string input_copy = (dir / "in.csv").string();
  fs::copy_file(kRag, input_copy);
  struct Case {
    Args args;
    std::string message;
  };
  // Two cases name one file for two purposes, one leaves out the choice between continuing and
  // starting again, and one makes both choices at once.
  const Case cases[] = {
      {{"faithfulness", "--input", input_copy, "--config", kRagConfig, "--records-jsonl",
        input_copy},
       "records file '" + input_copy + "' is the input of the run"},
      {kRagRun + Args{"--records-jsonl", output, "--output", output},
       "records file '" + output + "' is the output of the run"},
      {kRagRun + Args{"--records-jsonl", records},
       "records file '" + records + "' already holds records; add --resume to continue that "
       "run, or --overwrite to score everything again"},
      {kRagRun + Args{"--records-jsonl", records, "--resume", "--overwrite"},
       "give one of them"},
  };
  for (const Case& c : cases) {
    const Exit e = run_tool(c.args, dir);
    EXPECT_EQ(e.code, 2) << c.message << "\n" << e.err;
    EXPECT_THAT(e.err, HasSubstr(c.message));
  }
  // Exit codes alone would not show a file emptied before the refusal, so the bytes are compared.
  EXPECT_EQ(read_file(input_copy), read_file(kRag));
  EXPECT_EQ(read_file(records), "{\"record_id\": \"x\"}\n");

  // With --overwrite the old line goes: the file then holds the fingerprint and four records, not
  // the stray record as well.
  const Exit over = run_tool(kRagRun + Args{"--records-jsonl", records, "--overwrite"}, dir);
  ASSERT_EQ(over.code, 0) << over.err;
  EXPECT_EQ(count_lines(records), 5u);
}

// Two runs on one records file: the second is refused while the first holds it, naming the
// first's process; the first finishes with every record once.
TEST(RecordsFile, ASecondRunIsRefusedWhileTheFirstHoldsTheFile) {
  // The processes run at the same time, so each needs its own folder for its captured streams;
  // sharing one would mix the two runs' messages.
  TempDir dir, second_dir;
  const std::string records = (dir / "r.jsonl").string();
  write_file(dir / "config.json", R"({"context_columns": ["context"], "record_level": true,
      "rag": {"faithfulness": {"use_nlp_model": true}}})");
  // One job, so that the first run is still writing when the second starts (--jobs defaults
  // to every core, which scores FRANK in a fraction of a second).
  const Args frank = {"faithfulness", "--input", kFrank, "--config",
                      (dir / "config.json").string(), "--progress", "never", "--jobs", "1",
                      "--records-jsonl", records, "--output", (dir / "out.json").string()};
  // Started without waiting. The pid is kept for two uses: to collect the exit code, and to
  // compare with the process named in the second run's message.
  const pid_t first = tool_process::spawn_tool(frank, dir);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Three lines mean that the first run has got past its fingerprint and is appending records, so
  // it must hold the file by now. After 60 seconds the polling ends anyway, and the checks below
  // report what went wrong.
  while (count_lines(records) < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const Exit second = run_tool(frank, second_dir);
  // The first run is waited for before any check, because an ASSERT that returned earlier would
  // leave the process running in a folder about to be removed.
  const int first_code = wait_exit(first);
  ASSERT_EQ(first_code, 0) << read_file(dir / "stderr");
  EXPECT_EQ(second.code, 2);
  EXPECT_THAT(second.err, HasSubstr("records file '" + records +
                                    "' is in use by another run (process " +
                                    std::to_string(first) + ")"));
  const std::vector<std::string> lines = lines_of(records);
  // The fingerprint and 671 records. Together with the 671 distinct ids below, this shows that no
  // record is missing and none was written twice.
  ASSERT_EQ(lines.size(), 672u);
  std::set<std::string> ids;
  for (size_t i = 1; i < lines.size(); ++i)
    ids.insert(nlohmann::json::parse(lines[i]).at("record_id").get<std::string>());
  EXPECT_EQ(ids.size(), 671u);
  EXPECT_FALSE(fs::exists(records + ".lock")) << "the holder's note goes with the lock";
}

// ---- Outputs ----

// Killed at any moment, a run leaves --output as it was before or complete, never cut short.
TEST(Output, AKilledRunLeavesTheLastGoodResult) {
  TempDir dir;
  write_file(dir / "config.json", R"({"context_columns": ["context"], "record_level": true})");
  const std::string output = (dir / "out.json").string();
  const Args frank = {"faithfulness", "--input", kFrank, "--config",
                      (dir / "config.json").string(), "--progress", "never", "--output", output,
                      "--jobs", "4"};
  // An undisturbed run supplies the bytes that a finished --output must hold, for comparison with
  // what each killed run leaves.
  const Exit good = run_tool(frank, dir);
  ASSERT_EQ(good.code, 0) << good.err;
  const std::string result = read_file(output);
  // The result has to be large, so that writing it takes more than a moment and a partly written
  // file would be plain to see.
  ASSERT_GT(result.size(), 100000u);
  write_file(output, "the previous result\n");
  bool replaced = false;
  // Tries 50, 120, 190 ms and so on, 21 delays up to 1450 ms, to hit the run at different stages.
  // It stops at the first run that got as far as replacing the file, as a later kill would find
  // the complete result anyway.
  for (int delay_ms = 50; delay_ms <= 1500 && !replaced; delay_ms += 70) {
    const pid_t pid = tool_process::spawn_tool(frank, dir);
    // If the run ends during the sleep, its pid stays reserved until wait_exit collects it, so the
    // signal cannot reach an unrelated process.
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(pid, SIGKILL);
    wait_exit(pid);
    const std::string now = read_file(output);
    replaced = now == result;
    // Only two contents are allowed: the old text or the whole new result. An empty file or the
    // beginning of a result fails, and the message gives the delay and the size found.
    EXPECT_TRUE(replaced || now == "the previous result\n")
        << "killed after " << delay_ms << " ms: " << now.size() << " bytes";
  }
}

TEST(Output, AFailedWriteIsAFailureWithTheSystemsReason) {
  TempDir dir;
  // On Linux every write to /dev/full fails with ENOSPC, which stands in for a full disk without
  // filling one.
  const Exit output = run_tool(kRagRun + Args{"--output", "/dev/full"}, dir);
  EXPECT_EQ(output.code, 1);
  EXPECT_THAT(output.err, HasSubstr("cannot write '/dev/full': No space left on device"));
  // A records file is read back by --resume: a device is refused before anything is scored.
  const Exit records = run_tool(kRagRun + Args{"--records-jsonl", "/dev/full"}, dir);
  EXPECT_EQ(records.code, 2);
  EXPECT_THAT(records.err,
              HasSubstr("records file '/dev/full' is not a regular file (a device)"));
  // A shard writes a part instead of a result; its failed write must be reported in the same way.
  const Exit part = run_tool(kRagRun + Args{"--shard", "1/2", "--output", "/dev/full"}, dir);
  EXPECT_EQ(part.code, 1);
  EXPECT_THAT(part.err, HasSubstr("No space left on device"));
}

// ---- Merge ----

TEST(Merge, RefusesPartsThatAreNotOneRun) {
  TempDir dir;
  // Runs one shard and returns the path of its part. It uses EXPECT because ASSERT returns without
  // a value and would not compile in a lambda that returns a string.
  auto part = [&](const Args& base, const std::string& shard, const std::string& name) {
    const std::string path = (dir / name).string();
    const Exit e = run_tool(base + Args{"--shard", shard, "--output", path}, dir);
    EXPECT_EQ(e.code, 0) << e.err;
    return path;
  };
  // Two rows each of the four in rag.csv; the counts in the messages below follow from this.
  const std::string a = part(kRagRun, "1/2", "a.json"), b = part(kRagRun, "2/2", "b.json");
  write_file(dir / "c.json", R"({"context_columns": ["context"]})");
  const Args frank = {"faithfulness", "--input", kFrank, "--config", (dir / "c.json").string()};
  // The second half of another table. Its shard number fits beside part a, so only the fingerprint
  // tells that they do not belong together.
  const std::string f2 = part(frank, "2/2", "f2.json");
  // Writes the changed copy under a new name and leaves the part it came from as it was, since a
  // and b are needed by other cases and by the good merge at the end.
  auto edit = [&](const std::string& from, const std::string& name,
                  const std::function<void(nlohmann::json&)>& change) {
    nlohmann::json j = nlohmann::json::parse(read_file(from));
    change(j);
    write_file(dir / name, j.dump(2));
    return (dir / name).string();
  };
  // One record is gone but total_records still says 2, so the part contradicts itself.
  const std::string dropped = edit(b, "dropped.json", [](auto& j) { j["records"].erase(0); });
  // Here the part agrees with itself: one record, a count of 1 and no digest of the ids. Only the
  // sum over the shards gives it away, 2 + 1 = 3 rows against a table of 4.
  const std::string recounted = edit(b, "recounted.json", [](auto& j) {
    j["records"].erase(0);
    j["total_records"] = 1;
    j.erase("record_ids_sha256");
  });
  const std::string high = edit(b, "high.json", [](auto& j) { j["records"][0]["faithfulness"] = 5.0; });
  // The number of records is still right, but "q9" is not the id of a row that belongs to this
  // shard.
  const std::string renamed = edit(b, "renamed.json", [](auto& j) { j["records"][0]["record_id"] = "q9"; });
  // A well-formed error record of the metric: the merge passes it on as a failure (exit 1) rather
  // than refusing the part (exit 2). The second line of the text is there to check that only the
  // first is shown.
  const std::string failed = edit(b, "failed.json", [](auto& j) {
    j["error"] = {{"error", "Error: the scorer broke\n  at scorer.cpp:12"}};
  });
  const std::string bad_error = edit(b, "bad_error.json", [](auto& j) { j["error"] = "boom"; });
  const std::string version_2 = edit(b, "v2.json", [](auto& j) { j["llm_metrics_part"] = 2; });
  // Another input with the same ids (one answer changed): without fingerprints its part
  // would pass for shard 2 of the first run.
  std::string other_input = read_file(kRag);
  // 41 is the length of the sentence sought. If the example no longer held it, replace would throw
  // on npos instead of leaving the two tables equal.
  other_input.replace(other_input.find("Hamlet was written by Christopher Marlowe"), 41,
                      "Hamlet was written by William Shakespeare.");
  write_file(dir / "other.csv", other_input);
  const std::string other_b =
      part({"faithfulness", "--input", (dir / "other.csv").string(), "--config", kRagConfig,
            "--progress", "never"},
           "2/2", "other_b.json");
  // Used on both parts: two parts that each lack a fingerprint have nothing to disagree about, and
  // must be refused for the lack itself.
  const auto bare = [](auto& j) { j.erase("fingerprint"); };
  const std::string bare_a = edit(a, "bare_a.json", bare), bare_other_b = edit(other_b, "bare_b.json", bare);

  struct Case {
    std::vector<std::string> parts;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {{a, f2}, 2, "parts of different runs: shard 1/2 was written with input sha256:"},
      {{a, dropped}, 2, "shard 2/2 holds 1 records, its total_records says 2"},
      {{a, recounted}, 2, "the shards cover 3 rows of a table of 4"},
      {{a, high}, 2, "score \"faithfulness\" must lie in [0, 1] or be null, got 5.0"},
      {{a, renamed}, 2, "shard 2/2: its records are not the records of its rows"},
      {{a, bad_error}, 2, "malformed part: \"error\" must be null or the metric's error record"},
      {{a, failed}, 1, "llm-metrics merge: Error: the scorer broke\n"},
      {{a, other_b}, 2, "parts of different runs: shard 1/2 was written with input sha256:"},
      {{bare_a, bare_other_b}, 2, "a part without the fingerprint of its run"},
      {{a, bare_other_b}, 2, "a part without the fingerprint of its run"},
      {{a, version_2}, 2, "v2.json: a part of format 2, which this llm-metrics cannot read"},
  };
  for (const Case& c : cases) {
    const Exit e = run_tool(Args{"merge"} + c.parts, dir);
    EXPECT_EQ(e.code, c.code) << c.message << "\n" << e.err;
    EXPECT_THAT(e.err, HasSubstr(c.message));
    EXPECT_THAT(e.err, ::testing::Not(HasSubstr("scorer.cpp"))) << "only the first line";
  }
  // Given in reverse order, to show that the parts are placed by their own shard numbers and not
  // by their position on the command line. It also shows that the edited copies left a and b
  // intact.
  const Exit ok = run_tool({"merge", b, a}, dir);
  EXPECT_EQ(ok.code, 0) << ok.err;
}

// A records file is believed line by line: every record names its run by the digest of the
// first line's fingerprint, so that another run's records under a copied first line (or
// records of a file from before the digest) are refused, never resumed into a wrong result.
TEST(RecordsFile, RecordsUnderAnotherRunsFirstLineAreRefused) {
  TempDir dir;
  std::string other_input = read_file(kRag);
  other_input.replace(other_input.find("Hamlet was written by Christopher Marlowe"), 41,
                      "Hamlet was written by William Shakespeare.");
  write_file(dir / "other.csv", other_input);
  // Two runs with the same ids and settings over tables that differ in one answer, so a record of
  // one looks at home in the file of the other.
  const std::string mine = (dir / "mine.jsonl").string(), theirs = (dir / "theirs.jsonl").string();
  const Exit first = run_tool(kRagRun + Args{"--records-jsonl", mine}, dir);
  ASSERT_EQ(first.code, 0) << first.err;
  ASSERT_EQ(run_tool({"faithfulness", "--input", (dir / "other.csv").string(), "--config",
                      kRagConfig, "--progress", "never", "--records-jsonl", theirs},
                     dir)
                .code,
            0);
  const std::vector<std::string> my_lines = lines_of(mine), their_lines = lines_of(theirs);
  // Fatal, because the forged files are built by index. The loop runs over their_lines, and
  // my_lines must be as long, which it is: both tables have four rows.
  ASSERT_EQ(their_lines.size(), 5u);
  EXPECT_THAT(my_lines[1], HasSubstr("\"llm_metrics_run\":\""));
  auto forged = [&](const std::string& name, const std::function<std::string(size_t)>& line) {
    std::string text = my_lines[0] + "\n";
    for (size_t n = 1; n < their_lines.size(); ++n) text += line(n) + "\n";
    write_file(dir / name, text);
    return (dir / name).string();
  };
  const std::string copied_header = forged("copied.jsonl", [&](size_t n) { return their_lines[n]; });
  // These are this run's own records with the right scores; they are refused only because nothing
  // in them says which run they belong to.
  const std::string without_digest = forged("bare.jsonl", [&](size_t n) {
    nlohmann::json j = nlohmann::json::parse(my_lines[n]);
    j.erase("llm_metrics_run");
    return j.dump();
  });
  struct Case {
    std::string records, message;
  };
  const Case cases[] = {
      {copied_header, copied_header + ":2: a record of another run (digest "},
      {without_digest, without_digest + ":2: a record without the digest of its run"},
  };
  for (const Case& c : cases) {
    const std::string before = read_file(c.records);
    const Exit e = run_tool(kRagRun + Args{"--records-jsonl", c.records, "--resume"}, dir);
    EXPECT_EQ(e.code, 2) << c.message << "\n" << e.err;
    EXPECT_THAT(e.err, HasSubstr(c.message));
    // A refusal must not cut off or rewrite the file, even when every record in it is rejected.
    EXPECT_EQ(read_file(c.records), before);
  }
  // The run's own file resumes to the uninterrupted result, the digests left out of it.
  const Exit resumed = run_tool(kRagRun + Args{"--records-jsonl", mine, "--resume"}, dir);
  ASSERT_EQ(resumed.code, 0) << resumed.err;
  EXPECT_TRUE(resumed.out == first.out);
  // The digest belongs to the records file alone. Records read back from it must lose the field,
  // or a resumed run would print different bytes from a fresh one.
  EXPECT_THAT(resumed.out, ::testing::Not(HasSubstr("llm_metrics_run")));
}

// Records are appended and read back: a pipe (which would hang the run: opening it waits for
// a reader), a folder or a device is refused before anything is scored.
TEST(RecordsFile, OnlyARegularFileHoldsRecords) {
  TempDir dir;
  const std::string fifo = (dir / "fifo.jsonl").string();
  // Nobody opens the other end of this pipe, so a tool that opened it for writing would block for
  // ever. That is why the run below is started with a time limit.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(dir / "folder.jsonl");
  struct Case {
    std::string path, what;
  };
  const Case cases[] = {{fifo, "a pipe"}, {(dir / "folder.jsonl").string(), "a folder"},
                        {"/dev/null", "a device"}};
  for (const Case& c : cases) {
    // Started without waiting, unlike the other tests, so that a run that blocks can be ended
    // here.
    const pid_t pid = tool_process::spawn_tool(kRagRun + Args{"--records-jsonl", c.path}, dir);
    int status = 0;
    // At most 200 waits of 50 ms, 10 seconds in all. With WNOHANG waitpid returns 0 while the
    // process runs; once it has ended, the call returns its pid, fills in status and releases the
    // process.
    for (int waited = 0; waited < 200 && ::waitpid(pid, &status, WNOHANG) == 0; ++waited)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Signal 0 sends nothing and only asks whether the process exists. If the loop has already
    // collected it the call fails, so this branch is taken only by a run that never ended.
    if (::kill(pid, 0) == 0) {  // still hanging after 10 s
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << c.path << ": the run hung";
      continue;
    }
    // The exit status means something only for a process that exited by itself, so WIFEXITED is
    // tested first; a run killed by a signal fails here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << c.path;
    EXPECT_THAT(read_file(dir / "stderr"),
                HasSubstr("records file '" + c.path + "' is not a regular file (" + c.what + ")"));
  }
}

// ---- Bad rows ----

// A text cell larger than --max-cell-bytes (default 16 MB) is a bad row naming the limit: one
// giant cell (a 20 MB response was scored as one 3.7-million-word sentence, peaking near 1 GB)
// is refused before anything is scored, or skipped with --on-bad-row skip.
TEST(BadRows, CellsLargerThanTheLimitAreBadRows) {
  TempDir dir;
  // 17 * 1048576 = 17825792 bytes, one megabyte over the default limit of 16 * 1048576 = 16777216.
  // Both numbers appear in the expected message.
  const std::string big(17u << 20, 'a');
  write_file(dir / "big.csv", "id,context,response\na,The sea is salty.,The sea is salty.\nb,The sea is salty.," +
                                  big + "\n");
  // Under a limit of 64 bytes record a fits, b has too long a context (100 bytes) and c a response
  // just one byte over (65), so both columns are seen to be checked.
  write_file(dir / "small.jsonl",
             "{\"id\": \"a\", \"context\": \"The sea is salty.\", \"response\": \"The sea.\"}\n"
             "{\"id\": \"b\", \"context\": \"" + std::string(100, 'c') + "\", \"response\": \"The sea.\"}\n"
             "{\"id\": \"c\", \"context\": \"The sea.\", \"response\": \"" + std::string(65, 'r') + "\"}\n");
  struct Case {
    Args extra;
    std::string input, message;
  };
  // small.jsonl stands here twice because one run must report both of its bad rows, and each case
  // looks for one message.
  const Case cases[] = {
      {{}, "big.csv", "big.csv:3: record \"b\": column 'response' has 17825792 bytes, more than "
                      "max_cell_bytes=16777216"},
      {{"--max-cell-bytes", "64"}, "small.jsonl",
       "small.jsonl:2: record \"b\": column 'context' has 100 bytes, more than max_cell_bytes=64"},
      {{"--max-cell-bytes", "64"}, "small.jsonl",
       "small.jsonl:3: record \"c\": column 'response' has 65 bytes, more than max_cell_bytes=64"},
  };
  // Both formats, so that the limit is seen to hold whichever way the output is written.
  for (const Case& c : cases)
    for (const char* format : {"json", "csv"}) {
      const Exit e = run_tool(Args{"faithfulness", "--input", (dir / c.input).string(), "--context-column",
                                   "context", "--progress", "never", "--format", format} + c.extra,
                              dir);
      EXPECT_EQ(e.code, 2) << c.message << " " << format;
      EXPECT_THAT(e.err, HasSubstr(c.message)) << format;
    }
  const Exit skipped = run_tool({"faithfulness", "--input", (dir / "small.jsonl").string(),
                                 "--context-column", "context", "--progress", "never",
                                 "--max-cell-bytes", "64", "--on-bad-row", "skip"},
                                dir);
  ASSERT_EQ(skipped.code, 0) << skipped.err;
  // Only record a is left; b and c each have a cell over 64 bytes.
  EXPECT_EQ(nlohmann::json::parse(skipped.out)["total_records"], 1);
}

TEST(BadRows, FoundBeforeAnyRecordIsScored) {
  TempDir dir;
  // 30 rows, every third one without a response; row 2's context spans two lines.
  std::string table = "id,context,response\n";
  for (int i = 1; i <= 30; ++i) {
    const char* ctx = i == 2 ? "\"The sky\nis blue.\"" : "The sky is blue.";
    table += cat("r", i, ",", ctx, ",", i % 3 == 0 ? "" : "The sky is blue.", "\n");
  }
  write_file(dir / "t.csv", table);
  write_file(dir / "c.json", R"({"context_columns": ["context"]})");
  const std::string t = (dir / "t.csv").string(), records = (dir / "r.jsonl").string();
  const Args base = {"faithfulness", "--input", t, "--config", (dir / "c.json").string(),
                     "--progress", "never", "--records-jsonl", records};
  const Exit refused = run_tool(base, dir);
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.out, "");
  // Rows 3, 6 and so on up to 30 make ten. All of them are reported in one go, so that a user can
  // mend the table in one pass.
  EXPECT_THAT(refused.err, HasSubstr("10 rows of " + t + " cannot be scored; nothing was scored"));
  EXPECT_THAT(refused.err, HasSubstr("\n  " + t + ":5: record \"r3\": response is missing\n"));
  EXPECT_THAT(refused.err, HasSubstr("\n  " + t + ":32: record \"r30\": response is missing"));
  // The file may be absent or hold the fingerprint alone; a second line would be a scored record.
  EXPECT_FALSE(fs::exists(records) && count_lines(records) > 1) << "nothing is scored";

  // Uses the same records path without --overwrite or --resume. That is accepted only because the
  // refused run left no records there.
  const Exit skipped = run_tool(base + Args{"--on-bad-row", "skip"}, dir);
  ASSERT_EQ(skipped.code, 0) << skipped.err;
  const nlohmann::json result = nlohmann::json::parse(skipped.out);
  EXPECT_EQ(result.at("total_records"), 20);
  EXPECT_EQ(result.at("skipped_rows").at("count"), 10);
  // "row" counts the data rows from 1 and "line" the lines of the file with its header, so the two
  // differ by 2 here.
  EXPECT_EQ(result.at("skipped_rows").at("rows")[0],
            nlohmann::json({{"row", 3}, {"line", 5}, {"record_id", "r3"},
                            {"reason", "response is missing"}}));
  // The fingerprint and the 20 rows that could be scored; skipped rows leave no line.
  EXPECT_EQ(count_lines(records), 21u);

  // Shards of the skipping run merge into the same bytes.
  std::vector<std::string> parts = {"merge"};
  for (const char* s : {"1/3", "2/3", "3/3"}) {
    parts.push_back((dir / cat(s[0], ".json")).string());
    // The shards are run without a records file, since they would otherwise meet the one the run
    // above has filled.
    const Exit e = run_tool(Args{"faithfulness", "--input", t, "--config", (dir / "c.json").string(),
                                 "--on-bad-row", "skip", "--shard", s, "--output", parts.back()},
                            dir);
    ASSERT_EQ(e.code, 0) << e.err;
  }
  const Exit merged = run_tool(parts, dir);
  ASSERT_EQ(merged.code, 0) << merged.err;
  // The skipped rows are spread over the three shards, so equal bytes mean that the merge also
  // puts their list back together in table order.
  EXPECT_TRUE(merged.out == skipped.out);

  // More than 20: the first 20 and a count.
  std::string many = "id,context,response\n";
  // 25 rows with an empty response: five more than the message lists one by one. m20 is therefore
  // the last one named and m21 must not appear.
  for (int i = 1; i <= 25; ++i) many += cat("m", i, ",ctx,\n");
  write_file(dir / "many.csv", many);
  const Exit lots = run_tool({"faithfulness", "--input", (dir / "many.csv").string(), "--config",
                              (dir / "c.json").string()}, dir);
  EXPECT_EQ(lots.code, 2);
  EXPECT_THAT(lots.err, HasSubstr("record \"m20\": response is missing\n  and 5 more"));
  EXPECT_THAT(lots.err, ::testing::Not(HasSubstr("\"m21\"")));
}

// The flat formats have no place for the rows --on-bad-row skip leaves out: every format lists
// them on standard error, and --skipped FILE lists them all (as the JSON result does); a report
// shows the inputs of the records after a skipped row too.
TEST(BadRows, SkippedRowsAreReportedForEveryFormat) {
  TempDir dir;
  std::string table = "id,context,response\n";
  // 25 bad rows are more than the 20 that standard error lists, so the shortened list and the
  // complete file can be told apart.
  for (int i = 1; i <= 75; ++i)  // every third row without a response: 25 bad rows
    table += cat("r", i, ",The sky is blue.,", i % 3 == 0 ? "" : "The sky is blue.", "\n");
  write_file(dir / "t.csv", table);
  const std::string t = (dir / "t.csv").string();
  const Args base = {"faithfulness", "--input", t, "--context-column", "context", "--progress",
                     "never", "--on-bad-row", "skip"};
  // The JSON result supplies the reference list; the files written by --skipped are compared with
  // it, entry by entry.
  const Exit as_json = run_tool(base + Args{"--record-level"}, dir);
  ASSERT_EQ(as_json.code, 0) << as_json.err;
  const nlohmann::json listed = nlohmann::json::parse(as_json.out).at("skipped_rows").at("rows");
  ASSERT_EQ(listed.size(), 25u);

  struct Case {
    const char* format;
    const char* skipped;  // --skipped FILE, or none
  };
  // An empty name stands for no --skipped option. The json case goes without it, and its message
  // then has to mention the option instead of a file.
  for (const Case& c : {Case{"json", ""}, Case{"jsonl", "s.jsonl"}, Case{"csv", "s.csv"}}) {
    SCOPED_TRACE(c.format);
    Args args = base + Args{"--format", c.format, "--report", (dir / "r.html").string()};
    if (*c.skipped) args = args + Args{"--skipped", (dir / c.skipped).string()};
    const Exit e = run_tool(args, dir);
    ASSERT_EQ(e.code, 0) << e.err;
    EXPECT_THAT(e.err, HasSubstr("llm-metrics faithfulness: skipped 25 rows of " + t +
                                 " that cannot be scored (--on-bad-row skip):\n  " + t +
                                 ":4: record \"r3\": response is missing\n"));
    // Every third row is bad, so the 20th on the list is r60 (20 * 3) and r63 is the first left
    // out, with 25 - 20 = 5 more.
    EXPECT_THAT(e.err, HasSubstr(cat("record \"r60\": response is missing\n  and 5 more (",
                                     *c.skipped ? "all of them in " + (dir / c.skipped).string()
                                                : std::string("--skipped FILE lists them all"),
                                     ")\n")));
    EXPECT_THAT(e.err, Not(HasSubstr("\"r63\"")));
    // Every record of the page shows its context, after the skipped rows too.
    const std::string page = read_file(dir / "r.html");
    // Counts how often the heading occurs in the page, searching on from one character after each
    // hit. 75 rows less 25 skipped leave 50 records, and every one must have its own heading.
    size_t shown = 0;
    for (size_t at = page.find("question and context</summary>"); at != std::string::npos;
         at = page.find("question and context</summary>", at + 1))
      ++shown;
    EXPECT_EQ(shown, 50u);
  }
  // The rows as the JSON result lists them, one per line or row.
  std::vector<std::string> rows = lines_of(dir / "s.csv");
  ASSERT_EQ(rows.size(), 26u);
  EXPECT_EQ(rows[0], "row,line,record_id,reason");
  EXPECT_EQ(rows[1], "3,4,r3,response is missing");
  std::vector<std::string> lines = lines_of(dir / "s.jsonl");
  ASSERT_EQ(lines.size(), 25u);
  // Compared as parsed JSON, so the order of the keys does not matter, while the order of the rows
  // does.
  for (size_t k = 0; k < lines.size(); ++k) EXPECT_EQ(nlohmann::json::parse(lines[k]), listed[k]);

  // A run without skipped rows writes the file empty; one that does not skip is refused.
  write_file(dir / "good.csv", "id,context,response\na,The sky is blue.,The sky is blue.\n");
  // s.csv still holds the 25 rows written above. The run must replace them with a bare header, so
  // that an old list is not taken for this run's.
  const Exit none = run_tool({"faithfulness", "--input", (dir / "good.csv").string(),
                              "--context-column", "context", "--progress", "never",
                              "--on-bad-row", "skip", "--format", "csv", "--skipped",
                              (dir / "s.csv").string()}, dir);
  ASSERT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.err, "");
  EXPECT_EQ(read_file(dir / "s.csv"), "row,line,record_id,reason\n");
  // Without an option that skips, bad rows stop the run, so a list of skipped rows could never be
  // filled; the combination is a usage error.
  const Exit not_skipping = run_tool({"faithfulness", "--input", t, "--context-column", "context",
                                      "--format", "csv", "--skipped", (dir / "s.csv").string()},
                                     dir);
  EXPECT_EQ(not_skipping.code, 2);
  EXPECT_THAT(not_skipping.err, HasSubstr("--skipped lists the rows --on-bad-row skip leaves out"));
  // The format of the list follows from the extension of the file, so an extension that names
  // neither format is refused instead of one being assumed.
  const Exit bad_name = run_tool(base + Args{"--skipped", (dir / "s.txt").string()}, dir);
  EXPECT_EQ(bad_name.code, 2);
  EXPECT_THAT(bad_name.err, HasSubstr("--skipped '" + (dir / "s.txt").string() +
                                      "' must name a .csv or .jsonl file, not '.txt'"));

  // Parts merged into a flat table say the same of the rows their shards skipped.
  Args merge = {"merge"};
  for (const char* s : {"1/2", "2/2"}) {
    merge.push_back((dir / cat("part", s[0], ".json")).string());
    const Exit e = run_tool(base + Args{"--shard", s, "--output", merge.back()}, dir);
    ASSERT_EQ(e.code, 0) << e.err;
  }
  // The merge reads parts and not the table, so its message gives line numbers without a path; the
  // shards ran without --skipped, and their rows must come from the parts themselves.
  const Exit merged = run_tool(merge + Args{"--format", "csv", "--skipped", (dir / "m.jsonl").string()}, dir);
  ASSERT_EQ(merged.code, 0) << merged.err;
  EXPECT_THAT(merged.err, HasSubstr("llm-metrics merge: skipped 25 rows that cannot be scored "
                                    "(--on-bad-row skip or --on-record-error skip):\n  line 4: "
                                    "record \"r3\": response is missing\n"));
  // The list does not depend on how the table was split: two merged shards write the same bytes as
  // the single run.
  EXPECT_EQ(read_file(dir / "m.jsonl"), read_file(dir / "s.jsonl"));
}

// ---- Settings the pipeline checks ----

TEST(Settings, UnknownNamesAndEmptyModels) {
  TempDir dir;
  write_file(dir / "typo.json", R"({"contxt_columns": ["retrieved"]})");
  write_file(dir / "question.json", R"({"context_columns": ["retrieved"], "question_column": "questoin"})");
  write_file(dir / "setting.json", R"({"context_columns": ["retrieved"], "rag": {"faithfulness": {"ngram": 3}}})");
  struct Case {
    Args args;
    std::string message;
  };
  // Misspelt names at each level (a top-level key, a nested setting, the name of a column, a
  // metric group), each with its suggestion, and then an empty model name for two commands. An
  // empty name must be refused, not treated as if the option had been left out.
  const Case cases[] = {
      {{"faithfulness", "--input", kRag, "--config", (dir / "typo.json").string()},
       "unknown configuration key 'contxt_columns'; did you mean 'context_columns'?"},
      {{"faithfulness", "--input", kRag, "--config", (dir / "setting.json").string()},
       "unknown configuration key 'rag.faithfulness.ngram' (did you mean 'ngrams'?)"},
      {{"faithfulness", "--input", kRag, "--config", (dir / "question.json").string()},
       "configuration key 'question_column' names 'questoin', which is not a column of " + kRag +
           "; did you mean 'question'? columns: id, question, retrieved, wiki, response"},
      {kRagRun + Args{"--metric-group", "ragg"}, "unknown metric group 'ragg'; did you mean 'rag'?"},
      {kRagRun + Args{"--nli-model", ""}, "--nli-model: must name a model"},
      {{"blanc", "--input", kExamples + "/summaries.csv", "--document-column", "document",
        "--summary-column", "summary", "--mlm", ""},
       "--mlm: must name a model"},
  };
  for (const Case& c : cases) {
    const Exit e = run_tool(c.args, dir);
    EXPECT_EQ(e.code, 2) << c.message << "\n" << e.err;
    EXPECT_THAT(e.err, HasSubstr(c.message));
  }
  // Keys meant for other tools, when asked for.
  write_file(dir / "shared.json", R"({"context_columns": ["retrieved"], "other_tool": {"x": 1}})");
  // 'other_tool' would be refused like the misspelt keys above; the option lets it through while
  // the known keys still take effect.
  const Exit shared = run_tool({"faithfulness", "--input", kRag, "--config",
                                (dir / "shared.json").string(), "--allow-unknown-keys"}, dir);
  EXPECT_EQ(shared.code, 0) << shared.err;
}

}  // namespace

// ---- Streamed runs ----

namespace streamed {

// A table of 40 rows without an id column: cells over two lines, and (JSON Lines) a question
// key first seen at row 30 and blank lines, so that chunks differ in what they have seen.
std::string table_of(bool jsonl) {
  std::string out = jsonl ? "" : "context,response\n";
  // Contexts over two lines come at rows 7, 14, 21, 28 and 35, so that line numbers and row
  // numbers drift apart along the table.
  for (int i = 1; i <= 40; ++i) {
    const std::string context = i % 7 == 0 ? "The sky is blue.\nGrass is green." : "Water is wet.";
    const std::string response = i % 3 == 0 ? "The sky is blue." : "Fire is cold. Water is wet.";
    if (!jsonl) {
      // The context is quoted because it may hold a newline; the responses contain neither comma
      // nor newline and need no quotes.
      out += cat("\"", context, "\",", response, "\n");
      continue;
    }
    // ordered_json keeps the keys in the order they are added, so "question" comes last in the
    // rows that have it.
    nlohmann::ordered_json row = {{"context", context}, {"response", response}};
    if (i >= 30) row["question"] = "What colour is the sky?";
    // Rows 11, 22 and 33 are followed by an empty line, which must not count as a row.
    out += row.dump() + (i % 11 == 0 ? "\n\n" : "\n");
  }
  return out;
}

}  // namespace streamed

// The command line reads, scores and writes a chunk at a time; whatever the split (threads,
// shards, a resumed records file), the result is the one of the whole table held in memory
// (the --report run), and nothing is left beside the output.
TEST(Streamed, EverySplitGivesTheWholeTablesResult) {
  for (const bool jsonl : {false, true}) {
    TempDir dir;
    const std::string input = (dir / (jsonl ? "t.jsonl" : "t.csv")).string();
    write_file(input, streamed::table_of(jsonl));
    write_file(dir / "c.json", R"({"context_columns": ["context"], "record_level": true})");
    const Args base = {"faithfulness", "--input", input, "--config", (dir / "c.json").string(),
                       "--progress", "never"};
    // The run that holds the whole table in memory gives the reference, and every other run in
    // this loop must print exactly its bytes.
    const Exit whole = run_tool(base + Args{"--report", (dir / "r.html").string()}, dir);
    ASSERT_EQ(whole.code, 0) << whole.err;
    const nlohmann::json result = nlohmann::json::parse(whole.out);
    ASSERT_EQ(result.at("record_level_metrics").size(), 40u);
    // The table has no id column, so a record's id is its row number as text: the last of 40, at
    // index 39, is "40".
    EXPECT_EQ(result.at("record_level_metrics")[39].at("record_id"), "40");

    const std::string records = (dir / "rec.jsonl").string();
    // The order matters: the third run creates the records file, so the fourth needs --overwrite,
    // and the part on resuming below starts from the file that the fourth leaves.
    for (const Args& extra : {Args{}, Args{"--jobs", "3"}, Args{"--records-jsonl", records},
                              Args{"--jobs", "4", "--records-jsonl", records, "--overwrite"}}) {
      const Exit e = run_tool(base + extra, dir);
      ASSERT_EQ(e.code, 0) << e.err;
      EXPECT_TRUE(e.out == whole.out) << (extra.empty() ? "" : extra[0]);
    }
    // Resumed from the first 10 records of the file (in any order).
    std::vector<std::string> lines = lines_of(records);
    ASSERT_EQ(lines.size(), 41u);
    std::string kept = lines[0] + "\n";
    for (size_t i = 31; i <= 40; ++i) kept += lines[i] + "\n";
    write_file(records, kept);
    const Exit resumed = run_tool(base + Args{"--records-jsonl", records, "--resume", "--jobs", "2"}, dir);
    ASSERT_EQ(resumed.code, 0) << resumed.err;
    EXPECT_TRUE(resumed.out == whole.out);
    // The ten records kept plus 30 new ones and the fingerprint: the resumed run appends what was
    // missing and repeats nothing.
    EXPECT_EQ(count_lines(records), 41u);

    Args merge = {"merge"};
    for (const char* s : {"1/3", "2/3", "3/3"}) {
      merge.push_back((dir / cat("part", s[0], ".json")).string());
      const Exit e = run_tool(base + Args{"--shard", s, "--output", merge.back()}, dir);
      ASSERT_EQ(e.code, 0) << e.err;
    }
    const Exit merged = run_tool(merge, dir);
    ASSERT_EQ(merged.code, 0) << merged.err;
    EXPECT_TRUE(merged.out == whole.out);

    // Without --output the result goes to standard output; written to a file it must be the same
    // bytes.
    const Exit to_file = run_tool(base + Args{"--output", (dir / "out.json").string()}, dir);
    ASSERT_EQ(to_file.code, 0) << to_file.err;
    EXPECT_EQ(read_file(dir / "out.json"), whole.out);
    // The runs above have all finished, so a name containing this text would be a working file
    // that one of them did not remove.
    for (const auto& entry : fs::directory_iterator(dir.path()))
      EXPECT_EQ(entry.path().filename().string().find(".llm-metrics-records"), std::string::npos)
          << entry.path();
  }
}

TEST(Streamed, RepeatedIdsAndLongRecordsAreRefusedBeforeScoring) {
  TempDir dir;
  write_file(dir / "c.json", R"({"context_columns": ["context"]})");
  std::string long_context;
  for (int i = 0; i < 12; ++i) long_context += cat("Sentence ", i, " is here. ");
  // t.csv repeats the id "a" in row 3 and u.csv is the same table without that row, so each file
  // brings out one of the two refusals.
  write_file(dir / "t.csv", cat("id,context,response\na,The sky is blue.,The sky is blue.\n",
                                "b,", long_context, ",The sky is blue.\n",
                                "a,Grass is green.,Grass is green.\n"));
  write_file(dir / "u.csv", cat("id,context,response\na,The sky is blue.,The sky is blue.\n",
                                "b,", long_context, ",The sky is blue.\n"));
  const std::string records = (dir / "r.jsonl").string();
  // All the runs share one records path; --overwrite lets each start afresh whatever the one
  // before it left.
  auto args = [&](const char* table) {
    return Args{"faithfulness", "--input", (dir / table).string(), "--config",
                (dir / "c.json").string(), "--progress", "never", "--records-jsonl", records,
                "--overwrite"};
  };
  const Exit twice = run_tool(args("t.csv"), dir);
  EXPECT_EQ(twice.code, 2) << twice.err;
  EXPECT_THAT(twice.err, HasSubstr("each record needs its own id; id \"a\" is used again in row 3 of " +
                                   (dir / "t.csv").string() + " (first in row 1)"));
  EXPECT_LE(count_lines(records), 1u) << "nothing is scored";

  const Exit long_one = run_tool(args("u.csv") + Args{"--max-sentences", "10"}, dir);
  EXPECT_EQ(long_one.code, 2) << long_one.err;
  EXPECT_THAT(long_one.err, HasSubstr(":3: record \"b\": context has 12 sentences, more than "
                                      "max_sentences=10"));
  EXPECT_LE(count_lines(records), 1u) << "nothing is scored";
  // Too many sentences make a bad row like any other, so --on-bad-row skip leaves the record out
  // instead of stopping the run.
  const Exit skipped = run_tool(args("u.csv") + Args{"--max-sentences", "10", "--on-bad-row", "skip"}, dir);
  ASSERT_EQ(skipped.code, 0) << skipped.err;
  EXPECT_EQ(nlohmann::json::parse(skipped.out).at("skipped_rows").at("rows")[0].at("record_id"), "b");
  // The limit itself is allowed: 12 sentences pass under a maximum of 12.
  const Exit allowed = run_tool(args("u.csv") + Args{"--max-sentences", "12"}, dir);
  EXPECT_EQ(allowed.code, 0) << allowed.err;
  const Exit zero = run_tool(args("u.csv") + Args{"--max-sentences", "0"}, dir);
  EXPECT_EQ(zero.code, 2);
  EXPECT_THAT(zero.err, HasSubstr("--max-sentences must be a whole number of at least 1, got '0'"));
}

// The metric's whole-table checks see the whole table, also when what they look for comes
// only in a later chunk: the streamed run refuses exactly what the run over the table held in
// memory (--report) refuses, with its message, before scoring.
// Ids are distinct as a table prints them, in every output format: the integer 1 and the
// text "1" of JSON Lines are one id in a CSV cell, and "a" twice is refused with --format csv
// as it is with json.
TEST(Streamed, IdsMustBeDistinctAsPrintedWhateverTheFormat) {
  TempDir dir;
  const std::string row2 = R"(, "context": "The dog ran.", "response": "A dog sat."})";
  const std::string row1 = R"(, "context": "The cat sat.", "response": "A cat sat."})";
  // As JSON values 1 and "1" are different, so a comparison of the values would let this table
  // through; they are the same only once printed.
  write_file(dir / "int-and-text.jsonl", "{\"id\": 1" + row1 + "\n{\"id\": \"1\"" + row2 + "\n");
  write_file(dir / "twice.jsonl", "{\"id\": \"a\"" + row1 + "\n{\"id\": \"a\"" + row2 + "\n");
  // Counted so that the last check states how many of the 2 * 3 = 6 runs were refused, besides the
  // message of each one that was not.
  int refused = 0, cases = 0;
  for (const char* file : {"int-and-text.jsonl", "twice.jsonl"})
    for (const char* format : {"json", "jsonl", "csv"}) {
      ++cases;
      const Exit e = run_tool({"faithfulness", "--input", (dir / file).string(), "--context-column",
                               "context", "--format", format, "--progress", "never"},
                              dir);
      EXPECT_EQ(e.code, 2) << file << " " << format << "\n" << e.out;
      EXPECT_THAT(e.err, HasSubstr("each record needs its own id; id \"")) << file << " " << format;
      EXPECT_THAT(e.err, HasSubstr("is used again in row 2 of")) << file << " " << format;
      refused += e.code == 2;
    }
  EXPECT_EQ(refused, cases) << "runs refused";
}

// A run is prepared once for every output: whatever the tool writes (the streamed JSON, the
// flat formats, the sentence table, the report), a table is refused with the same exit code
// and message, the checks in one order (the table's own checks, the model, distinct ids, bad
// rows).
TEST(Streamed, EveryOutputRefusesARunAlike) {
  TempDir dir;
  const std::string header = "id,context,response\n";
  write_file(dir / "twice.csv", header + "a,The sky is blue.,The sky is blue.\n"
                                         "b,Grass is green.,Grass is green.\n"
                                         "a,Water is wet.,Water is wet.\n");
  // Two faults in one table: no context at all, and a repeated id. Which message comes out shows
  // which check runs first; bad-twice.csv does the same for a repeated id and a missing response.
  write_file(dir / "empty-twice.csv", header + "a,,The sky is blue.\na,,Grass is green.\n");
  write_file(dir / "bad-twice.csv", header + "a,The sky is blue.,The sky is blue.\n"
                                             "b,Grass is green.,\n"
                                             "a,Water is wet.,Water is wet.\n");
  write_file(dir / "bad.csv", header + "a,The sky is blue.,The sky is blue.\nb,Grass is green.,\n");
  write_file(dir / "c.json", R"({"context_columns": ["context"]})");
  struct Case {
    std::string table;
    Args extra;
    std::string message;
  };
  const std::string records = (dir / "r.jsonl").string();
  // Where a case has two faults, the message expected is that of the earlier check: an empty table
  // before repeated ids, a missing model before repeated ids, repeated ids before bad rows.
  const Case cases[] = {
      {"twice.csv", {}, "each record needs its own id; id \"a\" is used again in row 3 of "},
      {"twice.csv", {"--records-jsonl", records, "--resume"},
       "--resume needs a distinct id per record; id \"a\" is used again in row 3"},
      {"empty-twice.csv", {}, "Input data frame is empty"},
      {"twice.csv", {"--nli-model", (dir / "no-such-model").string()}, "--nli-model: no model directory"},
      {"bad-twice.csv", {}, "each record needs its own id; id \"a\" is used again in row 3 of "},
      {"bad.csv", {}, "1 row of " + (dir / "bad.csv").string() + " cannot be scored"},
  };
  // The plain JSON run must stay first, since its standard error is what the other four are
  // compared with.
  const std::vector<Args> outputs = {
      {},
      {"--format", "jsonl"},
      {"--format", "csv"},
      {"--sentences", (dir / "s.csv").string()},
      {"--report", (dir / "r.html").string()},
  };
  for (const Case& c : cases) {
    // Starts empty for every case and is filled by the first output, so a message is only ever
    // compared with those of the same table and options.
    std::string first_err;
    for (const Args& output : outputs) {
      const Args args = Args{"faithfulness", "--input", (dir / c.table).string(), "--config",
                             (dir / "c.json").string(), "--progress", "never"} +
                        c.extra + output;
      const Exit e = run_tool(args, dir);
      const std::string what = c.table + " " + (output.empty() ? "json" : output[0] + " " + output[1]);
      EXPECT_EQ(e.code, 2) << what << "\n" << e.err;
      EXPECT_THAT(e.err, HasSubstr(c.message)) << what;
      if (output.empty())
        first_err = e.err;
      else
        EXPECT_EQ(e.err, first_err) << what;
      // No case may get as far as a record; at most the fingerprint line can be there.
      EXPECT_LE(count_lines(records), 1u) << what << ": nothing is scored";
    }
  }
}

TEST(Streamed, TableChecksSeeTheWholeTable) {
  TempDir dir;
  std::string late_context = "context,response\n", blank = "context,response\n";
  for (int i = 1; i <= 40; ++i) {
    // Row 37 alone has a context. A check made on the first rows only would call the table empty,
    // so the run succeeds only if the whole table was looked at.
    late_context += cat(i == 37 ? "The sky is blue." : " ", ",The sky is blue.\n");
    blank += " ,The sky is blue.\n";
  }
  write_file(dir / "late.csv", late_context);
  write_file(dir / "blank.csv", blank);
  write_file(dir / "header.csv", "context,response\n");
  write_file(dir / "ragged.csv", late_context + "a,b,c\n");
  write_file(dir / "noresponse.csv", "context,answer\nThe sky is blue.,It is.\n");
  write_file(dir / "c.json", R"({"context_columns": ["context"]})");
  write_file(dir / "nope.json", R"({"context_columns": ["nope"]})");
  struct Case {
    std::string table, config;
    int code;
    std::string message;
  };
  // The empty message of the first case matches any text, so for that run the exit code and the
  // comparison of the two ways of running are what count.
  const Case cases[] = {
      {"late.csv", "c.json", 0, ""},
      {"blank.csv", "c.json", 2, "Input data frame is empty"},
      {"header.csv", "c.json", 2, "Output data frame is empty"},
      {"late.csv", "nope.json", 2, "should be a subset of columns in the input data frame"},
      // The file's own errors come first, wherever they are.
      {"ragged.csv", "nope.json", 2, "ragged.csv:42: row has 3 fields, the header has 2"},
      {"noresponse.csv", "c.json", 2, "response column 'response' not in"},
  };
  for (const Case& c : cases) {
    const Args args = {"faithfulness", "--input", (dir / c.table).string(), "--config",
                       (dir / c.config).string(), "--progress", "never"};
    const Exit streamed = run_tool(args, dir);
    // --report makes the tool hold the whole table, so each case runs both ways; exit code,
    // standard error and standard output must all agree.
    const Exit whole = run_tool(args + Args{"--report", (dir / "r.html").string()}, dir);
    EXPECT_EQ(streamed.code, c.code) << c.table << " " << streamed.err;
    EXPECT_EQ(whole.code, c.code) << c.table << " " << whole.err;
    EXPECT_THAT(streamed.err, HasSubstr(c.message));
    EXPECT_EQ(streamed.err, whole.err);
    EXPECT_TRUE(streamed.out == whole.out) << c.table;
  }
}
