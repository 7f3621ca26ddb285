// The models of a run: loaded once however they alternate, shared between caches while
// held, freed when the last holder goes; and every model pass of the process, NLI and masked
// LM at once, on one pool of workers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/thread_pool.hpp"
#include "models/masked_lm.hpp"
#include "models/model_cache.hpp"
#include "models/scoring.hpp"

namespace {

const std::string kModels = LLM_METRICS_TEST_TRANSFORMER_DIR;
const std::string kTable = std::string(LLM_METRICS_MODELS_TEST_DATA) + "/scores.jsonl";

std::vector<models::Pair> pairs(int n) {
  std::vector<models::Pair> out;
  for (int i = 0; i < n; ++i)
    out.push_back({"the neural network model number " + std::to_string(i) + " was based on new data",
                   "the model " + std::to_string(i % 7) + " is new"});
  return out;
}

std::vector<models::MaskedInput> masked_inputs(const models::MaskedLm& lm, int n) {
  std::vector<models::MaskedInput> out;
  for (int i = 0; i < n; ++i) {
    models::MaskedInput in;
    in.ids.push_back(lm.cls_id());
    for (int id : lm.token_ids(lm.tokenize("we present approach " + std::to_string(i) + " to quantum learning")))
      in.ids.push_back(id);
    in.ids.push_back(lm.sep_id());
    in.ids[2] = lm.mask_id();
    in.masked_positions = {2};
    out.push_back(std::move(in));
  }
  return out;
}

}  // namespace

// First in this program, so that the pass pool starts here: with a pool per kind of model
// the two would start twice the cores.
TEST(ModelPool, NliAndMaskedLmScoringAtOnceStartNoMoreWorkersThanOnePool) {
  models::ModelCache cache;
  const auto nli = cache.backend({.nli_model = kModels + "/bert-nli"});
  const auto mlm = cache.masked_lm(kModels + "/bert-mlm");
  const std::vector<models::Pair> batch = pairs(400);
  const std::vector<models::MaskedInput> inputs = masked_inputs(*mlm, 400);
  const long before = host::ThreadPool::workers_started();
  // Alone, for the results the two at once must give.
  const std::vector<double> want_nli = models::make_backend({.nli_model = kModels + "/bert-nli"})->score_batch(batch);
  std::vector<double> got_nli;
  std::vector<std::vector<int>> got_mlm;
  std::thread nli_thread([&] { got_nli = nli->score_batch(batch); });
  std::thread mlm_thread([&] { got_mlm = mlm->predict_masked(inputs); });
  nli_thread.join();
  mlm_thread.join();
  const long started = host::ThreadPool::workers_started() - before;
  EXPECT_GE(started, 1);  // the passes ran on the pool, which started here
  EXPECT_LE(started, host::machine_cores());
  EXPECT_EQ(got_nli, want_nli);  // bit for bit
  EXPECT_EQ(got_mlm, mlm->predict_masked(inputs));
}

TEST(ModelCache, TwoModelsAlternatingAreLoadedOnceEach) {
  models::ModelCache cache;
  const models::ModelSettings a{.nli_model = kModels + "/bert-nli"}, b{.nli_model = "table:" + kTable};
  const uint64_t start = models::model_loads();
  const auto first_a = cache.backend(a);
  const auto first_b = cache.backend(b);
  const auto first_lm = cache.masked_lm(kModels + "/bert-mlm");
  const uint64_t loaded = models::model_loads();
  EXPECT_GT(loaded, start);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(cache.backend(a), first_a);
    EXPECT_EQ(cache.masked_lm(kModels + "/bert-mlm"), first_lm);
    EXPECT_EQ(cache.backend(b), first_b);
  }
  EXPECT_EQ(models::model_loads(), loaded);
  // Another cache at the same time finds the loaded ones.
  models::ModelCache other;
  EXPECT_EQ(other.backend(a), first_a);
  EXPECT_EQ(other.masked_lm(kModels + "/bert-mlm"), first_lm);
  EXPECT_EQ(models::model_loads(), loaded);
  // Other threads: a cheap adapter over the same weights, not a second copy of them.
  (void)cache.backend({.nli_model = kModels + "/bert-nli", .threads = 2});
  EXPECT_EQ(models::model_loads(), loaded + 1);
}

TEST(ModelCache, ModelsAreFreedWithTheLastCacheHoldingThem) {
  std::weak_ptr<const models::EntailmentBackend> nli;
  std::weak_ptr<const models::MaskedLm> mlm;
  {
    auto cache = std::make_shared<models::ModelCache>();
    nli = cache->backend({.nli_model = kModels + "/bert-nli"});
    mlm = cache->masked_lm(kModels + "/bert-mlm");
    models::ModelCache other;
    (void)other.backend({.nli_model = kModels + "/bert-nli"});
    cache.reset();
    EXPECT_FALSE(nli.expired());  // `other` still holds it
    EXPECT_TRUE(mlm.expired());
  }
  EXPECT_TRUE(nli.expired());
  // Asked again, it is loaded again.
  const uint64_t before = models::model_loads();
  models::ModelCache again;
  (void)again.backend({.nli_model = kModels + "/bert-nli"});
  EXPECT_GT(models::model_loads(), before);
}

TEST(ModelCache, ConfigureKeepsTheDefaultsModelUntilTheNextConfigure) {
  models::configure({.nli_model = kModels + "/bert-nli"});
  const std::weak_ptr<const models::EntailmentBackend> held = models::backend();
  EXPECT_FALSE(held.expired());
  EXPECT_EQ(models::backend(), held.lock());
  models::configure({});
  EXPECT_TRUE(held.expired());
}
