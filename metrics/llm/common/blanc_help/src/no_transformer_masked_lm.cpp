// Used when the transformer engine is not built: no loader for model directories.
#include "blanc_help/library.hpp"

namespace blanc_help {

MaskedLmLoader default_masked_lm_loader() { return {}; }

}  // namespace blanc_help
