// Per-record results as flat tables, for CSV files, JSON Lines of rows and DataFrames: one row
// per record, and for a metric whose records are made of sentences one row per sentence.
// Each runner says how its records flatten (MetricRunner::record_table / sentence_table);
// the command line's --format and --sentences and the Python frames all go through them.
//
//   const pipeline::MetricRunner& r = pipeline::runner("faithfulness");
//   pipeline::FlatTable sentences = *r.sentence_table(part.records);
//   std::string csv = pipeline::to_csv(sentences);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/value.hpp"

namespace pipeline {

// Cells are texts, numbers (NaN where the metric could not score) or identifiers as given.
struct FlatTable {
  std::vector<std::string> columns;
  std::vector<std::vector<host::Value>> rows;
};

// The output formats of the metric subcommands.
enum class Format { json, jsonl, csv };

// "json", "jsonl", "csv"; host::ValueError naming the choices otherwise.
Format parse_format(std::string_view text);
std::string_view format_name(Format format);
// The format a file name's extension says (.json, .jsonl/.ndjson, .csv), or nothing.
std::optional<Format> format_of_path(std::string_view path);

// RFC 4180 with a header row and "\n" line ends: a field is quoted when it holds a comma, a
// quote, a line break or space at either end; NaN is the empty field (read back as missing)
// and a number is written as JSON writes it, so that reading the file back gives the values.
std::string to_csv(const FlatTable& table);
// to_csv in pieces, for a table written as its rows come: to_csv(t) is
// csv_header(t.columns) + csv_rows(t).
std::string csv_header(const std::vector<std::string>& columns);
std::string csv_rows(const FlatTable& table);
// One JSON object per row, keys in column order, NaN as null.
std::string to_jsonl(const FlatTable& table);
// A list of JSON Lines values, one per line (records as the metric gives them).
std::string to_jsonl(const host::Value& list);

}  // namespace pipeline
