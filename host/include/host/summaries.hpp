// Helpers the host offers its metrics.
#pragma once

#include <cstddef>

#include "host/value.hpp"

namespace host {

// n random (version 4) UUID texts, e.g. "1b4e28ba-2fa1-4d2b-a8f3-6b1f0c2d9e01".
Value generate_uuids(size_t n);

// Summary statistics of a list of numbers: {"metric_value": mean, "mean", "min", "max",
// "std" (population), "total_records"}. An empty list gives NaN statistics and 0 records;
// a NaN score makes mean and std NaN. host::TypeError for a non-list or a non-number.
Value get_summaries(const Value& scores);

}  // namespace host
