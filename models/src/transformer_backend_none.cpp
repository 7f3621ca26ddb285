// Used until the transformer engine is linked in.
#include "host/errors.hpp"
#include "transformer_backend.hpp"

namespace models::detail {

std::shared_ptr<const EntailmentBackend> load_transformer_backend(const std::string& dir, int, Precision, const std::string&) {
  throw host::ImportError("nli model '" + dir +
                          "': this build has no transformer engine; use \"builtin\" or "
                          "\"table:FILE\"");
}

std::string resolve_model_dir(const std::string& dir_or_id) { return dir_or_id; }

}  // namespace models::detail
