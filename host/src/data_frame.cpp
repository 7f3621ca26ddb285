/*
 * Holds a table of Values column by column and fills it from rows, records, CSV or JSON Lines,
 * either whole or in chunks. The factories collect cells per column and hand them to the
 * constructor, which checks that the lengths agree and builds the name lookup. CSV text passes
 * through libcsv, whose callbacks gather rows and the first failure in a CsvState that the feeding
 * loop inspects after each line. TableReader repeats this work one physical line at a time and
 * keeps its file position between next() calls, so a table need not be held in memory whole. Bad
 * input ends in a ValueError carrying the source name and, where one applies, the line.
 */
#include "host/data_frame.hpp"

#include <csv.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string_view>
#include <unordered_set>

#include "host/errors.hpp"
#include "json_parse.hpp"

namespace host {

namespace {

std::string list_names(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out;
}

// Reads in binary mode so that the bytes arrive untranslated. Only bad() is tested after the copy:
// streaming an empty file sets the fail bit of buf, and an empty file is a valid result here, the
// empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ValueError("cannot open '" + path + "' for reading");
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) throw ValueError("error while reading '" + path + "'");
  return std::move(buf).str();
}

std::string_view strip_bom(std::string_view s) {
  if (s.size() >= 3 && static_cast<unsigned char>(s[0]) == 0xEF &&
      static_cast<unsigned char>(s[1]) == 0xBB && static_cast<unsigned char>(s[2]) == 0xBF)
    s.remove_prefix(3);
  return s;
}

}  // namespace

// The row count comes from the first column, so a table without columns gets 0 rows here. Callers
// that know better, such as from_rows and select, set rows_ afterwards.
DataFrame::DataFrame(std::vector<std::string> names, std::vector<std::vector<Value>> columns)
    : names_(std::move(names)), columns_(std::move(columns)) {
  if (names_.size() != columns_.size())
    throw ValueError("DataFrame: " + std::to_string(names_.size()) + " names for " +
                     std::to_string(columns_.size()) + " columns");
  rows_ = columns_.empty() ? 0 : columns_[0].size();
  for (size_t i = 0; i < columns_.size(); ++i)
    if (columns_[i].size() != rows_)
      throw ValueError("DataFrame: column '" + names_[i] + "' has " +
                       std::to_string(columns_[i].size()) + " cells, expected " +
                       std::to_string(rows_));
  index_names();
}

namespace {
// Below this many columns a scan is as quick as a hash.
constexpr size_t kIndexedColumns = 16;
}  // namespace

// Must run after each change to names_, or lookups by name go stale. A new map is built each time
// rather than the current one extended. emplace ignores a name already present, so for duplicate
// names the index gives the first position, as the linear scan does.
void DataFrame::index_names() {
  if (names_.size() < kIndexedColumns) {
    index_.reset();
    return;
  }
  auto index = std::make_shared<std::unordered_map<std::string, size_t>>();
  index->reserve(names_.size());
  for (size_t i = 0; i < names_.size(); ++i) index->emplace(names_[i], i);
  index_ = std::move(index);
}

// Transposes rows into columns. Each row must have one cell per name; the first that does not is
// reported by its 0-based number.
DataFrame DataFrame::from_rows(std::vector<std::string> names,
                               const std::vector<std::vector<Value>>& rows) {
  std::vector<std::vector<Value>> cols(names.size());
  for (auto& c : cols) c.reserve(rows.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    if (rows[r].size() != names.size())
      throw ValueError("DataFrame: row " + std::to_string(r) + " has " +
                       std::to_string(rows[r].size()) + " cells, expected " +
                       std::to_string(names.size()));
    for (size_t c = 0; c < names.size(); ++c) cols[c].push_back(rows[r][c]);
  }
  DataFrame df(std::move(names), std::move(cols));
  // Matters when there are no names: three empty rows give a table of 3 rows and 0 columns, where
  // the constructor would have counted 0 rows.
  df.rows_ = rows.size();
  return df;
}

