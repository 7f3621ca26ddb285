/*
 * Resolves the columns and record ids a run reads from a table, and words the errors for names
 * that are not there. A missing column is reported with the table's columns and, where one is near
 * enough in spelling, a suggestion found by edit distance.
 */
#include "pipeline/columns.hpp"

#include <algorithm>

#include "host/errors.hpp"

namespace pipeline {

namespace {

std::string list_names(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
  return out;
}

}  // namespace

void require_column(const host::DataFrame& table, const std::string& column,
                    std::string_view what, std::string_view source_name) {
  if (!table.has_column(column)) {
    // A name of one or two letters is one edit from too many others to hint at one.
    const std::string hint = column.size() >= 3 ? did_you_mean(column, table.columns()) : "";
    // The hint already starts with a semicolon and ends with a question mark, so the separator
    // before the column list depends on whether there is one.
    throw host::KeyError(std::string(what) + " column '" + column + "' not in " +
                         std::string(source_name) + hint + (hint.empty() ? "; columns: " : " columns: ") +
                         list_names(table.columns()));
  }
}

std::optional<std::string> id_column_of(const host::DataFrame& table, const host::Value& asked,
                                        std::string_view source_name) {
  if (asked.is_text()) {
    require_column(table, asked.as_text(), "id", source_name);
    return asked.as_text();
  }
  if (table.has_column("id")) return std::string("id");
  return std::nullopt;
}

host::Value record_ids_of(const host::DataFrame& table, const std::optional<std::string>& id) {
  if (id) return host::Value(host::List(table.column(*id)));
  host::List ids;
  ids.reserve(table.num_rows());
  for (size_t r = 0; r < table.num_rows(); ++r)
    ids.emplace_back(std::to_string(table.first_row() + r + 1));
  return host::Value(std::move(ids));
}

std::string closest_name(const std::string& name, const std::vector<std::string>& known) {
  std::string best;
  // The comparison below is strict, so a name is accepted up to max(2, length / 3) edits away: 2
  // for a 6-letter name, 4 for a 12-letter one. On a tie the earlier name wins.
  size_t best_distance = std::max<size_t>(2, name.size() / 3) + 1;
  for (const std::string& k : known) {
    std::vector<size_t> row(k.size() + 1);
    for (size_t j = 0; j <= k.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= name.size(); ++i) {
      // One row of the edit-distance table is updated in place; `diagonal` keeps the value from
      // the previous row that the update of row[j - 1] has overwritten.
      size_t diagonal = row[0];
      row[0] = i;
      for (size_t j = 1; j <= k.size(); ++j) {
        const size_t up = row[j];
        row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (name[i - 1] != k[j - 1])});
        diagonal = up;
      }
    }
    if (row[k.size()] < best_distance) {
      best_distance = row[k.size()];
      best = k;
    }
  }
  return best;
}

std::string did_you_mean(const std::string& name, const std::vector<std::string>& known) {
  const std::string best = closest_name(name, known);
  return best.empty() ? std::string() : "; did you mean '" + best + "'?";
}

host::Value slice_list(const host::Value& list, size_t begin, size_t end) {
  const host::List& l = list.as_list();
  // `end` is clamped before `begin`, so a range past the list is empty: for 5 items, 3 to 10 gives
  // two and 7 to 10 none.
  end = std::min(end, l.size());
  begin = std::min(begin, end);
  return host::Value(host::List(l.begin() + static_cast<std::ptrdiff_t>(begin),
                                l.begin() + static_cast<std::ptrdiff_t>(end)));
}

}  // namespace pipeline
