/*
 * Turns one label cell into a number, and warns on standard error when a ROC-AUC suggests the
 * labels run backwards. Without a positive label the cell goes through the pipeline's own number
 * conversion; with one, it is compared by its type and gives 1 or 0. The two functions share no
 * state.
 */
#include "labels.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <iostream>

#include "commands.hpp"
#include "host/errors.hpp"
#include "pipeline/evaluation.hpp"
#include "text/unicode_regex.hpp"

namespace app {

namespace {

// The whole text must parse: "1.0" gives 1, while "1x" or "+1" gives nullopt, since from_chars
// takes no leading plus.
std::optional<double> number_of(const std::string& text) {
  double v = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return v;
}

}  // namespace

double label_value(const host::Value& cell, const std::optional<std::string>& positive,
                   const std::string& what) {
  if (!positive) {
    // Rethrown as UsageError so that main exits with the usage code and the message can suggest
    // the flag.
    try {
      return pipeline::numbers_from_cells({cell}, what).front();
    } catch (const host::ValueError& e) {
      throw UsageError(std::string(e.what()) +
                       " (--positive-label names the label that means supported, e.g. "
                       "--positive-label supported; every other label then means not)");
    }
  }
  const std::string want = text::strip(*positive);
  // An empty optional never equals a number, so true matches "true", "1" or "1.0", but not "yes".
  if (cell.is_bool()) return (want == (cell.as_bool() ? "true" : "false")) ||
                                     (number_of(want) == (cell.as_bool() ? 1.0 : 0.0))
                                 ? 1.0
                                 : 0.0;
  if (cell.is_number()) {
    const auto p = number_of(want);
    return p && *p == cell.as_double() ? 1.0 : 0.0;
  }
  if (cell.is_text()) {
    const std::string got = text::strip(cell.as_text());
    if (got == want) return 1.0;
    // Text that differs can still be the same number: "1.0" matches "1".
    const auto a = number_of(got), b = number_of(want);
    return a && b && *a == *b ? 1.0 : 0.0;
  }
  throw UsageError(what + ": " + cell.repr() + " is not a label");
}

void warn_if_inverted(const std::string& command, double roc_auc, const std::string& label_column,
                      const std::optional<std::string>& positive) {
  // NaN fails every comparison, so without its own test it would reach the warning.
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
