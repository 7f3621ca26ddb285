/*
 * Turns a masked-LM choice into a model: the builtin one for an empty choice or "builtin",
 * otherwise whatever the loader from default_masked_lm_loader() makes of the string. When that
 * loader is empty, every other choice ends in an exception.
 */
#include "models/masked_lm.hpp"

#include <sys/stat.h>

#include "host/errors.hpp"
#include "masked_lm_loader.hpp"
#include "models/builtin_masked_lm.hpp"

namespace models {

std::shared_ptr<const MaskedLm> load_masked_lm(const std::string& choice, int threads) {
  if (threads < 0) throw host::ValueError("masked LM threads must not be negative, got " + std::to_string(threads));
  if (choice.empty() || choice == "builtin") return std::make_shared<BuiltinMaskedLm>();
  const MaskedLmLoader loader = default_masked_lm_loader();
  // Read only when there is no loader, to tell two errors apart: a choice that is not a directory
  // is a ValueError, an existing directory an ImportError.
  struct stat st {};
  // With the engine a model id of the local Hugging Face cache is fine too; it says why not.
  if (!loader && (::stat(choice.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
    throw host::ValueError("masked LM '" + choice + "' is neither 'builtin' nor a model directory");
  if (!loader)
    throw host::ImportError("masked LM directory '" + choice +
                            "' needs the transformer engine, which this build does not have; "
                            "use 'builtin'");
  std::shared_ptr<const MaskedLm> model = loader(choice, threads);
  if (!model) throw host::ImportError("masked LM directory '" + choice + "' gave no model");
  return model;
}

}  // namespace models