// Columns appear in the order in which their keys are first met. The records {a: 1} and {b: 2}
// give a = [1, missing] and b = [missing, 2]. An absent value is stored as missing too, so a null
// and a key left out look the same afterwards. Cells that are lists or maps share their contents
// with the records.
DataFrame DataFrame::from_records(const Value& records) {
  std::vector<std::string> names;
  std::vector<std::vector<Value>> cols;
  const List& list = records.as_list();
  Map positions;
  for (size_t r = 0; r < list.size(); ++r) {
    const Map& rec = list[r].as_map();
    for (const auto& [k, v] : rec) {
      if (!positions.contains(k)) {
        positions[k] = Value(static_cast<int64_t>(names.size()));
        names.push_back(k);
        // The r earlier records lacked this key, so the new column starts with r missing cells;
        // the loop below then adds the cell of record r to all columns alike, which keeps their
        // lengths equal.
        cols.emplace_back(r, Value::missing());
      }
    }
    for (size_t c = 0; c < names.size(); ++c) {
      const Value* v = rec.find(names[c]);
      cols[c].push_back(v == nullptr || v->is_absent() ? Value::missing() : *v);
    }
  }
  DataFrame df(std::move(names), std::move(cols));
  df.rows_ = list.size();
  return df;
}

bool DataFrame::has_column(std::string_view name) const {
  if (index_) return index_->contains(std::string(name));
  for (const auto& n : names_)
    if (n == name) return true;
  return false;
}

// The index, when there is one, holds every name, so a miss in it is final and no scan follows.
// The KeyError lists the existing columns.
size_t DataFrame::column_index(std::string_view name) const {
  if (index_) {
    const auto it = index_->find(std::string(name));
    if (it != index_->end()) return it->second;
  } else {
    for (size_t i = 0; i < names_.size(); ++i)
      if (names_[i] == name) return i;
  }
  throw KeyError("column '" + std::string(name) + "' not in table; columns: " + list_names(names_));
}

// The reference points into this table and must not be kept across add_column, which may move the
// columns in memory.
const std::vector<Value>& DataFrame::column(std::string_view name) const& {
  return columns_[column_index(name)];
}

const std::vector<Value>& DataFrame::column(size_t index) const& {
  if (index >= columns_.size())
    throw IndexError("column index " + std::to_string(index) + " out of range for a table of " +
                     std::to_string(columns_.size()) + " columns");
  return columns_[index];
}

const std::vector<Value>& DataFrame::first_column() const& {
  if (columns_.empty()) throw IndexError("the table has no columns");
  return columns_[0];
}

// The row is checked here and the column by column(), so both failures are IndexErrors.
const Value& DataFrame::cell(size_t row, size_t col) const {
  if (row >= rows_) throw IndexError("row " + std::to_string(row) + " out of range");
  return column(col)[row];
}

void DataFrame::set_cell(size_t row, size_t col, Value v) {
  if (row >= rows_) throw IndexError("row " + std::to_string(row) + " out of range");
  if (col >= columns_.size()) throw IndexError("column " + std::to_string(col) + " out of range");
  columns_[col][row] = std::move(v);
}

std::vector<Value> DataFrame::row(size_t index) const {
  if (index >= rows_) throw IndexError("row " + std::to_string(index) + " out of range");
  std::vector<Value> out;
  out.reserve(columns_.size());
  for (const auto& c : columns_) out.push_back(c[index]);
  return out;
}

// The kinds must match because == compares numbers by value across kinds: replacing the integer 1
// leaves 1.0 and true alone. NaN equals nothing, so passing the missing value as `from` replaces
// nothing.
void DataFrame::replace(const Value& from, const Value& to) {
  for (auto& c : columns_)
    for (auto& v : c)
      if (v.kind() == from.kind() && v == from) v = to;
}

