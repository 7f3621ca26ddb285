#include "labels.hpp"

#include <cmath>
#include <cstdio>
#include <iostream>

namespace app {

void warn_if_inverted(const std::string& command, double roc_auc, const std::string& label_column,
                      const std::optional<std::string>& positive) {
  if (std::isnan(roc_auc) || roc_auc >= 0.5) return;
  char auc[32];
  std::snprintf(auc, sizeof auc, "%.4f", roc_auc);
  std::cerr << "llm-metrics " << command << ": warning: ROC-AUC " << auc
            << " is below 0.5: the scores rank the labels of '" << label_column
            << "' backwards, as they do when the labels are inverted; ";
  if (positive)
    std::cerr << "--positive-label " << *positive << " says that " << *positive
              << " means supported: is that the label of supported records?\n";
  else
    std::cerr << "if 1 means unsupported (hallucinated) there, give --positive-label 0 "
                 "(the label value that means supported; default 1)\n";
}

}  // namespace app
