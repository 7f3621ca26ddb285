// Used when the transformer engine is not built: no loader for model directories.
#include "masked_lm_loader.hpp"

namespace models {

MaskedLmLoader default_masked_lm_loader() { return {}; }

}  // namespace models