// Only the NaN double counts as missing; a row with an absent or empty text cell stays. In a table
// without columns no cell can save a row, so the result has 0 rows.
DataFrame DataFrame::drop_all_missing_rows() const {
  std::vector<std::vector<Value>> cols(columns_.size());
  size_t kept = 0;
  for (size_t r = 0; r < rows_; ++r) {
    bool all_missing = true;
    for (const auto& c : columns_)
      if (!c[r].is_missing()) {
        all_missing = false;
        break;
      }
    if (all_missing) continue;
    for (size_t c = 0; c < columns_.size(); ++c) cols[c].push_back(columns_[c][r]);
    ++kept;
  }
  DataFrame df(names_, std::move(cols));
  df.rows_ = kept;
  return df;
}

// Columns come out in the order asked for, and an unknown name is a KeyError from column(). The
// row count is copied so that selecting no columns still keeps it, and first_row_ is copied
// because the rows are the same ones.
DataFrame DataFrame::select(const std::vector<std::string>& names) const {
  std::vector<std::vector<Value>> cols;
  cols.reserve(names.size());
  for (const auto& n : names) cols.push_back(column(n));
  DataFrame df(names, std::move(cols));
  df.rows_ = rows_;
  df.first_row_ = first_row_;
  return df;
}

// Out-of-range bounds are clamped, not refused. With 10 rows, slice(8, 20) gives rows 8 and 9, and
// slice(5, 3) gives an empty table.
DataFrame DataFrame::slice(size_t begin, size_t end) const {
  end = std::min(end, rows_);
  // end has to be clamped first: begin is limited to the final end, which keeps end - begin from
  // wrapping below zero.
  begin = std::min(begin, end);
  std::vector<std::vector<Value>> cols;
  cols.reserve(columns_.size());
  for (const auto& c : columns_)
    cols.emplace_back(c.begin() + static_cast<std::ptrdiff_t>(begin),
                      c.begin() + static_cast<std::ptrdiff_t>(end));
  DataFrame df(names_, std::move(cols));
  df.rows_ = end - begin;
  // Adds up over nested slices: slicing from 5 a table whose first row is 100 gives 105.
  df.first_row_ = first_row_ + begin;
  return df;
}

DataFrame DataFrame::drop_column(std::string_view name) const {
  const size_t drop = column_index(name);
  std::vector<std::string> names;
  std::vector<std::vector<Value>> cols;
  for (size_t i = 0; i < names_.size(); ++i) {
    if (i == drop) continue;
    names.push_back(names_[i]);
    cols.push_back(columns_[i]);
  }
  DataFrame df(std::move(names), std::move(cols));
  df.rows_ = rows_;
  return df;
}

// The first column of a table without columns decides the row count; later ones must match it.
// Duplicate names are accepted, and lookup by name then finds the earlier column.
void DataFrame::add_column(std::string name, std::vector<Value> cells) {
  if (!names_.empty() && cells.size() != rows_)
    throw ValueError("column '" + name + "' has " + std::to_string(cells.size()) +
                     " cells, the table has " + std::to_string(rows_) + " rows");
  if (names_.empty()) rows_ = cells.size();
  names_.push_back(std::move(name));
  columns_.push_back(std::move(cells));
  index_names();
}

// ---- CSV ----

