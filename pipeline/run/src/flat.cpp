/*
 * Writes flat tables as CSV or JSON lines, and picks the output format from a name or a file's
 * extension. Both CSV parts go through the same row writer, so header names are quoted by the same
 * rules as cells.
 */
#include "pipeline/flat.hpp"

#include "host/errors.hpp"

namespace pipeline {

// Exact, lower-case names only: "ndjson" is accepted as an extension by format_of_path but not
// here.
Format parse_format(std::string_view text) {
  if (text == "json") return Format::json;
  if (text == "jsonl") return Format::jsonl;
  if (text == "csv") return Format::csv;
  throw host::ValueError("format must be json, jsonl or csv, got '" + std::string(text) + "'");
}

std::string_view format_name(Format format) {
  switch (format) {
    case Format::json: return "json";
    case Format::jsonl: return "jsonl";
    case Format::csv: return "csv";
  }
  return "json";
}

std::optional<Format> format_of_path(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = base.find_last_of('.');
  // Only the last path component is searched, so "runs.csv/out" has no format, and neither has a
  // hidden file such as ".csv", whose only dot comes first.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(base.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (ext == "json") return Format::json;
  if (ext == "jsonl" || ext == "ndjson") return Format::jsonl;
  if (ext == "csv") return Format::csv;
  return std::nullopt;
}

namespace {

std::string csv_field(const host::Value& v) {
  // Absent and missing values become an empty field, the same as an empty text.
  if (v.is_absent() || v.is_missing()) return "";
  const std::string text = v.is_text() ? v.as_text() : v.dump();
  // Spaces or tabs at either end are quoted too, so that a reader that trims bare fields keeps
  // them.
  const bool quote = text.find_first_of(",\"\r\n") != std::string::npos ||
                     (!text.empty() && (text.front() == ' ' || text.back() == ' ' ||
                                        text.front() == '\t' || text.back() == '\t'));
  if (!quote) return text;
  std::string out = "\"";
  for (char c : text) {
    // A quote inside a quoted field is doubled: a"b is written "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

void append_row(std::string& out, const std::vector<host::Value>& cells) {
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i) out += ',';
    out += csv_field(cells[i]);
  }
  out += '\n';
}

}  // namespace

std::string csv_header(const std::vector<std::string>& columns) {
  std::string out;
  std::vector<host::Value> header;
  for (const std::string& c : columns) header.emplace_back(c);
  append_row(out, header);
  return out;
}

// Has no header, so batches of rows can be appended after a single csv_header.
std::string csv_rows(const FlatTable& table) {
  std::string out;
  for (const auto& row : table.rows) append_row(out, row);
  return out;
}

std::string to_csv(const FlatTable& table) { return csv_header(table.columns) + csv_rows(table); }

std::string to_jsonl(const FlatTable& table) {
  std::string out;
  for (const auto& row : table.rows) {
    host::Value object = host::Value::map();
    // A row shorter than the columns leaves the remaining keys out, and cells beyond the last
    // column are dropped.
    for (size_t i = 0; i < table.columns.size() && i < row.size(); ++i)
      object[table.columns[i]] = row[i];
    out += object.dump() + '\n';
  }
  return out;
}

std::string to_jsonl(const host::Value& list) {
  std::string out;
  for (const host::Value& v : list.as_list()) out += v.dump() + '\n';
  return out;
}

}  // namespace pipeline
