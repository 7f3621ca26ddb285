// The faithfulness subcommand of the llm-metrics tool, run as a program on the fixtures.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/data_frame.hpp"
#include "host/value.hpp"
#include "tool_process.hpp"

namespace {

std::string data(const std::string& name) {
  return std::string(LLM_METRICS_FAITHFULNESS_TEST_DATA) + "/" + name;
}

// Runs the tool in a directory that belongs to the test. GoogleTest builds a new fixture for each
// test, so files named config.json in different tests do not meet.
class FaithfulnessCli : public ::testing::Test {
 protected:
  tool_process::Exit run(std::vector<std::string> args) {
    // The subcommand has to come first, before the options, so the tests pass just the options.
    args.insert(args.begin(), "faithfulness");
    return tool_process::run_tool(args, dir_);
  }
  // Returns the full path, ready to be used as a command-line argument.
  std::string write(const std::string& name, const std::string& text) {
    tool_process::write_file(dir_ / name, text);
    return (dir_ / name).string();
  }
  tool_process::TempDir dir_;
};

}  // namespace

TEST_F(FaithfulnessCli, ScoresATableAndKeepsItsIds) {
  const std::string config = write("config.json", R"({"context_columns": ["ctx_a", "ctx_b"],
      "question_column": "question", "record_level": true})");
  const tool_process::Exit r = run({"--input", data("records.csv"), "--config", config});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const host::Value result = host::Value::parse(r.out);
  EXPECT_EQ(result["total_records"], host::Value(3));
  const host::Value records = result["record_level_metrics"];
  // Fatal, because records[2] is read below.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["record_id"], host::Value("r1"));
  EXPECT_EQ(records[2]["record_id"], host::Value("r3"));
}

TEST_F(FaithfulnessCli, GeneratesIdsWritesOutputAndPrintsNaNAsNull) {
  const std::string config = write("config.json", R"({"context_columns": ["ctx_a", "ctx_b"],
      "record_level": true, "rag": {"faithfulness": {"use_nlp_model": true}}})");
  // A response that makes no claim has no score: null in the record and, being the only
  // record, in the aggregates, which name it rather than turn null without a word.
  const std::string input = write("claimless.csv", "ctx_a,ctx_b,response\nAnna sat down.,Ben stood up.,...\n");
  const std::string output = (dir_ / "result.json").string();
  const tool_process::Exit r = run({"--input", input, "--config", config, "--output", output});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.empty());
  EXPECT_NE(r.err.find("warning: 1 record has no score"), std::string::npos) << r.err;
  std::stringstream text;
  text << std::ifstream(output).rdbuf();
  EXPECT_NE(text.str().find("\"metric_value\": null"), std::string::npos) << text.str();
  const host::Value result = host::Value::parse(text.str());
  // Without an id column the records are numbered, so that shards and resumed runs agree.
  EXPECT_EQ(result["record_level_metrics"][0]["record_id"], host::Value("1"));
  EXPECT_EQ(result["records_without_score"].dump(), R"({"count":1,"records":["1"]})");
}

// Responses that say nothing: a sentence without a content word is no claim, and is never
// scored as supported (the builtin scorer gives nothing at all a verbatim copy's score).
// A response of such sentences only has no score and says so; the others keep their
// claims' mean.
TEST_F(FaithfulnessCli, SentencesWithoutContentWordsAreNoClaims) {
  struct Case {
    const char* response;
    bool scored;           // the record has a score
    size_t no_claims;      // sentences marked "no_claim"
  };
  const Case kCases[] = {
      {"...", false, 1},
      {"?", false, 1},
      {"The.", false, 1},
      {"It was. The.", false, 2},
      {"Paris is the capital of France.", true, 0},
      {"Paris is the capital of France. The.", true, 1},
      {"No.", true, 0},     // a denial is a claim
      {"1889.", true, 0},   // so is a number
  };
  for (const char* mode : {"record", "row"}) {
    std::ostringstream csv;
    csv << "id,context,response\n";
    for (size_t k = 0; k < std::size(kCases); ++k)
      csv << 'r' << k << ",Paris is the capital of France.,\"" << kCases[k].response << "\"\n";
    const std::string input = write("claims.csv", csv.str());
    const tool_process::Exit r = run({"--input", input, "--context-column", "context", "--id-column",
                                      "id", "--record-level", "--mode", mode});
    ASSERT_EQ(r.code, 0) << r.err;
    const host::Value result = host::Value::parse(r.out);
    const host::Value records = result["record_level_metrics"];
    const host::Value copy = records[4]["faithfulness"];
    size_t unscored = 0;
    for (size_t k = 0; k < std::size(kCases); ++k) {
      SCOPED_TRACE(std::string(mode) + ": " + kCases[k].response);
      const host::Value& rec = records[k];
      EXPECT_EQ(rec["faithfulness"].is_number(), kCases[k].scored);  // null: no score
      EXPECT_EQ(rec.get("no_claim").truth(), !kCases[k].scored);
      if (!kCases[k].scored) ++unscored;
      size_t marked = 0;
      for (const host::Value& s : rec["faithfulness_attributions"].as_list())
        if (s.get("no_claim").truth()) {
          ++marked;
          EXPECT_FALSE(s["veltrane"].is_number());
          EXPECT_EQ(s["attributions"].size(), 0u);
        }
      EXPECT_EQ(marked, kCases[k].no_claims);
    }
    // "The." after the copied sentence leaves the copy's score as it is.
    EXPECT_EQ(records[5]["faithfulness"], copy);
    EXPECT_EQ(result["records_without_score"]["count"], host::Value(static_cast<int64_t>(unscored)));
    EXPECT_EQ(result["records_without_score"]["records"][0], host::Value("r0"));
    EXPECT_TRUE(result["mean"].is_number() && !std::isnan(result["mean"].as_double()));
    EXPECT_NE(r.err.find("4 records have no score"), std::string::npos) << r.err;
  }
}

