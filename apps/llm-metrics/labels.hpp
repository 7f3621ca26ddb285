// The human labels of `evaluate` and `calibrate`: which value means "supported", and a
// warning when the scores rank the labels backwards (labels where 1 means "hallucinated"
// give a ROC-AUC near 1 - the real one, without a word otherwise).
#pragma once

#include <optional>
#include <string>

#include "host/value.hpp"

namespace app {

// A label as a number. Without `positive`, the cell must be a number (1 = supported / good,
// 0 = not; or a human score). With it (--positive-label), a label equal to it is 1 and any
// other label 0: equal as text ("supported", "yes"), or as the same number ("1" and 1.0), or
// as a flag (true and "true"). UsageError naming `what` and the cell otherwise.
double label_value(const host::Value& cell, const std::optional<std::string>& positive,
                   const std::string& what);

// On standard error, when `roc_auc` is below 0.5: the labels may be inverted; names the
// label column and the flag.
void warn_if_inverted(const std::string& command, double roc_auc, const std::string& label_column,
                      const std::optional<std::string>& positive);

}  // namespace app
