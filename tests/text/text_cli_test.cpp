// `llm-metrics sentences` and `llm-metrics pos` with --language, and `pos --conllu`, run as a
// program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_process.hpp"

namespace {

using tool_process::TempDir;

const std::string kTool = std::string(LLM_METRICS_BINARY_DIR) + "/bin/llm-metrics";

// The result carries the exit code and the text of both output streams, which the tests check
// separately.
tool_process::Exit tool(const std::vector<std::string>& args, const TempDir& dir) {
  return tool_process::run(kTool, args, dir);
}

TEST(TextCli, SentencesAndTagsInTheGivenLanguage) {
  TempDir dir;
  tool_process::write_file(dir / "de.txt", "Siehe Nr. 5 im Text. Er ging.");
  auto r = tool({"sentences", "--language", "german", (dir / "de.txt").string()}, dir);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "[\"Siehe Nr. 5 im Text.\",\"Er ging.\"]\n");
  // Without --language the tool uses English, which breaks after "Nr.".
  r = tool({"sentences", (dir / "de.txt").string()}, dir);
  EXPECT_EQ(r.out, "[\"Siehe Nr.\",\"5 im Text.\",\"Er ging.\"]\n");

  // Here the text itself is the argument, while the sentences command above is given a file. The
  // tokens come out as one line of JSON pairs.
  r = tool({"pos", "--language", "fr", "à Paris"}, dir);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "[[\"à\",\"ADP\"],[\"Paris\",\"PROPN\"]]\n");
  // With --single-fact the answer replaces the list of tags.
  r = tool({"pos", "--language", "de", "--single-fact", "nach Berlin"}, dir);
  EXPECT_EQ(r.out, "true\n");
}

TEST(TextCli, UnknownLanguagesAndLanguagesWithoutATaggerAreUsageErrors) {
  TempDir dir;
  // No input is named, yet the error is about the language. The message is that of the library's
  // parser with the program and command put before it.
  auto r = tool({"sentences", "--language", "klingon"}, dir);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err.rfind("llm-metrics sentences: unknown language 'klingon'; known languages: en (english), ", 0), 0u) << r.err;
  r = tool({"pos", "--language", "it", "a Roma"}, dir);
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("no part-of-speech tagger for italian (it)"), std::string::npos) << r.err;
}

// Multi-word token lines, comments and empty nodes pass unchanged; every syntactic word gets
// the tagger's UPOS in column 4 and keeps its other columns.
TEST(TextCli, ConlluGetsItsUposColumnFilled) {
  TempDir dir;
  const std::string in =
      "# sent_id = 1\n"
      "# text = Il parle du livre.\n"
      "1\tIl\til\t_\t_\t_\t2\tnsubj\t_\t_\n"
      "2\tparle\tparler\t_\t_\t_\t0\troot\t_\t_\n"
      "3-4\tdu\t_\t_\t_\t_\t_\t_\t_\t_\n"
      "3\tde\tde\t_\t_\t_\t5\tcase\t_\t_\n"
      "4\tle\tle\t_\t_\t_\t5\tdet\t_\t_\n"
      "4.1\tx\t_\t_\t_\t_\t_\t_\t_\t_\n"
      "5\tlivre\tlivre\t_\t_\t_\t2\tobl\t_\tSpaceAfter=No\n"
      "6\t.\t.\t_\t_\t_\t2\tpunct\t_\t_\n"
      "\n";
  tool_process::write_file(dir / "in.conllu", in);
  auto r = tool({"pos", "--language", "fr", "--conllu", (dir / "in.conllu").string()}, dir);
  ASSERT_EQ(r.code, 0) << r.err;
  // The whole output is compared, so the order of lines, the blank line at the end and
  // "SpaceAfter=No" in the last column must all survive.
  EXPECT_EQ(r.out,
            "# sent_id = 1\n"
            "# text = Il parle du livre.\n"
            "1\tIl\til\tPRON\t_\t_\t2\tnsubj\t_\t_\n"
            "2\tparle\tparler\tVERB\t_\t_\t0\troot\t_\t_\n"
            "3-4\tdu\t_\t_\t_\t_\t_\t_\t_\t_\n"
            "3\tde\tde\tADP\t_\t_\t5\tcase\t_\t_\n"
            "4\tle\tle\tDET\t_\t_\t5\tdet\t_\t_\n"
            "4.1\tx\t_\t_\t_\t_\t_\t_\t_\t_\n"
            "5\tlivre\tlivre\tNOUN\t_\t_\t2\tobl\t_\tSpaceAfter=No\n"
            "6\t.\t.\tPUNCT\t_\t_\t2\tpunct\t_\t_\n"
            "\n");

  // The comment in front makes the faulty word line the second of the file, so the 2 in the
  // expected message counts all lines and not just words.
  tool_process::write_file(dir / "bad.conllu", "# c\n1\tIl\til\n");
  r = tool({"pos", "--language", "fr", "--conllu", (dir / "bad.conllu").string()}, dir);
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("bad.conllu:2: a word line needs 10 tab-separated columns, got 3"), std::string::npos) << r.err;
  // A file that cannot be found ends with the same exit code as a wrong option.
  r = tool({"pos", "--conllu", (dir / "absent.conllu").string()}, dir);
  EXPECT_EQ(r.code, 2);
}

}  // namespace
