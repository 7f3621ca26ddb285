// Records the scorer fails on while it scores, with a real (tiny) transformer model: a response
// sentence too long for its 64-token input. --on-record-error fail (the default) stops the run
// naming the record, its file and line and the model's reason; skip scores the others, leaves
// the record out of every output and aggregate and lists it with the skipped rows, and a
// resumed run (which tries the record again) gives the same bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tool_process.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using tool_process::Exit;
using tool_process::read_file;
using tool_process::TempDir;
using tool_process::write_file;
using tool_process::operator+;
using Args = std::vector<std::string>;
using nlohmann::json;

const fs::path kModel =
    fs::path(LLM_METRICS_SOURCE_DIR) / "tests" / "data" / "transformer" / "electra-nli";

// One sentence of 87 tokens: more than half the model's input, which the hypothesis of a
// pair may not exceed (the premise is windowed, the hypothesis never cut).
std::string long_sentence() {
  std::string s = "The council";
  for (int i = 0; i < 12; ++i) s += " approved the new park near the river";
  return s + ".";
}

const std::string kReason =
    "hypothesis of 87 tokens is too long to score against a premise of 12 tokens: the model "
    "takes 64 tokens and the hypothesis may use at most 30";

class RecordErrors : public testing::Test {
 protected:
  void SetUp() override {
    // Rows 2 and 19 (lines 3 and 20) cannot be scored: 20 rows in all, so that they fall in
    // two chunks (of 16 records) with others, which threads may finish in either order.
    std::string csv = "id,context,response\n";
    std::string jsonl;
    for (int i = 1; i <= 20; ++i) {
      // Built by stream: g++ 12 warns falsely (-Wrestrict) on chains of "literal" + std::string.
      std::ostringstream id, context, response;
      id << 'r' << i;
      context << "The council met on day " << i << ". It approved the park.";
      if (i == 2 || i == 19)
        response << long_sentence();
      else
        response << "The council approved the park on day " << i << '.';
      std::ostringstream line;
      line << id.str() << ',' << context.str() << ',' << response.str() << '\n';
      csv += line.str();
      jsonl += json{{"id", id.str()}, {"context", context.str()}, {"response", response.str()}}.dump();
      jsonl += '\n';
    }
    write_file(dir_ / "t.csv", csv);
    write_file(dir_ / "t.jsonl", jsonl);
  }
  Args base(const std::string& input = "t.csv") const {
    return {"faithfulness",  "--input", (dir_ / input).string(), "--context-column", "context",
            "--nli-model", kModel.string(), "--progress", "never"};
  }
  Exit run(const Args& args) const { return tool_process::run_tool(args, dir_); }
  TempDir dir_;
};

TEST_F(RecordErrors, FailStopsTheRunNamingTheRecordItsLineAndTheReason) {
  struct Case {
    Args extra;
    std::string input, where, output;
  };
  const Case cases[] = {
      {{}, "t.csv", "t.csv:3", "out.json"},
      {{"--on-record-error", "fail", "--jobs", "4"}, "t.csv", "t.csv:3", "out.json"},
      {{"--records-jsonl", (dir_ / "r.jsonl").string()}, "t.jsonl", "t.jsonl:2", "out.csv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " " + testing::PrintToString(c.extra));
    const std::string output = (dir_ / c.output).string();
    fs::remove(output);
    const Exit e = run(base(c.input) + c.extra + Args{"--output", output});
    EXPECT_EQ(e.code, 1) << e.err;
    EXPECT_EQ(e.err, "llm-metrics faithfulness: record \"r2\" (" + (dir_ / c.where).string() +
                         ") cannot be scored: " + kReason +
                         "; the run stopped there (--on-record-error skip scores the others)\n");
    EXPECT_FALSE(fs::exists(output)) << "a run that stopped writes no result";
  }
}

TEST_F(RecordErrors, SkipLeavesTheRecordsOutOfEveryOutputAndListsThem) {
  const Args skip = base() + Args{"--on-record-error", "skip"};
  const Exit e = run(skip + Args{"--record-level"});
  ASSERT_EQ(e.code, 0) << e.err;
  const json result = json::parse(e.out);
  EXPECT_EQ(result["total_records"], 18);
  ASSERT_EQ(result["record_level_metrics"].size(), 18u);
  for (const json& r : result["record_level_metrics"]) {
    EXPECT_NE(r["record_id"], "r2");
    EXPECT_NE(r["record_id"], "r19");
  }
  const json listed = result["skipped_rows"];
  EXPECT_EQ(listed["count"], 2);
  EXPECT_EQ(listed["rows"][0], (json{{"row", 2}, {"line", 3}, {"record_id", "r2"}, {"reason", kReason}}));
  EXPECT_EQ(listed["rows"][1]["record_id"], "r19");
  EXPECT_EQ(listed["rows"][1]["line"], 20);
  // On standard error for every format, and in --skipped FILE.
  const std::string t = (dir_ / "t.csv").string();
  EXPECT_THAT(e.err, HasSubstr("llm-metrics faithfulness: skipped 2 rows of " + t +
                               " that cannot be scored (--on-record-error skip):\n  " + t +
                               ":3: record \"r2\": " + kReason + "\n"));

  struct Case {
    const char* format;
    const char* skipped;
    size_t lines;  // of the output
  };
  for (const Case& c : {Case{"jsonl", "s.jsonl", 18}, Case{"csv", "s.csv", 19}}) {
    SCOPED_TRACE(c.format);
    const Exit flat = run(skip + Args{"--format", c.format, "--skipped", (dir_ / c.skipped).string()});
    ASSERT_EQ(flat.code, 0) << flat.err;
    EXPECT_EQ(static_cast<size_t>(std::count(flat.out.begin(), flat.out.end(), '\n')), c.lines);
    EXPECT_THAT(flat.out, Not(HasSubstr("\"r2\"")));
    EXPECT_THAT(flat.out, Not(HasSubstr("\nr2,")));
  }
  EXPECT_EQ(read_file(dir_ / "s.csv"), "row,line,record_id,reason\n2,3,r2," + kReason + "\n19,20,r19," + kReason + "\n");
  // With both options, bad rows and failed records are listed together in row order.
  write_file(dir_ / "bad.csv", read_file(dir_ / "t.csv") + "r21,The sky is blue.,\n");
  const Exit both = run(base("bad.csv") + Args{"--on-record-error", "skip", "--on-bad-row", "skip"});
  ASSERT_EQ(both.code, 0) << both.err;
  const json rows = json::parse(both.out)["skipped_rows"]["rows"];
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["record_id"], "r2");
  EXPECT_EQ(rows[2], (json{{"row", 21}, {"line", 22}, {"record_id", "r21"}, {"reason", "response is missing"}}));
  EXPECT_THAT(both.err, HasSubstr("(--on-bad-row skip, --on-record-error skip):"));
}

