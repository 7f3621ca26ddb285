// The transformer backend behind the scoring models; internal to the models library.
#pragma once

#include <memory>
#include <string>

#include "models/scoring.hpp"

namespace models::detail {

// A Hugging Face sequence-classification model directory, scored by `threads` workers (0: the
// machine's cores); host::ImportError when the engine is not built in, host::ValueError when
// the directory cannot be loaded.
std::shared_ptr<const EntailmentBackend> load_transformer_backend(const std::string& dir,
                                                                  int threads);

}  // namespace models::detail