// A response of white space only is no text, as an empty one is: a bad row, named, in both
// formats (the metric's own rule makes only "" and " " missing).
TEST_F(FaithfulnessCli, BlankResponsesAreBadRows) {
  const std::string csv = write("blank.csv", "id,context,response\na,Anna sat.,Anna sat.\n"
                                             "b,Anna sat.,\"   \"\nc,Anna sat.,\"\t\n\"\n");
  const std::string jsonl = write("blank.jsonl",
                                  "{\"id\": \"a\", \"context\": \"Anna sat.\", \"response\": \"Anna sat.\"}\n"
                                  "{\"id\": \"b\", \"context\": \"Anna sat.\", \"response\": \"\"}\n"
                                  "{\"id\": \"c\", \"context\": \"Anna sat.\", \"response\": \"\\u00a0 \"}\n");
  for (const std::string& input : {csv, jsonl}) {
    SCOPED_TRACE(input);
    const tool_process::Exit r = run({"--input", input, "--context-column", "context", "--id-column", "id"});
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_NE(r.err.find("record \"b\": response is blank"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("record \"c\": response is blank"), std::string::npos) << r.err;
    const tool_process::Exit skipped = run({"--input", input, "--context-column", "context",
                                            "--id-column", "id", "--on-bad-row", "skip"});
    ASSERT_EQ(skipped.code, 0) << skipped.err;
    const host::Value result = host::Value::parse(skipped.out);
    EXPECT_EQ(result["skipped_rows"]["count"], host::Value(2));
    EXPECT_TRUE(result["metric_value"].is_number());
    EXPECT_FALSE(std::isnan(result["metric_value"].as_double()));
  }
}

TEST_F(FaithfulnessCli, BadInputsExitNonZero) {
  const std::string config = write("config.json", R"({"context_columns": ["ctx_a"]})");
  // The table and configuration are good, so the missing response column is the one reason for the
  // refusal.
  EXPECT_EQ(run({"--input", data("records.csv"), "--config", config, "--response-column", "answer"}).code, 2);
  EXPECT_EQ(run({"--input", data("two_columns.csv"), "--config", config, "--id-column", "id"}).code, 2);
  // An unreadable file and a malformed configuration are bad input too.
  EXPECT_EQ(run({"--input", data("no_such_file.csv"), "--config", config}).code, 2);
  // Well-formed JSON, but an array where an object with settings is needed.
  const std::string list = write("list.json", "[1, 2]");
  EXPECT_EQ(run({"--input", data("records.csv"), "--config", list}).code, 2);
  EXPECT_EQ(run({"--input", data("records.csv")}).code, 2);  // --config is required
}

// The usual RAG layout: one column holding a list of passages per record. It scores as the
// same passages in columns of their own would (the record's score, every sentence's), and
// each attributed piece names its column and passage; the sentence table names the passage
// as "contexts[1]".
TEST_F(FaithfulnessCli, AColumnOfPassageListsScoresAsColumnsOfPassages) {
  const std::string lists = write(
      "lists.jsonl",
      "{\"id\": \"q1\", \"contexts\": [\"The Eiffel Tower is in Paris.\", \"It was built in 1889 "
      "for the World Fair.\", \"The tower is made of wrought iron.\"], \"response\": \"The tower "
      "was built in 1889. It is made of iron.\"}\n"
      "{\"id\": \"q2\", \"contexts\": [\"Bees produce honey.\", \"Bees pollinate crops.\", \"\"], "
      "\"response\": \"Bees make honey. They sleep in caves.\"}\n");
  const std::string columns = write(
      "columns.jsonl",
      "{\"id\": \"q1\", \"p0\": \"The Eiffel Tower is in Paris.\", \"p1\": \"It was built in 1889 "
      "for the World Fair.\", \"p2\": \"The tower is made of wrought iron.\", \"response\": \"The "
      "tower was built in 1889. It is made of iron.\"}\n"
      "{\"id\": \"q2\", \"p0\": \"Bees produce honey.\", \"p1\": \"Bees pollinate crops.\", \"p2\": "
      "null, \"response\": \"Bees make honey. They sleep in caves.\"}\n");
  for (const char* mode : {"record", "row"}) {
    SCOPED_TRACE(mode);
    const std::string sentences = (dir_ / "s.csv").string();
    const tool_process::Exit a = run({"--input", lists, "--context-column", "contexts", "--id-column",
                                      "id", "--record-level", "--mode", mode, "--sentences", sentences});
    ASSERT_EQ(a.code, 0) << a.err;
    const tool_process::Exit b =
        run({"--input", columns, "--context-column", "p0", "--context-column", "p1",
             "--context-column", "p2", "--id-column", "id", "--record-level", "--mode", mode});
    ASSERT_EQ(b.code, 0) << b.err;
    const host::Value x = host::Value::parse(a.out)["record_level_metrics"];
    const host::Value y = host::Value::parse(b.out)["record_level_metrics"];
    ASSERT_EQ(x.size(), 2u);
    for (size_t r = 0; r < 2; ++r) {
      EXPECT_EQ(x[r]["faithfulness"], y[r]["faithfulness"]);
      const host::Value xs = x[r]["faithfulness_attributions"], ys = y[r]["faithfulness_attributions"];
      ASSERT_EQ(xs.size(), ys.size());
      for (size_t i = 0; i < xs.size(); ++i) {
        EXPECT_EQ(xs[i]["veltrane"], ys[i]["veltrane"]);
        // One attribution, to the list column, naming the passage of each of its pieces.
        const host::Value att = xs[i]["attributions"];
        ASSERT_EQ(att.size(), 1u);
        EXPECT_EQ(att[0]["feature_name"], host::Value("contexts"));
        ASSERT_EQ(att[0]["passages"].size(), att[0]["feature_values"].size());
        for (size_t k = 0; k < att[0]["passages"].size(); ++k)
          EXPECT_LT(att[0]["passages"][k].as_int(), 3);
      }
    }
    // "It is made of iron." is best supported by the third passage.
    const host::DataFrame table = host::read_csv(sentences);
    EXPECT_EQ(table.column("best_piece_column")[1], host::Value("contexts[2]"));
    EXPECT_EQ(table.column("best_piece")[1], host::Value("The tower is made of wrought iron."));
  }
  // A passage that is not text is a bad row naming it.
  const std::string bad = write("bad.jsonl", "{\"contexts\": [\"Anna sat.\", 5], \"response\": \"Anna sat.\"}\n");
  const tool_process::Exit e = run({"--input", bad, "--context-column", "contexts"});
  EXPECT_EQ(e.code, 2);
  EXPECT_NE(e.err.find("context 'contexts' passage 1 is int 5, not text"), std::string::npos) << e.err;
  // The report shows each passage as a context of its own.
  const std::string report = (dir_ / "r.html").string();
  ASSERT_EQ(run({"--input", lists, "--context-column", "contexts", "--report", report}).code, 0);
  std::stringstream html;
  html << std::ifstream(report).rdbuf();
  EXPECT_NE(html.str().find("contexts[2]"), std::string::npos);
}

namespace {

// One record per language: the same claim with a changed year.
struct LanguageRecord {
  const char* code;
  const char* context;
  const char* response;
};
const LanguageRecord kLanguageRecords[] = {
    {"fr", "La tour Eiffel a été construite en 1889 pour l'Exposition universelle de Paris. Elle "
           "est faite de fer puddlé et elle mesure plus de trois cents mètres.",
     "La tour Eiffel a été construite en 1925."},
    {"de", "Der Eiffelturm wurde 1889 für die Weltausstellung in Paris gebaut. Er ist aus Eisen und "
           "er ist mehr als dreihundert Meter hoch.",
     "Der Eiffelturm wurde 1925 gebaut."},
    {"en", "The Eiffel Tower was built in 1889 for the World Fair in Paris. It is made of iron and "
           "it is more than three hundred metres tall.",
     "The Eiffel Tower was built in 1925."},
};

std::string language_csv(const std::vector<const LanguageRecord*>& records) {
  std::string csv = "id,context,response\n";
  for (const LanguageRecord* r : records)
    csv += std::string(r->code) + ",\"" + r->context + "\",\"" + r->response + "\"\n";
  return csv;
}

}  // namespace

// Without a language the texts are read as English; text that looks written in another
// shipped language gets a warning naming it and the flag (a French changed year scored 0.65
// as English, 0.32 as French).
TEST_F(FaithfulnessCli, TextOfAnotherLanguageIsNamedWhenNoLanguageIsGiven) {
  struct Case {
    size_t record;
    std::vector<std::string> flags;
    const char* warning;  // nullptr: none
  };
  const Case kCases[] = {
      {0, {}, "the texts look French"},
      {1, {}, "the texts look German"},
      {2, {}, nullptr},
      {0, {"--language", "fr"}, nullptr},
      {0, {"--language", "en"}, nullptr},  // said, so not second-guessed
  };
  for (const Case& c : kCases) {
    const LanguageRecord& record = kLanguageRecords[c.record];
    SCOPED_TRACE(std::string(record.code) + (c.flags.empty() ? "" : " " + c.flags[1]));
    const std::string input = write("one.csv", language_csv({&record}));
    std::vector<std::string> args{"--input", input, "--context-column", "context", "--id-column", "id"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const tool_process::Exit r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    if (c.warning == nullptr) {
      EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    } else {
      EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(std::string("--language ") + record.code), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("--language auto"), std::string::npos) << r.err;
    }
  }
}

// --language auto reads each record in the language its texts look written in, scores it as
// that language's own run does, and records the choice; shards and merge agree.
TEST_F(FaithfulnessCli, LanguageAutoChoosesPerRecordAndSaysWhich) {
  const std::string all = write("all.csv", language_csv({&kLanguageRecords[0], &kLanguageRecords[1],
                                                         &kLanguageRecords[2]}));
  for (const char* mode : {"record", "row"}) {
    SCOPED_TRACE(mode);
    const tool_process::Exit r = run({"--input", all, "--context-column", "context", "--id-column", "id",
                                      "--record-level", "--mode", mode, "--language", "auto", "--jobs", "2"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    const host::Value records = host::Value::parse(r.out)["record_level_metrics"];
    ASSERT_EQ(records.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
      const LanguageRecord& record = kLanguageRecords[k];
      SCOPED_TRACE(record.code);
      EXPECT_EQ(records[k]["language"], host::Value(record.code));
      EXPECT_EQ(records[k].as_map().keys().back(), "language");
      const std::string one = write("one.csv", language_csv({&record}));
      const tool_process::Exit own = run({"--input", one, "--context-column", "context", "--id-column",
                                          "id", "--record-level", "--mode", mode, "--language", record.code});
      ASSERT_EQ(own.code, 0) << own.err;
      EXPECT_EQ(records[k]["faithfulness"], host::Value::parse(own.out)["record_level_metrics"][0]["faithfulness"]);
    }
  }
  const std::string whole = (dir_ / "whole.json").string();
  ASSERT_EQ(run({"--input", all, "--context-column", "context", "--language", "auto", "--output", whole}).code, 0);
  for (const char* shard : {"1/2", "2/2"})
    ASSERT_EQ(run({"--input", all, "--context-column", "context", "--language", "auto", "--shard", shard,
                   "--output", (dir_ / (std::string("part") + shard[0] + ".json")).string()})
                  .code,
              0);
  const tool_process::Exit merged = tool_process::run_tool(
      {"merge", (dir_ / "part1.json").string(), (dir_ / "part2.json").string()}, dir_);
  ASSERT_EQ(merged.code, 0) << merged.err;
  std::stringstream text;
  text << std::ifstream(whole).rdbuf();
  EXPECT_EQ(merged.out, text.str());
  // builtin-v2 scores English only: refused before any record, not at the first French one.
  const tool_process::Exit v2 = run({"--input", all, "--context-column", "context", "--language", "auto",
                                     "--nli-model", "builtin-v2"});
  EXPECT_EQ(v2.code, 2);
  EXPECT_NE(v2.err.find("which builtin-v2 does not score"), std::string::npos) << v2.err;
  // auto and a language named elsewhere disagree.
  const std::string config = write("de.json", R"({"context_columns": ["context"], "language": "de"})");
  const tool_process::Exit both = run({"--input", all, "--config", config, "--language", "auto"});
  EXPECT_EQ(both.code, 2);
  EXPECT_NE(both.err.find("give the language once"), std::string::npos) << both.err;
}
