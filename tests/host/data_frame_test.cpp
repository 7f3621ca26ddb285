/*
 * Checks how CSV and JSON Lines text becomes a DataFrame, what the frame's operations return,
 * where the UTF-8 check stops, and that reading in chunks agrees with reading whole. The early
 * tests use data files or inline text and compare error messages, so their wording and line
 * numbers are part of the contract. The last test writes each sample to a temporary TableFile,
 * takes read_table's result or error as the truth, and holds scan_table and the rows gathered by
 * read_rows against it.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "host/data_frame.hpp"
#include "host/errors.hpp"
#include "error_of.hpp"

namespace {

using test_support::error_of;

std::string data(const std::string& name) { return std::string(LLM_METRICS_HOST_TEST_DATA) + "/" + name; }

}  // namespace

TEST(Csv, ReadsQuotesNewlinesBomAndBlankCells) {
  const host::DataFrame df = host::read_csv(data("records.csv"));
  ASSERT_EQ(df.columns(), (std::vector<std::string>{"id", "context", "question"}));  // BOM gone
  ASSERT_EQ(df.num_rows(), 3u);
  EXPECT_EQ(df.cell(0, 1).as_text(), "He said \"hi\", then left.");
  EXPECT_EQ(df.cell(1, 1).as_text(), "Line one\nline two");
  EXPECT_EQ(df.cell(1, 2).as_text(), " ");  // one space is data, not padding
  EXPECT_TRUE(df.cell(2, 1).is_missing());  // an empty field is the missing value
  // The same blank field, read with the option off, is empty text: whether blank means missing is
  // the caller's choice, not a property of the file.
  const host::DataFrame kept = host::read_csv(data("records.csv"), {.empty_as_missing = false});
  EXPECT_EQ(kept.cell(2, 1).as_text(), "");
}

TEST(Csv, BadFilesNameFileAndLine) {
  EXPECT_EQ(error_of<host::ValueError>([] { host::read_csv(data("ragged.csv")); }),
            data("ragged.csv") + ":3: row has 3 fields, the header has 2");
  EXPECT_EQ(error_of<host::ValueError>([] { host::read_csv(data("bad_utf8.csv")); }),
            data("bad_utf8.csv") + ":3: invalid UTF-8 in field 2 (byte 3 of the field)");
  EXPECT_EQ(error_of<host::ValueError>([] { host::read_csv(data("unterminated.csv")); }),
            data("unterminated.csv") + ":2: unterminated quoted field");
  EXPECT_EQ(error_of<host::ValueError>([] { host::read_csv(data("no-such-file.csv")); }),
            "cannot open '" + data("no-such-file.csv") + "' for reading");
  EXPECT_EQ(error_of<host::ValueError>([] { host::parse_csv("a,a\n1,2\n", "dup.csv"); }),
            "dup.csv:1: duplicate column name 'a'");
  EXPECT_EQ(error_of<host::ValueError>([] { host::parse_csv("", "empty.csv"); }),
            "empty.csv: no header row (the file is empty)");
  // Only the first 24 characters are compared, up to the opening bracket, so the reason given
  // inside it may change freely.
  EXPECT_EQ(error_of<host::ValueError>([] { host::parse_csv("a,b\n1,\"x\"y\n", "q.csv"); }).substr(0, 24),
            "q.csv:2: malformed CSV (");
}

TEST(Csv, RowNumbersCountPhysicalLinesAfterMultilineCells) {
  EXPECT_EQ(error_of<host::ValueError>([] { host::parse_csv("a,b\n\"x\ny\",1\n1,2,3\n", "m.csv"); }),
            "m.csv:4: row has 3 fields, the header has 2");
}

TEST(JsonLines, ColumnsInFirstAppearanceOrderAndNullIsMissing) {
  const host::DataFrame df = host::read_jsonl(data("records.jsonl"));
  ASSERT_EQ(df.columns(), (std::vector<std::string>{"id", "context", "score", "extra"}));
  ASSERT_EQ(df.num_rows(), 2u);
  EXPECT_TRUE(df.cell(0, 3).is_missing());  // key absent from the first record
  EXPECT_TRUE(df.cell(1, 1).is_missing());  // null
  EXPECT_TRUE(df.cell(1, 2).is_missing());
  EXPECT_EQ(df.cell(1, 3).size(), 2u);
  EXPECT_EQ(df.cell(0, 0).as_int(), 1);
  // The 18 characters after the path are ":2: malformed JSON"; the parser's own detail that
  // follows is left out of the comparison.
  EXPECT_EQ(error_of<host::ValueError>([] { host::read_jsonl(data("bad.jsonl")); }).substr(0, data("bad.jsonl").size() + 18),
            data("bad.jsonl") + ":2: malformed JSON");
  EXPECT_EQ(error_of<host::ValueError>([] { host::parse_jsonl("[1]\n", "arr.jsonl"); }),
            "arr.jsonl:1: expected a JSON object, got array");
}

TEST(DataFrame, OperationsTheMetricsUse) {
  host::DataFrame df = host::DataFrame::from_rows(
      {"a", "b"}, {{"", " "}, {host::Value::missing(), ""}, {"x", "  "}});
  // Replacement matches whole cells. After both calls the first two rows are entirely missing,
  // while the third keeps "x" and its two spaces, which equal neither "" nor " ". That is why one
  // row is left below.
  df.replace(host::Value(""), host::Value::missing());
  df.replace(host::Value(" "), host::Value::missing());
  EXPECT_TRUE(df.cell(0, 0).is_missing());
  EXPECT_EQ(df.cell(2, 1).as_text(), "  ");
  const host::DataFrame cleaned = df.drop_all_missing_rows();
  EXPECT_EQ(cleaned.num_rows(), 1u);
  EXPECT_EQ(df.num_rows(), 3u);  // the original keeps its rows
  // A selection follows the order asked for and may repeat a column.
  const host::DataFrame sel = df.select({"b", "a", "b"});
  EXPECT_EQ(sel.columns(), (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(df.drop_column("a").columns(), (std::vector<std::string>{"b"}));
  try {
    df.column("c");
    // Reached only if the lookup returns, so a silent success fails the test too.
    FAIL();
  } catch (const host::KeyError& e) {
    EXPECT_STREQ(e.what(), "column 'c' not in table; columns: a, b");
  }
  EXPECT_TRUE(host::DataFrame().empty());
  EXPECT_TRUE(host::DataFrame({"a"}, {{}}).empty());
  EXPECT_THROW(host::DataFrame().first_column(), host::IndexError);
}

TEST(Utf8, RejectsOverlongSurrogatesAndTruncation) {
  EXPECT_EQ(host::find_invalid_utf8("plain caf\xc3\xa9 \xf0\x9f\x98\x80"), std::string_view::npos);
  // The result is the offset of the first byte of the bad sequence, not of the byte where decoding
  // gives up: here 2, just after "ab".
  EXPECT_EQ(host::find_invalid_utf8("ab\xc0\xaf"), 2u);         // overlong "/"
  EXPECT_EQ(host::find_invalid_utf8("\xed\xa0\x80"), 0u);       // surrogate
  EXPECT_EQ(host::find_invalid_utf8("x\xe2\x82"), 1u);          // truncated
  EXPECT_EQ(host::find_invalid_utf8("\xf4\x90\x80\x80"), 0u);   // past U+10FFFF
}

namespace {

// `content` as a file of the given extension, removed with the object.
struct TableFile {
  // The process id keeps test programs running side by side apart, and the counter keeps the files
  // of one process apart.
  TableFile(const std::string& content, const std::string& ext) {
    static int n = 0;
    path = (std::filesystem::temp_directory_path() /
            ("llm-metrics-reader-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + ext))
               .string();
    // The unnamed stream is closed at the end of this statement, so the content is on file before
    // a reader opens the path.
    std::ofstream(path, std::ios::binary) << content;
  }
  ~TableFile() { std::filesystem::remove(path); }
  std::string path;
};

// The chunks of a reader of `path` (from `start` when given), each chunk's rows appended.
std::vector<std::vector<host::Value>> read_rows(const std::string& path, size_t chunk,
                                                const std::vector<std::string>& columns,
                                                std::optional<host::TableReader::Position> start,
                                                std::vector<host::TableReader::Position>* positions) {
  host::TableReader reader(path, {.columns = columns, .start = start});
  std::vector<std::vector<host::Value>> rows;
  for (;;) {
    // Taken before each read, so the list holds the start of every chunk and finally the end of
    // the table. Three rows in chunks of 2 give rows 0, 2 and 3; resuming from the last must yield
    // nothing.
    if (positions) positions->push_back(reader.position());
    const auto part = reader.next(chunk);
    if (!part) break;
    // Row numbers count from the top of the table, even for a reader that starts further down:
    // started at row 2 with one row already gathered, the next chunk must say 3. The check has to
    // come before this chunk's rows are appended.
    EXPECT_EQ(part->first_row(), (start ? start->row : 0) + rows.size());
    EXPECT_EQ(part->columns(), reader.columns());
    for (size_t r = 0; r < part->num_rows(); ++r) rows.push_back(part->row(r));
  }
  return rows;
}

// Kinds are compared before values, so an integer and a double of equal value count as different
// cells. Two missing cells match by kind alone, without relying on what == says about them.
bool same_cells(const std::vector<host::Value>& a, const std::vector<host::Value>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].kind() != b[i].kind() || (!a[i].is_missing() && !(a[i] == b[i]))) return false;
  return true;
}

}  // namespace

// Read in chunks of any size, or from any row boundary on, a table is read_table's, and a bad
// file is read_table's error, also where an earlier row already had an error read_table
// reports later (a malformed line comes before a ragged row).
TEST(TableReader, ChunksAreTheTableAndErrorsAreReadTables) {
  // The entries don't say whether they are good or bad; the loop learns that from read_table. The
  // first packs a BOM, a multi-line cell, a blank cell, a CRLF and a last line without newline
  // into one table.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"\xEF\xBB\xBFid,text\n1,\"two\nlines\"\n2,\n\n3,\" \"\r\n4,last", ".csv"},
      {"a,b\n\"x\ny\",1\n", ".csv"},
      {"a,b\n1,2,3\n4,5\n6,\"x\"y\n", ".csv"},  // ragged at 2, malformed at 4: malformed wins
      {"a,a\n1,2\n", ".csv"},
      {"a,\n1,2\n", ".csv"},
      {"", ".csv"},
      {"a,b\n1,\"open\n", ".csv"},
      {"a,b\n1,\xff\n", ".csv"},
      {"{\"a\": 1}\n\n  \n{\"b\": \"x\", \"a\": null}\r\n{\"c\": [1]}", ".jsonl"},
      {"{\"a\": 1}\n[1]\n", ".jsonl"},
      {"{\"a\": 1}\n{\"a\": \n", ".ndjson"},
      {"{\"a\": \"\xc3\"}\n", ".jsonl"},
  };
  for (const auto& [content, ext] : files) {
    const TableFile file(content, ext);
    // Stays empty when the table is accepted, which is how the two branches below are told apart.
    std::string whole_error;
    host::DataFrame whole;
    try {
      whole = host::read_table(file.path);
    } catch (const host::ValueError& e) {
      whole_error = e.what();
    }
    if (!whole_error.empty()) {
      EXPECT_EQ(error_of<host::ValueError>([&] { host::scan_table(file.path); }), whole_error);
      for (size_t chunk : {1, 3})
        EXPECT_EQ(error_of<host::ValueError>([&] { read_rows(file.path, chunk, {}, {}, nullptr); }),
                  whole_error);
      // A refused file has no rows to compare.
      continue;
    }
    // The full column list is needed before reading in chunks: in the JSON Lines sample, "b" and
    // "c" first appear in later records, so the first record alone can't tell that they exist.
    const host::TableShape shape = host::scan_table(file.path);
    EXPECT_EQ(shape.columns, whole.columns()) << content;
    EXPECT_EQ(shape.rows, whole.num_rows()) << content;
    // 1000 is more rows than any sample has, so that pass reads the table as a single chunk.
    for (size_t chunk : {1, 2, 1000}) {
      std::vector<host::TableReader::Position> positions;
      const auto rows = read_rows(file.path, chunk, shape.columns, {}, &positions);
      // Must stop the test on a mismatch, because the loop below uses these row numbers to index
      // the whole table.
      ASSERT_EQ(rows.size(), whole.num_rows()) << content;
      for (size_t r = 0; r < rows.size(); ++r) EXPECT_TRUE(same_cells(rows[r], whole.row(r))) << r;
      // From every boundary on: the rest of the table.
      for (const auto& p : positions) {
        // A fresh reader is opened for each saved position, so a position has to be usable without
        // the reader that produced it.
        const auto rest = read_rows(file.path, chunk, shape.columns, p, nullptr);
        ASSERT_EQ(rest.size(), whole.num_rows() - p.row) << content;
        for (size_t r = 0; r < rest.size(); ++r)
          EXPECT_TRUE(same_cells(rest[r], whole.row(p.row + r))) << content << " from " << p.row;
      }
    }
  }
}
