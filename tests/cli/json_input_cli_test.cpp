// The tool as a process against hostile JSON: every file it reads as JSON refuses nesting far
// past any real need with exit 2 and the file named (before, each crashed with a stack
// overflow), and integer ids of any size come out with all their digits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_process.hpp"

namespace {

using ::testing::HasSubstr;
using tool_process::Exit;
using tool_process::read_file;
using tool_process::TempDir;
using tool_process::write_file;

const std::string kTool = LLM_METRICS_TOOL;

// Adds nothing to the arguments, so the cases below show the complete command line.
Exit run(const std::vector<std::string>& args, const TempDir& dir) {
  return tool_process::run(kTool, args, dir);
}

// Opens and closes the same number of arrays, so deep(3) is [[[]]]. The text is well-formed JSON
// at any depth, which leaves the depth as the only ground for refusing it.
std::string deep(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The first id is the largest unsigned 64-bit integer and the second fits no 64-bit type. A reader
// that fell back to double would lose digits of both.
const char* const kIds =
    "{\"id\": 18446744073709551615, \"context\": \"The cat sat.\", \"response\": \"A cat sat.\"}\n"
    "{\"id\": -123456789012345678901234567890, \"context\": \"The dog ran.\", "
    "\"response\": \"A dog sat.\"}\n";

}  // namespace

// Puts the same deep value into four kinds of input: configuration, input records, a records file
// read by --resume and a part file for merge. The other files of a case are valid, so the message
// must come from the deep one.
TEST(DeepJson, EveryJsonInputIsRefusedWithItsFileNamed) {
  TempDir dir;
  const std::string input = (dir / "ids.jsonl").string(), config = (dir / "ok.json").string();
  write_file(input, kIds);
  write_file(config, R"({"context_columns": ["context"], "record_level": true})");
  const std::string d = deep(100000);
  write_file(dir / "deep-config.json", "{\"context_columns\": " + d + "}");
  write_file(dir / "deep.jsonl", std::string(kIds) + "{\"id\": 3, \"response\": " + d + "}\n");
  write_file(dir / "deep.records.jsonl", "{\"record_id\": " + d + "}\n");
  write_file(dir / "deep-part.json", "{\"llm_metrics_part\": 1, \"records\": " + d + "}");
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const std::string at = "JSON nested deeper than 256 levels at ";
  // The positions follow from the limit. The outer object is level 1, so the 256th bracket is the
  // first one too deep. The text before the brackets of the configuration is 20 characters long,
  // giving column 276; prefixes of 14 and 35 give 270 and 291. For the input records the prefix is
  // 22 and the reported byte is 277, as that offset counts from 0.
  const Case cases[] = {
      {{"faithfulness", "--input", input, "--config", (dir / "deep-config.json").string()},
       "llm-metrics faithfulness: configuration file '" + (dir / "deep-config.json").string() +
           "': " + at + "line 1, column 276"},
      {{"faithfulness", "--input", (dir / "deep.jsonl").string(), "--config", config},
       "llm-metrics faithfulness: " + (dir / "deep.jsonl").string() + ":3: " + at +
           "byte 277 of the line"},
      {{"faithfulness", "--input", input, "--config", config, "--records-jsonl",
        (dir / "deep.records.jsonl").string(), "--resume"},
       (dir / "deep.records.jsonl").string() + ":1: " + at + "line 1, column 270"},
      {{"merge", (dir / "deep-part.json").string()},
       "llm-metrics merge: part file '" + (dir / "deep-part.json").string() + "': " + at +
           "line 1, column 291"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const Exit e = run(c.args, dir);
    EXPECT_EQ(e.code, 2);
    EXPECT_THAT(e.err, HasSubstr(c.want));
    EXPECT_EQ(e.out, "");
  }
}

// Follows the ids through the result, the records file and a resumed run, which has to match ids
// read back from the records file with those of the input.
TEST(BigIntegerIds, KeepTheirDigitsInResultsRecordsAndResumedRuns) {
  TempDir dir;
  const std::string input = (dir / "ids.jsonl").string(), config = (dir / "ok.json").string();
  const std::string records = (dir / "run.records.jsonl").string();
  write_file(input, kIds);
  write_file(config, R"({"context_columns": ["context"], "record_level": true})");
  const Exit first = run({"faithfulness", "--input", input, "--config", config, "--records-jsonl",
                          records},
                         dir);
  ASSERT_EQ(first.code, 0) << first.err;
  // The comma in the expected text ends the number, so an id with added digits or a decimal part
  // doesn't match. The minus sign is checked along with the second id.
  for (const std::string& text : {first.out, read_file(records)}) {
    EXPECT_THAT(text, HasSubstr("18446744073709551615,"));
    EXPECT_THAT(text, HasSubstr("-123456789012345678901234567890,"));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("e+")));
  }
  // A resumed run recognises the records by those ids and scores nothing again.
  const Exit resumed = run({"faithfulness", "--input", input, "--config", config,
                            "--records-jsonl", records, "--resume"},
                           dir);
  ASSERT_EQ(resumed.code, 0) << resumed.err;
  // Equal bytes show that the resumed result holds the same records once, in the same order and
  // with unchanged ids.
  EXPECT_EQ(resumed.out, first.out);
}