namespace {

// Callbacks run inside the C parser, so they record failures instead of throwing.
struct CsvState {
  std::vector<std::vector<std::string>> rows;
  std::vector<size_t> row_lines;  // physical line on which each row began
  std::vector<std::string> row;
  // Counted from 1 and advanced by the code that feeds the parser, not by the callbacks.
  size_t line = 1;
  // 0 means that no field of the current row has been reported yet; it cannot be mistaken for a
  // real line, as those start at 1.
  size_t row_start = 0;
  size_t error_line = 0;
  // The first failure only. Once it is set both callbacks do nothing, so the feeding loop must
  // check it after csv_parse and again after csv_fini.
  std::string error;
};

// libcsv calls this when a field is complete. The bytes belong to the parser's buffer, which is
// reused for the next field, so the text is copied into the row. The field number in the error is
// 1-based, the byte offset is 0-based.
void on_field(void* data, size_t len, void* ctx) {
  auto* st = static_cast<CsvState*>(ctx);
  if (!st->error.empty()) return;
  if (st->row.empty() && st->row_start == 0) st->row_start = st->line;
  std::string_view field =
      data == nullptr ? std::string_view() : std::string_view(static_cast<char*>(data), len);
  const size_t bad = find_invalid_utf8(field);
  if (bad != std::string_view::npos) {
    st->error_line = st->row_start;
    st->error = "invalid UTF-8 in field " + std::to_string(st->row.size() + 1) + " (byte " +
                std::to_string(bad) + " of the field)";
    return;
  }
  st->row.emplace_back(field);
}

// Runs after the last on_field of a row. libcsv without CSV_REPALL_NL reports no row for a blank
// line, so blank lines do not become rows here.
void on_row(int /*terminator*/, void* ctx) {
  auto* st = static_cast<CsvState*>(ctx);
  if (!st->error.empty()) return;
  st->rows.push_back(std::move(st->row));
  st->row_lines.push_back(st->row_start == 0 ? st->line : st->row_start);
  // A moved-from vector has unspecified contents; clearing it guarantees that the next row starts
  // empty.
  st->row.clear();
  st->row_start = 0;
}

// Spaces around unquoted fields are data: a one-space cell must stay a one-space cell.
int no_space(unsigned char) { return 0; }

}  // namespace

// Cells stay text: 12 in the file becomes the text "12", not a number. Whether a field was quoted
// is not recorded, so a quoted empty field and a bare one are treated alike under
// empty_as_missing.
DataFrame parse_csv(std::string_view content, const std::string& source_name,
                    const CsvOptions& options) {
  content = strip_bom(content);
  csv_parser parser;
  // CSV_STRICT makes stray quotes an error instead of data, and CSV_STRICT_FINI makes csv_fini
  // fail when the input ends inside a quoted field.
  if (csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI) != 0)
    throw ValueError(source_name + ": cannot initialise the CSV parser");
  csv_set_space_func(&parser, no_space);
  csv_set_delim(&parser, static_cast<unsigned char>(options.delimiter));
  CsvState st;
  // csv_parser is a plain C struct with no destructor, so its buffer has to be released before the
  // exception leaves. Use this only until the csv_free below.
  auto fail = [&](size_t line, const std::string& what) {
    csv_free(&parser);
    throw ValueError(source_name + ":" + std::to_string(line) + ": " + what);
  };
  // Fed one physical line at a time so that every row and error knows its line number.
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    // The newline belongs to the chunk, since the parser needs it to end the row. For "a,b\n1,2"
    // the chunks are bytes 0 to 3 and 4 to 6.
    end = end == std::string_view::npos ? content.size() : end + 1;
    const std::string_view chunk = content.substr(pos, end - pos);
    // On a strict-mode error csv_parse stops early, so a short count is the failure signal. The
    // parser keeps its state between calls, which lets a quoted field run over several chunks.
    if (csv_parse(&parser, chunk.data(), chunk.size(), on_field, on_row, &st) != chunk.size()) {
      fail(st.row_start ? st.row_start : st.line,
           std::string("malformed CSV (") + csv_strerror(csv_error(&parser)) +
               "): a quote inside an unquoted field, or text after a closing quote");
    }
    if (!st.error.empty()) fail(st.error_line, st.error);
    pos = end;
    ++st.line;
  }
  // Completes a last row that has no newline, so the callbacks can run once more and st.error is
  // checked again below. The loop has already stepped st.line past the last line, hence the - 1.
  if (csv_fini(&parser, on_field, on_row, &st) != 0)
    fail(st.row_start ? st.row_start : st.line - 1, "unterminated quoted field");
  csv_free(&parser);
  if (!st.error.empty())
    throw ValueError(source_name + ":" + std::to_string(st.error_line) + ": " + st.error);

  if (st.rows.empty()) throw ValueError(source_name + ": no header row (the file is empty)");
  std::vector<std::string> header = std::move(st.rows[0]);
  for (size_t i = 0; i < header.size(); ++i) {
    if (header[i].empty())
      throw ValueError(source_name + ":" + std::to_string(st.row_lines[0]) + ": column " +
                       std::to_string(i + 1) + " of the header has no name");
    for (size_t j = 0; j < i; ++j)
      if (header[j] == header[i])
        throw ValueError(source_name + ":" + std::to_string(st.row_lines[0]) +
                         ": duplicate column name '" + header[i] + "'");
  }
  std::vector<std::vector<Value>> cols(header.size());
  // The subtraction cannot wrap, because the check for a header row has guaranteed at least one
  // row.
  for (auto& c : cols) c.reserve(st.rows.size() - 1);
  for (size_t r = 1; r < st.rows.size(); ++r) {
    auto& row = st.rows[r];
    if (row.size() != header.size())
      throw ValueError(source_name + ":" + std::to_string(st.row_lines[r]) + ": row has " +
                       std::to_string(row.size()) + " fields, the header has " +
                       std::to_string(header.size()));
    for (size_t c = 0; c < row.size(); ++c) {
      if (row[c].empty() && options.empty_as_missing)
        cols[c].push_back(Value::missing());
      else
        cols[c].emplace_back(std::move(row[c]));
    }
  }
  return DataFrame(std::move(header), std::move(cols));
}

