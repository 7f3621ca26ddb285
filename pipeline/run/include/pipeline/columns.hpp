// What every runner does with the columns of a table: check that one is there, find the id
// column, number the records, take the rows of a chunk.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/data_frame.hpp"
#include "host/value.hpp"

namespace pipeline {

inline constexpr const char* kIdColumnHelp =
    "Column of record identifiers (default: \"id\" when present, else row numbers)";

// host::ColumnError "<what> column '<column>' not in <source_name>; columns: a, b" when missing.
void require_column(const host::DataFrame& table, const std::string& column,
                    std::string_view what, std::string_view source_name);

// The id column: the one asked for (a text, which must exist), else "id" when present.
std::optional<std::string> id_column_of(const host::DataFrame& table, const host::Value& asked,
                                        std::string_view source_name);

// One identifier per row: the id column's cells, or the row numbers "1", "2", ... counted
// from the table's first_row() (deterministic, so that shards, chunks and resumed runs of
// the same file agree).
host::Value record_ids_of(const host::DataFrame& table, const std::optional<std::string>& id);

// The known name nearest to `name` by edit distance, when it is near enough to be a typo of
// it ("contxt_columns" -> "context_columns"); empty otherwise.
std::string closest_name(const std::string& name, const std::vector<std::string>& known);
// "; did you mean 'x'?" for closest_name, or "".
std::string did_you_mean(const std::string& name, const std::vector<std::string>& known);

// Entries [begin, end) of a list.
host::Value slice_list(const host::Value& list, size_t begin, size_t end);

}  // namespace pipeline
