// scorer_auc: how well an entailment backend separates consistent from inconsistent
// summaries, scored as sentence pairs pooled SummaC-style: each response sentence takes its
// best-supporting context sentence, the record takes the mean over its response sentences.
//
//   scorer_auc FILE.csv [--nli-model builtin|table:F|DIR] [--context C] [--response R] [--label L]
//
// Prints the ROC-AUC of the record score against the 0/1 label (ties count half).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/data_frame.hpp"
#include "host/errors.hpp"
#include "models/pair_text.hpp"
#include "models/scoring.hpp"
#include "text/sentences.hpp"

namespace {

// Computes the area under the ROC curve from ranks instead of tracing the curve. `scores` and
// `labels` run in parallel; label 1 is the positive class and every other value counts as
// negative. Both classes must occur, because the result is divided by the product of their sizes.
double roc_auc(const std::vector<double>& scores, const std::vector<int>& labels) {
  std::vector<size_t> order(scores.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Only indices are sorted, so the scores keep the row order that ties them to their labels.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return scores[a] < scores[b]; });
  // Mann-Whitney U with average ranks for ties.
  std::vector<double> rank(scores.size());
  for (size_t i = 0; i < order.size();) {
    size_t j = i;
    while (j + 1 < order.size() && scores[order[j + 1]] == scores[order[i]]) ++j;
    // Positions i to j hold equal scores and count from 0, while ranks count from 1: a tie at
    // positions 1 and 2 gives both rank 2.5.
    const double r = (static_cast<double>(i) + static_cast<double>(j)) / 2.0 + 1.0;
    for (size_t k = i; k <= j; ++k) rank[order[k]] = r;
    i = j + 1;
  }
  double pos = 0, neg = 0, rank_sum = 0;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (labels[i] == 1) {
      pos += 1;
      rank_sum += rank[i];
    } else {
      neg += 1;
    }
  }
  // Subtracting the smallest rank sum the positives could have leaves the pairs they win. Scores
  // 0.2, 0.5, 0.5, 0.9 with labels 0, 0, 1, 1 have a positive rank sum of 6.5, so (6.5 - 3) / 4 =
  // 0.875.
  return (rank_sum - pos * (pos + 1) / 2) / (pos * neg);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
    std::fprintf(stderr, "usage: scorer_auc FILE.csv [--nli-model MODEL] [--context C] "
                         "[--response R] [--label L]\n");
    return 2;
  }
  std::string path = argv[1], nli = "builtin", ctx_col = "context", resp_col = "response",
              label_col = "label";
  // Options are taken as flag and value pairs after the path; the bound keeps argv[i + 1] within
  // the arguments.
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--nli-model") nli = argv[i + 1];
    else if (flag == "--context") ctx_col = argv[i + 1];
    else if (flag == "--response") resp_col = argv[i + 1];
    else if (flag == "--label") label_col = argv[i + 1];
  }
  try {
    models::configure({.nli_model = nli});
    const host::DataFrame df = host::read_table(path);
    const auto& ctx = df.column(ctx_col);
    const auto& resp = df.column(resp_col);
    const auto& lab = df.column(label_col);
    std::vector<double> scores;
    std::vector<int> labels;
    size_t calls = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t r = 0; r < df.num_rows(); ++r) {
      // A skipped row adds neither a score nor a label, which keeps the two vectors aligned; the
      // printed record count covers kept rows only.
      if (!ctx[r].is_text() || !resp[r].is_text()) continue;
      const auto cs = text::sent_tokenize(ctx[r].as_text());
      const auto rs = text::sent_tokenize(resp[r].as_text());
      if (cs.empty() || rs.empty()) continue;
      double sum = 0;
      for (const auto& h : rs) {
        double best = 0;
        for (const auto& p : cs) {
          // The context sentence goes first in the pair and the response sentence second. Starting
          // `best` at 0 makes 0 the floor, and a record costs one call per combination, so 10
          // context and 3 response sentences take 30.
          best = std::max(best, models::FaithfulnessModel::score(models::make_pair_text(p, h)));
          ++calls;
        }
        sum += best;
      }
      // Best scores of 0.9 and 0.3 for two response sentences give the record 0.6.
      scores.push_back(sum / static_cast<double>(rs.size()));
      labels.push_back(lab[r].is_text() ? std::stoi(lab[r].as_text())
                                        : static_cast<int>(lab[r].as_double()));
    }
    // The time covers sentence splitting and scoring, but not reading the table or computing the
    // AUC.
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("{\"file\": \"%s\", \"backend\": \"%s\", \"records\": %zu, \"roc_auc\": %.4f, "
                "\"pair_calls\": %zu, \"seconds\": %.2f}\n",
                path.c_str(), models::backend()->name().c_str(), scores.size(),
                roc_auc(scores, labels), calls, secs);
  } catch (const host::Error& e) {
    std::fprintf(stderr, "scorer_auc: %s\n", e.what());
    return 1;
  }
  return 0;
}