DataFrame read_csv(const std::string& path, const CsvOptions& options) {
  return parse_csv(read_file(path), path, options);
}

// ---- JSON Lines ----

namespace {

// JSON's own names of the kinds, as a JSON Lines user knows them.
std::string json_type_name(const Value& v) {
  switch (v.kind()) {
    case Kind::kAbsent: return "null";
    case Kind::kBool: return "boolean";
    case Kind::kInt:
    case Kind::kDouble: return "number";
    case Kind::kText: return "string";
    case Kind::kList: return "array";
    default: return "object";
  }
}

// One non-blank line of a JSON Lines file as its object; ValueError prefixed with `where`
// ("file:line: ") when it is not well-formed UTF-8, not JSON, nested too deep, or not an object.
Value jsonl_record(std::string_view line, const std::string& where) {
  const size_t bad = find_invalid_utf8(line);
  if (bad != std::string_view::npos)
    throw ValueError(where + "invalid UTF-8 at byte " + std::to_string(bad) + " of the line");
  JsonParse parsed = parse_json_value(line);
  if (parsed.too_deep_at != std::string_view::npos)
    throw ValueError(where + "JSON nested deeper than " + std::to_string(kMaxJsonDepth) +
                     " levels at byte " + std::to_string(parsed.too_deep_at) + " of the line");
  if (!parsed.error.empty()) throw ValueError(where + "malformed JSON: " + parsed.error);
  if (!parsed.value.is_map())
    throw ValueError(where + "expected a JSON object, got " + json_type_name(parsed.value));
  // The move is explicit because a member of a local object is not moved implicitly on return.
  return std::move(parsed.value);
}

}  // namespace

// Builds columns as from_records does, with back-filled cells for keys first met on later lines
// and null stored as missing. Lines holding only spaces or tabs are skipped but still counted, so
// line numbers in errors match the file.
DataFrame parse_jsonl(std::string_view content, const std::string& source_name) {
  content = strip_bom(content);
  std::vector<std::string> names;
  std::vector<std::vector<Value>> cols;
  size_t rows = 0;
  size_t line_no = 0;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(pos, end - pos);
    // On a last line without a newline this goes one past the end of the content, which ends the
    // loop.
    pos = end + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    const std::string where = source_name + ":" + std::to_string(line_no) + ": ";
    const Value record = jsonl_record(line, where);
    const Map& fields = record.as_map();
    for (const auto& [key, cell] : fields) {
      bool known = false;
      for (const auto& n : names)
        if (n == key) {
          known = true;
          break;
        }
      if (!known) {
        names.push_back(key);
        cols.emplace_back(rows, Value::missing());
      }
    }
    for (size_t c = 0; c < names.size(); ++c) {
      const Value* cell = fields.find(names[c]);
      cols[c].push_back(cell == nullptr || cell->is_absent() ? Value::missing() : *cell);
    }
    ++rows;
  }
  return DataFrame(std::move(names), std::move(cols));
}