TEST_F(RecordErrors, SkippedRecordsGiveTheSameBytesForAnyJobsResumedOrMerged) {
  const Args skip = base() + Args{"--on-record-error", "skip", "--record-level"};
  const Exit one = run(skip + Args{"--jobs", "1"});
  ASSERT_EQ(one.code, 0) << one.err;
  const Exit four = run(skip + Args{"--jobs", "4"});
  ASSERT_EQ(four.code, 0) << four.err;
  EXPECT_EQ(four.out, one.out);

  // A records file holds only the records scored; the resumed run tries the others again.
  const std::string records = (dir_ / "r.jsonl").string();
  const Exit first = run(skip + Args{"--records-jsonl", records});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(tool_process::count_lines(records), 19u);  // the fingerprint and 18 records
  EXPECT_THAT(read_file(records), Not(HasSubstr("\"r2\"")));
  const Exit resumed = run(skip + Args{"--records-jsonl", records, "--resume"});
  ASSERT_EQ(resumed.code, 0) << resumed.err;
  EXPECT_EQ(resumed.out, one.out);
  // A run that stopped keeps what it scored, and the --resume that skips finishes it.
  const std::string stopped = (dir_ / "stopped.jsonl").string();
  EXPECT_EQ(run(base() + Args{"--record-level", "--records-jsonl", stopped, "--jobs", "1"}).code, 1);
  const Exit finished = run(skip + Args{"--records-jsonl", stopped, "--resume"});
  ASSERT_EQ(finished.code, 0) << finished.err;
  EXPECT_EQ(finished.out, one.out);

  Args merge = {"merge"};
  for (const char* s : {"1/3", "2/3", "3/3"}) {
    merge.push_back((dir_ / ("part" + std::string(1, s[0]) + ".json")).string());
    const Exit part = run(skip + Args{"--shard", s, "--output", merge.back()});
    ASSERT_EQ(part.code, 0) << part.err;
  }
  const Exit merged = run(merge);
  ASSERT_EQ(merged.code, 0) << merged.err;
  EXPECT_EQ(merged.out, one.out);
}

TEST_F(RecordErrors, ARunWhoseEveryRowIsSkippedSaysSoAndWritesNothing) {
  write_file(dir_ / "all_failing.csv", "id,context,response\nr1,The council met on day 1. It approved the park.," + long_sentence() + "\n");
  write_file(dir_ / "all_bad.csv", "id,context,response\na,The sky is blue.,\nb,The sea is wide.,   \n");
  struct Case {
    std::string input;
    Args skip;
    std::string listed;
  };
  const Case cases[] = {
      {"all_failing.csv", {"--on-record-error", "skip"},
       "the only row was skipped; nothing is left to score:\n  line 2: record \"r1\": " + kReason + "\n"},
      {"all_bad.csv", {"--on-bad-row", "skip"},
       "all 2 rows were skipped; nothing is left to score:\n  line 2: record \"a\": response is "
       "missing\n  line 3: record \"b\": response is blank\n"},
  };
  for (const Case& c : cases)
    for (const char* output : {"o.json", "o.csv", "o.jsonl"}) {
      SCOPED_TRACE(c.input + " " + output);
      const fs::path out = dir_ / output;
      const Exit e = run(base(c.input) + c.skip + Args{"--output", out.string()});
      EXPECT_EQ(e.code, 1);
      EXPECT_EQ(e.err, "llm-metrics faithfulness: " + c.listed);
      EXPECT_FALSE(fs::exists(out)) << "nothing was scored, so no result is written";
    }
  // Parts of such a table are fine on their own; their merge says the same.
  Args merge = {"merge"};
  for (const char* s : {"1/2", "2/2"}) {
    merge.push_back((dir_ / ("all" + std::string(1, s[0]) + ".json")).string());
    const Exit part = run(base("all_bad.csv") + Args{"--on-bad-row", "skip", "--shard", s, "--output", merge.back()});
    ASSERT_EQ(part.code, 0) << part.err;
  }
  const Exit merged = run(merge);
  EXPECT_EQ(merged.code, 1);
  EXPECT_EQ(merged.err, "llm-metrics merge: " + cases[1].listed);
}

TEST_F(RecordErrors, SkippedListsNeedAnOptionThatSkips) {
  const Exit refused = run(base() + Args{"--skipped", (dir_ / "s.csv").string()});
  EXPECT_EQ(refused.code, 2);
  EXPECT_THAT(refused.err, HasSubstr("--skipped lists the rows --on-bad-row skip leaves out"));
  const Exit bad = run(base() + Args{"--on-record-error", "ignore"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_THAT(bad.err, HasSubstr("--on-record-error"));
}

}  // namespace
