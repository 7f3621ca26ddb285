/*
 * Finds the rows of a metric's inputs that cannot be scored, and does the row bookkeeping around
 * them. A row is bad when one of its cells is too large or when the runner itself objects to a
 * cell; each bad row carries its index, record id and reason. Row indexes here are positions in
 * the inputs passed in, so a caller working in chunks adds the chunk's first row, as prepare_run
 * does. The bad list comes out in ascending row order, which the row filtering relies on, and the
 * line lookup turns table rows into file lines for messages.
 */
#include "pipeline/bad_rows.hpp"

#include <fstream>
#include <optional>

#include "host/errors.hpp"
#include "pipeline/run.hpp"

namespace pipeline {

namespace {

host::DataFrame take(const host::DataFrame& t, const std::vector<size_t>& rows) {
  if (t.num_columns() == 0) return t;
  std::vector<std::vector<host::Value>> columns(t.num_columns());
  for (size_t c = 0; c < t.num_columns(); ++c) {
    const std::vector<host::Value>& cells = t.column(c);
    columns[c].reserve(rows.size());
    for (size_t r : rows) columns[c].push_back(cells[r]);
  }
  return host::DataFrame(t.columns(), std::move(columns));
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A text cell longer than the run's max_cell_bytes: one giant cell would otherwise take many
// times its size in memory as it is split and scored (a 208 MB cell ran out of memory).
std::optional<std::string> oversized_cell(const MetricRun& run, const MetricInputs& inputs,
                                          size_t row) {
  // Without an integer setting there is no limit. The comparison below is strict, so a cell of
  // exactly the limit passes.
  const host::Value limit = run.settings.get("max_cell_bytes");
  if (!limit.is_int()) return std::nullopt;
  const auto most = static_cast<size_t>(limit.as_int());
  for (const host::DataFrame* t : {&inputs.predictions, &inputs.sources, &inputs.references})
    for (size_t c = 0; c < t->num_columns(); ++c) {
      const host::Value& cell = t->column(c)[row];
      // A list of passages counts with all of them.
      size_t bytes = cell.is_text() ? cell.as_text().size() : 0;
      if (cell.is_list())
        for (const host::Value& p : cell.as_list())
          if (p.is_text()) bytes += p.as_text().size();
      if (bytes > most)
        return "column '" + t->columns()[c] + "' has " + std::to_string(bytes) +
               " bytes, more than max_cell_bytes=" + std::to_string(most);
    }
  return std::nullopt;
}

}  // namespace

// The default is 16 << 20 = 16777216 bytes. With affects_results false, run_fingerprint leaves the
// limit out, so records written under one limit can be resumed under another.
Parameter max_cell_bytes_parameter() {
  return {.name = "max_cell_bytes",
          .kind = Parameter::Kind::count,
          .help = "Largest text cell a record may have, in bytes: a record with a larger one is "
                  "a bad row (named before scoring; --on-bad-row skip scores the others)",
          .default_value = host::Value(int64_t{16} << 20),
          .show_default = true,
          .affects_results = false};
}

void refuse_oversized_cells(const MetricRun& run, const MetricInputs& inputs, size_t begin,
                            size_t end) {
  for (size_t r = begin; r < end && r < inputs.rows(); ++r)
    if (auto why = oversized_cell(run, inputs, r))
      throw host::ValueError("record " + record_key(inputs.record_ids[r]) + ": " + *why);
}

std::vector<BadRow> find_bad_rows(const MetricRunner& runner, const MetricRun& run,
                                  const MetricInputs& inputs, size_t begin, size_t end) {
  std::vector<BadRow> out;
  for (size_t r = begin; r < end && r < inputs.rows(); ++r) {
    // Size is tested first, so the runner's own check is not run on a row with an oversized cell.
    // A row gets one reason, the first found.
    std::optional<std::string> why = oversized_cell(run, inputs, r);
    if (!why) why = runner.bad_cell(run, inputs, r);
    if (why) out.push_back({r, inputs.record_ids[r], std::move(*why)});
  }
  return out;
}


// Needs `bad` in ascending row order, because k moves forward only. Rows 2 to 6 (end excluded)
// with bad rows 3 and 5 give 2 and 4.
std::vector<size_t> rows_without(size_t begin, size_t end, const std::vector<BadRow>& bad) {
  std::vector<size_t> out;
  size_t k = 0;
  for (size_t r = begin; r < end; ++r) {
    while (k < bad.size() && bad[k].row < r) ++k;
    if (k < bad.size() && bad[k].row == r) continue;
    out.push_back(r);
  }
  return out;
}

// An empty `rows` keeps the column names and drops the cells, which is how prepare_run gets the
// columns alone.
MetricInputs select_rows(const MetricInputs& in, const std::vector<size_t>& rows) {
  MetricInputs out{.sources = take(in.sources, rows),
                   .predictions = take(in.predictions, rows),
                   .references = take(in.references, rows),
                   .record_ids = host::Value::list()};
  for (size_t r : rows) out.record_ids.push_back(in.record_ids[r]);
  return out;
}

// Element i is the 1-based line where table row i starts. An unreadable file or another extension
// gives an empty list, and messages then fall back to row numbers.
std::vector<size_t> row_lines(const std::string& path) {
  std::vector<size_t> out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  if (ends_with(path, ".jsonl") || ends_with(path, ".ndjson")) {
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
      ++n;
      if (line.find_first_not_of(" \t\r") != std::string::npos) out.push_back(n);
    }
    return out;
  }
  if (!ends_with(path, ".csv")) return out;
  // Records of RFC 4180: a newline inside quotes belongs to the field; the header is record 0.
  size_t line = 1, record_start = 1;
  bool quoted = false, header = true, any = false;
  char c;
  while (in.get(c)) {
    if (c == '"') quoted = !quoted;  // "" inside quotes toggles twice
    if (c == '\n') {
      if (!quoted) {
        if (!header && any) out.push_back(record_start);
        header = false;
        any = false;
        record_start = line + 1;
      }
      ++line;
      continue;
    }
    // A carriage return does not count as content, so an empty line ending in CRLF makes no
    // record.
    if (c != '\r') any = true;
  }
  // The last record may lack a final newline.
  if (!header && any) out.push_back(record_start);
  return out;
}

}  // namespace pipeline
