// How a call's pairs are cut into batched passes and how many threads each pass gets: a small
// call keeps every worker busy, and no cut or team changes a bit of any score.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "models/scoring.hpp"
#include "models/transformer/models.hpp"
#include "pass_pool.hpp"

namespace md = models::detail;
namespace mt = models::transformer;

namespace {

const std::string kModels = LLM_METRICS_TEST_TRANSFORMER_DIR;

// A call's batches (their rows, padded) and the threads each runs on, as score_batch plans them.
md::PassPlan plan(const std::vector<int>& tokens, int workers) {
  long total = 0;
  for (int t : tokens) total += mt::bucket_length(t);
  return md::plan_passes([&](int max_rows) { return mt::plan_batches(tokens, {.max_rows = max_rows}); },
                         [&](const std::vector<std::size_t>& batch) {
                           return static_cast<long>(batch.size()) * mt::bucket_length(tokens[batch.front()]);
                         },
                         total, workers);
}

// The token counts of the 60 FRANK pairs of the bart-large-mnli comparison, and smaller calls.
const std::vector<int> kFrank60 = {224, 195, 191, 190, 185, 160, 158, 144, 139, 136, 136, 125, 120, 117, 114,
                                   113, 107, 107, 106, 103, 99,  97,  96,  95,  93,  92,  91,  90,  90,  85,
                                   84,  81,  80,  80,  80,  79,  79,  79,  76,  75,  73,  73,  73,  72,  72,
                                   71,  69,  67,  65,  61,  60,  59,  58,  56,  52,  50,  49,  41,  37,  35};

}  // namespace

TEST(PassPlan, ASmallCallGivesEveryWorkerWork) {
  struct Case {
    const char* what;
    std::vector<int> tokens;
    int workers;
  };
  const std::vector<Case> cases = {
      {"60 FRANK pairs, 15 workers", kFrank60, 15},
      {"the first 10 of them, 15 workers", {kFrank60.begin(), kFrank60.begin() + 10}, 15},
      {"one pair, 15 workers", {300}, 15},
      {"four equal pairs, 15 workers", {100, 100, 100, 100}, 15},
      {"60 FRANK pairs, 4 workers", kFrank60, 4},
      {"60 FRANK pairs, 2 workers", kFrank60, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const md::PassPlan p = plan(c.tokens, c.workers);
    const long batches = static_cast<long>(p.rows.size());
    const int threads = std::accumulate(p.teams.begin(), p.teams.end(), 0);
    const long total = std::accumulate(p.rows.begin(), p.rows.end(), 0L);
    if (batches >= c.workers) {
      // Enough batches for every worker, each on one thread, handed out so that the busiest
      // worker has little more than its share of the rows.
      EXPECT_EQ(threads, batches);
      std::vector<long> costs;
      for (long r : p.rows) costs.push_back(r + md::kPassRows);
      const long share = (total + batches * md::kPassRows) / c.workers;
      EXPECT_LE(md::makespan(costs, c.workers), share * 5 / 4) << batches << " batches";
    } else {
      EXPECT_EQ(threads, c.workers);  // the teams take the workers the batches leave
    }
    for (int t : p.teams) EXPECT_GE(t, 1);
  }
}

TEST(PassPlan, ALargeCallKeepsFullBatchesOnOneThreadEach) {
  std::vector<int> tokens;
  for (int i = 0; i < 3000; ++i) tokens.push_back(40 + i % 160);
  for (int workers : {2, 15}) {
    const md::PassPlan p = plan(tokens, workers);
    EXPECT_EQ(p.max_rows, md::kBatchRows);
    for (int t : p.teams) EXPECT_EQ(t, 1);
    EXPECT_TRUE(std::is_sorted(p.rows.rbegin(), p.rows.rend()));  // largest first
  }
}

TEST(PassPlan, TeamsAreSharedInProportionToRows) {
  // 6 cores spare: shares of 4.5 and 1.5, the tie of remainders to the first.
  EXPECT_EQ(md::plan_teams(std::vector<long>{300, 100}, 8), (std::vector<int>{6, 2}));
  EXPECT_EQ(md::plan_teams(std::vector<long>{100, 100, 100}, 4), (std::vector<int>{2, 1, 1}));
  EXPECT_EQ(md::plan_teams(std::vector<long>{500}, 15), (std::vector<int>{15}));
  EXPECT_EQ(md::plan_teams(std::vector<long>{1, 2, 3}, 3), (std::vector<int>{1, 1, 1}));
  EXPECT_TRUE(md::plan_teams(std::vector<long>{}, 3).empty());
}

// The same pairs through backends of 1 to 15 threads, in one call (batches of many pairs) and
// in calls of a few pairs (small batches, each on a team of the threads left over): every
// score has the bits of the one-thread, one-call run. The encoder-decoder too.
TEST(PassPlan, ScoresHaveTheSameBitsWhateverTheThreadsAndTheCalls) {
  std::vector<models::Pair> pairs;
  for (int i = 0; i < 40; ++i) {
    std::string premise = "the neural network model number " + std::to_string(i) + " was based on new data";
    for (int k = 0; k < i % 9; ++k) premise += " and we present a novel approach to quantum learning";
    pairs.push_back({premise, "the model " + std::to_string(i % 7) + " is new"});
  }
  for (const std::string model : {"bert-nli", "bart-nli-shared"}) {
    SCOPED_TRACE(model);
    const std::vector<double> want = models::make_backend({.nli_model = kModels + "/" + model, .threads = 1})->score_batch(pairs);
    for (int threads : {1, 2, 5, 15}) {
      for (std::size_t call : {pairs.size(), std::size_t{3}}) {
        SCOPED_TRACE("threads " + std::to_string(threads) + ", calls of " + std::to_string(call) + " pairs");
        const auto backend = models::make_backend({.nli_model = kModels + "/" + model, .threads = threads});
        std::vector<double> got;
        for (std::size_t at = 0; at < pairs.size(); at += call) {
          const std::size_t end = std::min(pairs.size(), at + call);
          const auto part = backend->score_batch(std::span<const models::Pair>(pairs.data() + at, end - at));
          got.insert(got.end(), part.begin(), part.end());
        }
        EXPECT_EQ(got, want);
      }
    }
    // Teams of every size in turn on one model, whose idle workspaces change teams as they are
    // reused: the bits of one thread.
    const auto nli = mt::NliModel::load(kModels + "/" + model);
    std::vector<std::pair<std::string_view, std::string_view>> texts;
    for (const auto& p : pairs) texts.emplace_back(p.premise, p.hypothesis);
    const std::vector<double> one = nli->entailment_probabilities(texts, {.max_rows = 192, .threads = 1});
    for (int team : {2, 3, 5, 8, 15, 1, 7}) {
      EXPECT_EQ(nli->entailment_probabilities(texts, {.max_rows = 192, .threads = team}), one) << "team " << team;
    }
    EXPECT_EQ(nli->entailment_probabilities(texts, {.max_rows = 1024, .threads = 4}), one);
  }
}