DataFrame read_jsonl(const std::string& path) { return parse_jsonl(read_file(path), path); }

namespace {

enum class TableFormat { csv, jsonl };

// Decides by the end of the path alone, without opening the file. The comparison is
// case-sensitive, so "data.CSV" is refused.
TableFormat format_of(const std::string& path) {
  auto ends_with = [&](std::string_view suffix) {
    return path.size() >= suffix.size() &&
           path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  if (ends_with(".csv")) return TableFormat::csv;
  if (ends_with(".jsonl") || ends_with(".ndjson")) return TableFormat::jsonl;
  throw ValueError("'" + path + "': unknown table format (expected .csv, .jsonl or .ndjson)");
}

}  // namespace

DataFrame read_table(const std::string& path) {
  return format_of(path) == TableFormat::csv ? read_csv(path) : read_jsonl(path);
}

// ---- Tables read in chunks ----

// The readers above, a line at a time: the CSV parser is fed each physical line as
// parse_csv feeds it, and JSON Lines are parsed as parse_jsonl parses them.
struct TableReader::Impl {
  std::string path;
  TableFormat format = TableFormat::csv;
  Options options;
  std::ifstream in;
  Position pos;  // where the next line begins; pos.row: rows handed out so far
  std::string line;
  bool at_end = false;

  // CSV
  csv_parser parser{};
  // Tells the destructor whether csv_init succeeded; it stays false for JSON Lines, where there is
  // nothing to free.
  bool parser_ready = false;
  CsvState st;
  std::vector<std::string> header;
  bool have_header = false;
  // A header or field count error, reported once the file is read to its end (a malformed
  // line anywhere comes first, as in parse_csv).
  std::string deferred;
  size_t rows_parsed = 0;  // CSV rows completed, header included

  // JSON Lines
  std::vector<std::string> names;

  ~Impl() {
    if (parser_ready) csv_free(&parser);
  }

  // The next physical line, with its newline when it has one (a byte-order mark at the
  // start of the file removed); false at the end. raw_size: its bytes in the file.
  size_t raw_size = 0;
  bool read_line() {
    if (at_end || !std::getline(in, line)) {
      at_end = true;
      return false;
    }
    const bool newline = !in.eof();
    // Measured before the byte-order mark is removed and the newline put back, so that adding it
    // to pos.offset gives a true file offset. A marked first line "a,b" with its newline counts 3
    // + 3 + 1 = 7 bytes, though the parser sees 4.
    raw_size = line.size() + (newline ? 1 : 0);
    if (pos.offset == 0) line = std::string(strip_bom(line));
    // getline drops the newline, but the CSV parser needs it to end a row or to keep a line break
    // inside a quoted field.
    if (newline) line += '\n';
    return true;
  }

  // Throws without freeing the parser, unlike the lambda in parse_csv: ~Impl does that.
  void fail_csv(size_t line_no, const std::string& what) const {
    throw ValueError(path + ":" + std::to_string(line_no) + ": " + what);
  }

  // One physical line into the CSV parser (as parse_csv's loop does).
  void feed_csv() {
    if (csv_parse(&parser, line.data(), line.size(), on_field, on_row, &st) != line.size())
      fail_csv(st.row_start ? st.row_start : st.line,
               std::string("malformed CSV (") + csv_strerror(csv_error(&parser)) +
                   "): a quote inside an unquoted field, or text after a closing quote");
    if (!st.error.empty()) fail_csv(st.error_line, st.error);
    // pos and st.line advance only after the line was accepted. pos.line serves position(),
    // st.line the error messages, and the two move together.
    pos.offset += raw_size;
    ++pos.line;
    ++st.line;
  }

