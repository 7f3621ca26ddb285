// The human labels of `evaluate` and `calibrate` (which value means "supported" is
// pipeline::label_value): a warning when the scores rank the labels backwards (labels where
// 1 means "hallucinated" give a ROC-AUC near 1 - the real one, without a word otherwise).
#pragma once

#include <optional>
#include <string>

namespace app {

// On standard error, when `roc_auc` is below 0.5: the labels may be inverted; names the
// label column and the flag.
void warn_if_inverted(const std::string& command, double roc_auc, const std::string& label_column,
                      const std::optional<std::string>& positive);

}  // namespace app
