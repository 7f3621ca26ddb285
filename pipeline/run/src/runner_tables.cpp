// The flat tables every runner has (pipeline/flat.hpp); a metric adds its own columns.
#include "pipeline/metric_runner.hpp"

namespace pipeline {

FlatTable MetricRunner::record_table(const host::Value& records) const {
  const std::string score = name(), probability = name() + "_probability";
  // Calibrated records carry the probability (all of them, or none).
  const bool calibrated = records.size() > 0 && records[0].contains(probability);
  FlatTable table;
  table.columns = {"record_id", score};
  if (calibrated) table.columns.push_back(probability);
  const std::vector<std::string> own = record_table_columns();
  table.columns.insert(table.columns.end(), own.begin(), own.end());
  for (const host::Value& r : records.as_list()) {
    std::vector<host::Value> row;
    row.reserve(table.columns.size());
    row.push_back(r.get("record_id"));
    row.push_back(r.get(score));
    if (calibrated) row.push_back(r.get(probability));
    std::vector<host::Value> cells = record_table_cells(r);
    for (size_t k = 0; k < own.size(); ++k)
      row.push_back(k < cells.size() ? cells[k] : host::Value::missing());
    table.rows.push_back(std::move(row));
  }
  return table;
}

std::optional<FlatTable> MetricRunner::sentence_table(const host::Value&) const {
  return std::nullopt;
}

std::vector<host::Value> MetricRunner::record_table_cells(const host::Value&) const { return {}; }

}  // namespace pipeline