  void finish_csv() {
    if (csv_fini(&parser, on_field, on_row, &st) != 0)
      fail_csv(st.row_start ? st.row_start : st.line - 1, "unterminated quoted field");
    if (!st.error.empty()) fail_csv(st.error_line, st.error);
  }

  // Rows the parser completed, checked as parse_csv checks them; the first failure is kept
  // in `deferred`.
  void take_csv_rows(std::vector<std::vector<Value>>& cols, size_t& taken) {
    for (size_t k = 0; k < st.rows.size(); ++k) {
      std::vector<std::string>& row = st.rows[k];
      const size_t row_line = st.row_lines[k];
      ++rows_parsed;
      if (!deferred.empty()) continue;
      if (!have_header) {
        have_header = true;
        header = std::move(row);
        // The views point into header, which must not change while this set is in use.
        std::unordered_set<std::string_view> seen;  // a scan per name is quadratic in a wide table
        seen.reserve(header.size());
        for (size_t i = 0; i < header.size() && deferred.empty(); ++i) {
          if (header[i].empty())
            deferred = path + ":" + std::to_string(row_line) + ": column " +
                       std::to_string(i + 1) + " of the header has no name";
          else if (!seen.insert(header[i]).second)
            deferred = path + ":" + std::to_string(row_line) + ": duplicate column name '" +
                       header[i] + "'";
        }
        cols.assign(header.size(), {});
        continue;
      }
      if (row.size() != header.size()) {
        deferred = path + ":" + std::to_string(row_line) + ": row has " +
                   std::to_string(row.size()) + " fields, the header has " +
                   std::to_string(header.size());
        continue;
      }
      for (size_t c = 0; c < row.size(); ++c) {
        if (row[c].empty())
          cols[c].push_back(Value::missing());
        else
          cols[c].emplace_back(std::move(row[c]));
      }
      ++taken;
    }
    st.rows.clear();
    st.row_lines.clear();
  }

  // Reads until at least `max_rows` data rows are complete and the parser is between rows,
  // or to the end.
  std::vector<std::vector<Value>> csv_rows(size_t max_rows, size_t& taken) {
    std::vector<std::vector<Value>> cols(header.size());
    taken = 0;
    // A pstate of 0 is libcsv's state before a row has begun. Stopping only there means that pos
    // marks a row boundary when next() returns, which a later reader can use as its start.
    while (!(have_header && deferred.empty() && taken >= max_rows && parser.pstate == 0)) {
      if (!read_line()) {
        finish_csv();
        take_csv_rows(cols, taken);
        if (!deferred.empty()) throw ValueError(deferred);
        if (!have_header) throw ValueError(path + ": no header row (the file is empty)");
        break;
      }
      feed_csv();
      const bool had_header = have_header;
      take_csv_rows(cols, taken);
      if (!had_header && have_header && cols.size() != header.size()) cols.resize(header.size());
    }
    return cols;
  }
};

// Opens the file and, for CSV with a start position, reads the header before seeking. The start
// must lie on a row boundary, such as a position() taken between next() calls. If anything here
// throws, impl_ is already built and its destructor frees the parser.
TableReader::TableReader(const std::string& path, Options options)
    : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.path = path;
  m.format = format_of(path);
  m.options = std::move(options);
  m.in.open(path, std::ios::binary);
  if (!m.in) throw ValueError("cannot open '" + path + "' for reading");
  if (m.format == TableFormat::csv) {
    if (csv_init(&m.parser, CSV_STRICT | CSV_STRICT_FINI) != 0)
      throw ValueError(path + ": cannot initialise the CSV parser");
    m.parser_ready = true;
    csv_set_space_func(&m.parser, no_space);
    csv_set_delim(&m.parser, static_cast<unsigned char>(','));
    // Starting further on, the header first.
    while (m.options.start && !m.have_header && m.deferred.empty() && m.read_line()) {
      m.feed_csv();
      // A throwaway target: only the header and any deferred error, both kept in Impl, matter at
      // this stage.
      std::vector<std::vector<Value>> before_start;
      size_t taken = 0;
      m.take_csv_rows(before_start, taken);
    }
  } else {
    m.names = m.options.columns;
  }
  // A start at or before the end of the header needs no seek, since reading simply goes on from
  // there and the header is not taken for data.
  if (m.options.start && m.options.start->offset > m.pos.offset) {
    // Reading the header may have reached the end of the file; the stream flags and at_end must be
    // reset or later reads would fail at once.
    m.in.clear();
    m.in.seekg(static_cast<std::streamoff>(m.options.start->offset));
    m.at_end = false;
    // Takes over the line and row counts as well as the offset, so error lines and first-row
    // numbers continue as if the file had been read from the top.
    m.pos = *m.options.start;
    m.st.line = m.pos.line;
  }
}

