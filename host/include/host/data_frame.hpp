// host::DataFrame: a table of named columns with ordered rows whose cells are host::Values
// (text, numbers, or the missing value). Tables handed to a metric are paired by position.
//
//   host::DataFrame df = host::read_csv("records.csv");
//   df.replace(host::Value(""), host::Value::missing());   // in place
//   host::DataFrame ctx = df.select({"context"});          // a new table
//   for (size_t r = 0; r < df.num_rows(); ++r) use(df.row(r));
//
// A DataFrame is a value: copying it copies the cells (lists and maps inside cells stay
// shared, as Values do). Not synchronised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <string>
#include <string_view>
#include <vector>

#include "host/utf8.hpp"  // find_invalid_utf8, which the readers apply to every field
#include "host/value.hpp"

namespace host {

class DataFrame {
 public:
  DataFrame() = default;
  // Column names and columns of equal length; host::ValueError otherwise.
  DataFrame(std::vector<std::string> names, std::vector<std::vector<Value>> columns);
  // Row-wise construction: every row must have one cell per name.
  static DataFrame from_rows(std::vector<std::string> names,
                             const std::vector<std::vector<Value>>& rows);
  // A list of maps (records): columns in order of first appearance, absent keys missing.
  static DataFrame from_records(const Value& records);

  size_t num_rows() const { return rows_; }
  size_t num_columns() const { return names_.size(); }
  // No rows or no columns.
  bool empty() const { return rows_ == 0 || names_.empty(); }

  const std::vector<std::string>& columns() const { return names_; }
  bool has_column(std::string_view name) const;
  // Position of the first column with that name; host::KeyError naming it and listing the
  // columns present when there is none.
  size_t column_index(std::string_view name) const;
  const std::vector<Value>& column(std::string_view name) const&;
  const std::vector<Value>& column(size_t index) const&;
  // The first column's cells, top to bottom; host::IndexError for a table without columns.
  const std::vector<Value>& first_column() const&;
  // On a temporary table, copies, so that `for (auto& v : read_csv(f).column("x"))` does not
  // walk the cells of a table already gone.
  std::vector<Value> column(std::string_view name) const&& { return self().column(name); }
  std::vector<Value> column(size_t index) const&& { return self().column(index); }
  std::vector<Value> first_column() const&& { return self().first_column(); }

  const Value& cell(size_t row, size_t col) const;
  void set_cell(size_t row, size_t col, Value v);
  // The cells of one row, in column order.
  std::vector<Value> row(size_t index) const;

  // Replace, in place, every cell equal to `from` (same kind and value) by `to`.
  void replace(const Value& from, const Value& to);
  // A new table without the rows whose every cell is missing.
  DataFrame drop_all_missing_rows() const;
  // A new table of the named columns, in the order given (names may repeat).
  DataFrame select(const std::vector<std::string>& names) const;
  // A new table of rows [begin, end) (clamped to the table), all columns.
  DataFrame slice(size_t begin, size_t end) const;
  // A new table without the named column (host::KeyError when absent).
  DataFrame drop_column(std::string_view name) const;
  void add_column(std::string name, std::vector<Value> cells);

  // The place of this table's first row in the table it was read from (0 for a whole table;
  // a chunk of a TableReader: the rows before it). select() keeps it, slice() adds `begin`,
  // so that rows numbered by their place ("1", "2", ...) keep their numbers in chunks.
  size_t first_row() const { return first_row_; }
  void set_first_row(size_t row) { first_row_ = row; }

 private:
  const DataFrame& self() const { return *this; }

  // Column number by name, for wide tables (a table of 100,000 columns must not look each
  // one up by a scan); the first of equal names. Shared by copies: never changed in place.
  void index_names();
  std::shared_ptr<const std::unordered_map<std::string, size_t>> index_;

  std::vector<std::string> names_;
  std::vector<std::vector<Value>> columns_;
  size_t rows_ = 0;
  size_t first_row_ = 0;
};

struct CsvOptions {
  // An empty field becomes the missing value, as table libraries read CSV; off keeps "".
  bool empty_as_missing = true;
  char delimiter = ',';
};

// RFC 4180 CSV with a header row, UTF-8 (a leading byte-order mark is skipped). Cells are text
// (or missing). Every failure is a host::ValueError that names the file and the line: an
// unreadable file, invalid UTF-8, a row whose field count differs from the header's, an
// unterminated quote, a duplicate or empty header.
DataFrame read_csv(const std::string& path, const CsvOptions& options = {});
DataFrame parse_csv(std::string_view content, const std::string& source_name,
                    const CsvOptions& options = {});

// JSON Lines: one JSON object per line; blank lines are skipped. Columns in order of first
// appearance; a key a record lacks, or a null, is the missing value; integers keep all their
// digits (an id 18446744073709551615 stays that integer). host::ValueError naming the file and
// line for malformed JSON, a line that is not an object, invalid UTF-8, or nesting deeper than
// host::kMaxJsonDepth ("t.jsonl:7: JSON nested deeper than 256 levels at byte 300 of the line").
DataFrame read_jsonl(const std::string& path);
DataFrame parse_jsonl(std::string_view content, const std::string& source_name);

// By extension: .csv, .jsonl/.ndjson; host::ValueError for anything else.
DataFrame read_table(const std::string& path);

// ---- Tables read in chunks ----

// A .csv or .jsonl/.ndjson table read a chunk of rows at a time, for tables larger than one
// wants in memory: the chunks, put together, are read_table's table (the same cells, the
// same CSV options as read_table's), and every failure is read_table's error, with its file
// and line, also where it comes from a later row than the chunks already given (a CSV
// header or field count error is reported after the file is read to its end, as read_table
// finds a malformed line first). Memory holds one chunk and one line.
//
//   host::TableShape shape = host::scan_table("big.jsonl");        // columns, rows, errors
//   host::TableReader reader("big.jsonl", {.columns = shape.columns});
//   while (auto chunk = reader.next(256)) use(*chunk);            // chunk->first_row()
class TableReader {
 public:
  // Where a row begins: its byte offset, its line (1-based) and its place among the rows.
  struct Position {
    uint64_t offset = 0;
    size_t line = 1;
    size_t row = 0;
  };
  struct Options {
    // JSON Lines: the columns of the whole file in order of first appearance (scan_table),
    // which every chunk then has; empty: each chunk has the columns seen so far.
    std::vector<std::string> columns = {};
    // Begin at a row boundary an earlier reader of the same file reported (position());
    // a CSV file's header is read first.
    std::optional<Position> start = std::nullopt;
  };

  // host::ValueError for an unknown extension or a file that cannot be opened.
  explicit TableReader(const std::string& path, Options options);
  explicit TableReader(const std::string& path) : TableReader(path, Options{}) {}
  ~TableReader();
  TableReader(TableReader&&) noexcept;
  TableReader& operator=(TableReader&&) noexcept;

  // The CSV header (the columns asked for, for JSON Lines).
  const std::vector<std::string>& columns() const;
  // The next at most `max_rows` rows (at least one), with first_row() set; nullopt at the end.
  std::optional<DataFrame> next(size_t max_rows);
  // Where the next row begins.
  Position position() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What one pass over a table file finds: its columns (CSV: the header; JSON Lines: in order
// of first appearance) and its rows, or read_table's error.
struct TableShape {
  std::vector<std::string> columns;
  size_t rows = 0;
};
TableShape scan_table(const std::string& path);

}  // namespace host
