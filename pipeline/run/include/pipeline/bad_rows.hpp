// Rows that cannot be scored, found before any record is scored: one pass over the rows asks
// the metric's runner about each (MetricRunner::bad_cell), so that a bad cell at row 15,002
// of 20,000 is reported at once, with its file, line and record id, not after 15,000 records.
//
//   std::vector<pipeline::BadRow> bad = pipeline::find_bad_rows(runner, run, inputs, 0, rows);
//   pipeline::MetricInputs rest = pipeline::select_rows(inputs, pipeline::rows_without(0, rows, bad));
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "host/value.hpp"
#include "pipeline/metric_runner.hpp"

namespace pipeline {

struct BadRow {
  size_t row = 0;  // 0-based row of the table
  host::Value record_id;
  std::string reason;
};

// The max_cell_bytes setting that refuse_oversized_cells and find_bad_rows read, for a
// runner's parameters (one definition, so that both metrics cap cells alike).
Parameter max_cell_bytes_parameter();

// For hosts that make no bad-row pass (Python): host::ValueError "record "b": column
// 'response' has 20000000 bytes, more than max_cell_bytes=16777216" for the first row of
// [begin, end) with a text cell over the run's max_cell_bytes (none when the run has no
// such setting). Runners call it on each chunk before scoring it.
void refuse_oversized_cells(const MetricRun& run, const MetricInputs& inputs, size_t begin,
                            size_t end);

// The bad rows among [begin, end), in row order.
std::vector<BadRow> find_bad_rows(const MetricRunner& runner, const MetricRun& run,
                                  const MetricInputs& inputs, size_t begin, size_t end);

// Rows [begin, end) without the bad ones.
std::vector<size_t> rows_without(size_t begin, size_t end, const std::vector<BadRow>& bad);

// The inputs of the given rows only, in the order given.
MetricInputs select_rows(const MetricInputs& inputs, const std::vector<size_t>& rows);

// The line of a table file each data row starts on (1-based; CSV rows may span lines inside
// quotes, JSON Lines skip blank lines), for messages that name "file:line". Empty when the
// file cannot be read or is neither .csv nor .jsonl/.ndjson.
std::vector<size_t> row_lines(const std::string& path);

}  // namespace pipeline