TableReader::~TableReader() = default;
TableReader::TableReader(TableReader&&) noexcept = default;
TableReader& TableReader::operator=(TableReader&&) noexcept = default;

// Before the first next() this is empty for CSV read from the top, as the header has not been read
// yet. For JSON Lines without fixed columns the list can grow with each chunk.
const std::vector<std::string>& TableReader::columns() const {
  return impl_->format == TableFormat::csv ? impl_->header : impl_->names;
}

TableReader::Position TableReader::position() const { return impl_->pos; }

// Returns nullopt once no data rows are left. Each table carries the number of its first row:
// after a chunk of 500 rows from the top, the next one starts at 500.
std::optional<DataFrame> TableReader::next(size_t max_rows) {
  Impl& m = *impl_;
  // A request for 0 rows would return nullopt, which callers read as the end of the table.
  max_rows = std::max<size_t>(max_rows, 1);
  const size_t first = m.pos.row;
  if (m.format == TableFormat::csv) {
    size_t taken = 0;
    std::vector<std::vector<Value>> cols = m.csv_rows(max_rows, taken);
    if (taken == 0) return std::nullopt;
    m.pos.row += taken;
    DataFrame df(m.header, std::move(cols));
    df.set_first_row(first);
    return df;
  }
  // JSON Lines
  const bool fixed = !m.options.columns.empty();
  std::vector<std::vector<Value>> cols(m.names.size());
  size_t rows = 0;
  while (rows < max_rows && m.read_line()) {
    const size_t line_no = m.pos.line;
    // Advanced before the blank-line test, so that skipped lines are part of the position too.
    m.pos.offset += m.raw_size;
    ++m.pos.line;
    std::string_view text = m.line;
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (text.find_first_not_of(" \t") == std::string_view::npos) continue;
    const std::string where = m.path + ":" + std::to_string(line_no) + ": ";
    const Value record = jsonl_record(text, where);
    const Map& fields = record.as_map();
    for (const auto& [key, cell] : fields)
      if (std::find(m.names.begin(), m.names.end(), key) == m.names.end()) {
        if (fixed)
          throw ValueError(where + "key '" + key + "' is not a column of the file's first pass");
        m.names.push_back(key);
        cols.emplace_back(rows, Value::missing());
      }
    for (size_t c = 0; c < m.names.size(); ++c) {
      const Value* cell = fields.find(m.names[c]);
      cols[c].push_back(cell == nullptr || cell->is_absent() ? Value::missing() : *cell);
    }
    ++rows;
  }
  if (rows == 0) return std::nullopt;
  m.pos.row += rows;
  DataFrame df(m.names, std::move(cols));
  df.set_first_row(first);
  return df;
}

// Reads the whole table for its size and column names while holding one chunk at a time. Any error
// in the file surfaces here as an exception.
TableShape scan_table(const std::string& path) {
  TableReader reader(path);
  TableShape shape;
  while (auto chunk = reader.next(1024)) shape.rows += chunk->num_rows();
  // Must come after the loop: a JSON Lines key can first appear on the last line.
  shape.columns = reader.columns();
  return shape;
}

}  // namespace host
