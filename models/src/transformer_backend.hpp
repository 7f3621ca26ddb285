// The transformer backend behind the scoring models; internal to the models library.
#pragma once

#include <memory>
#include <string>

#include "models/scoring.hpp"

namespace models::detail {

// A Hugging Face sequence-classification model directory, scored by `threads` workers (0: the
// machine's cores) in `precision`; host::ImportError when the engine is not built in,
// host::ValueError when the directory cannot be loaded.
std::shared_ptr<const EntailmentBackend> load_transformer_backend(const std::string& dir, int threads,
                                                                  Precision precision = Precision::fp32,
                                                                  const std::string& entailment_label = {});

// The directory of a model directory or of a model id of the local Hugging Face cache
// (host::ValueError naming where it looked); without the engine, `dir_or_id` itself.
std::string resolve_model_dir(const std::string& dir_or_id);

}  // namespace models::detail
