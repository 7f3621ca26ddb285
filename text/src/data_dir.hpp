// Where the project's shipped data lives: <dir of libllm_metrics_host.so>/../share/llm-metrics,
// the same layout in the build tree (a link to the source data/ folder) and when installed.
#pragma once

#include <filesystem>

namespace text::detail {

// Throws host::ImportError when the host library's location cannot be determined.
std::filesystem::path shipped_data_dir();

}  // namespace text::detail
