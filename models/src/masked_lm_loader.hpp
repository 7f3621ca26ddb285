// How a masked-LM model directory is read: by the transformer engine when the build has it
// (transformer_masked_lm.cpp), else not at all (no_transformer_masked_lm.cpp).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "models/masked_lm.hpp"

namespace models {

// `threads`: workers of its passes, 0 for the machine's cores.
using MaskedLmLoader = std::function<std::shared_ptr<const MaskedLm>(const std::string& dir, int threads)>;

// Empty when the build has no transformer engine.
MaskedLmLoader default_masked_lm_loader();

}  // namespace models
