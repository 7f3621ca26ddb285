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
  if (!table.has_column(column))
    throw host::KeyError(std::string(what) + " column '" + column + "' not in " +
                         std::string(source_name) + "; columns: " + list_names(table.columns()));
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
  for (size_t r = 0; r < table.num_rows(); ++r) ids.emplace_back(std::to_string(r + 1));
  return host::Value(std::move(ids));
}

host::Value slice_list(const host::Value& list, size_t begin, size_t end) {
  const host::List& l = list.as_list();
  end = std::min(end, l.size());
  begin = std::min(begin, end);
  return host::Value(host::List(l.begin() + static_cast<std::ptrdiff_t>(begin),
                                l.begin() + static_cast<std::ptrdiff_t>(end)));
}

}  // namespace pipeline
