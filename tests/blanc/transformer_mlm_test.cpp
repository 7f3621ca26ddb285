// BLANC-help over the transformer engine's masked LM, chosen the way `--mlm DIR` chooses it.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "blanc_fixtures.hpp"
#include "blanc_help/blanc_help.hpp"
#include "blanc_help/library.hpp"
#include "host/data_frame.hpp"
#include "host/errors.hpp"
#include "models/masked_lm.hpp"
#include "models/transformer/models.hpp"
#include "text/sentences.hpp"

TEST(TransformerMaskedLm, ModelDirectoryServesBlancHelp) {
  const std::string dir = std::string(LLM_METRICS_SOURCE_DIR) + "/tests/data/transformer/bert-mlm";
  blanc_help::set_masked_lm(dir);
  const auto model = blanc_help::masked_lm();
  EXPECT_NE(model->name().find("transformer"), std::string::npos) << model->name();
  // WordPiece strings, with "##" on the pieces that continue a word.
  const std::vector<std::string> tokens = model->tokenize("Jack drove his minivan");
  ASSERT_FALSE(tokens.empty());
  EXPECT_EQ(model->token_ids({"[MASK]"}).front(), model->mask_id());
  const blanc_help::BlancHelp blanc(*model);
  const double s = blanc.eval_once(
      "Jack drove his minivan to the bazaar to purchase milk and honey for his large family.",
      "Jack bought milk and honey.");
  EXPECT_GE(s, -1.0);
  EXPECT_LE(s, 1.0);
  // Deterministic: the same pair gives the same score.
  EXPECT_EQ(s, blanc.eval_once(
                   "Jack drove his minivan to the bazaar to purchase milk and honey for his large "
                   "family.",
                   "Jack bought milk and honey."));
  EXPECT_THROW(blanc_help::set_masked_lm(std::string(LLM_METRICS_SOURCE_DIR) + "/tests"),
               host::Error);
  blanc_help::set_masked_lm("builtin");
}

namespace {

const std::string kBertMlm = std::string(LLM_METRICS_SOURCE_DIR) + "/tests/data/transformer/bert-mlm";

// `n` (document, summary) pairs of several lengths and sentence counts, made of the fixtures'
// records (the test model takes 64 tokens).
std::pair<std::vector<std::string>, std::vector<std::string>> records(size_t n) {
  std::vector<std::string> documents, summaries;
  const size_t k = blanc_test::kDocuments.size();
  for (size_t i = 0; i < n; ++i) {
    std::string document;
    for (size_t j = 0; j <= i % k; ++j) document += (j == 0 ? "" : " ") + blanc_test::kDocuments[(i + j) % k];
    documents.push_back(document);
    summaries.push_back(i % 7 == 6 ? std::string() : blanc_test::kSummaries[(i / k) % k]);
  }
  return {documents, summaries};
}

// Every masked input BLANC-help makes of the pairs, with ids.
std::vector<models::MaskedInput> blanc_inputs(const models::MaskedLm& lm, const std::vector<std::string>& documents,
                                              const std::vector<std::string>& summaries) {
  const blanc_help::BlancHelp blanc(lm);
  std::vector<models::MaskedInput> out;
  for (size_t i = 0; i < documents.size(); ++i) {
    std::vector<std::vector<std::string>> summary;
    for (const auto& s : text::sent_tokenize(blanc_help::nfkd(summaries[i]))) summary.push_back(lm.tokenize(s));
    for (const auto& s : text::sent_tokenize(blanc_help::nfkd(documents[i]))) {
      std::vector<std::string> sentence = lm.tokenize(s);
      const std::vector<std::string> kept = blanc.truncate(sentence, summary);
      for (const blanc_help::MaskingInputs& m : blanc.inputs_for_sentence(sentence, kept)) {
        for (const auto* tokens : {&m.help, &m.filler}) out.push_back({lm.token_ids(*tokens), m.masked_positions});
      }
    }
  }
  return out;
}

}  // namespace

// A batch handed to the masked LM runs in batched passes on its workers, and every input gets
// exactly the predictions of a pass of its own (the engine's predict_top1), whatever the
// workers and however the inputs are grouped into calls.
TEST(TransformerMaskedLm, BatchesOnTheWorkersPredictAsSinglePasses) {
  const auto [documents, summaries] = records(12);
  const auto engine = models::transformer::MaskedLm::load(kBertMlm);
  const auto one = models::load_masked_lm(kBertMlm, 1);
  const std::vector<models::MaskedInput> inputs = blanc_inputs(*one, documents, summaries);
  ASSERT_GT(inputs.size(), 50u);
  std::vector<std::vector<int>> alone;
  for (const auto& in : inputs)
    alone.push_back(engine->predict_top1(in.ids, std::vector<int>(in.masked_positions.begin(), in.masked_positions.end())));
  for (int threads : {1, 3, 0}) {
    SCOPED_TRACE(threads);
    EXPECT_EQ(models::load_masked_lm(kBertMlm, threads)->predict_masked(inputs), alone);
  }
  EXPECT_TRUE(one->predict_masked({}).empty());
  EXPECT_THROW(models::load_masked_lm(kBertMlm, -1), host::ValueError);
  // Scores through BlancHelp: one masking per call or all of them at once, alike.
  const auto many = models::load_masked_lm(kBertMlm, 4);
  EXPECT_EQ(blanc_help::BlancHelp(*one, {.inference_batch_size = 1}).eval_pairs(documents, summaries),
            blanc_help::BlancHelp(*many).eval_pairs(documents, summaries));
}

// `llm-metrics blanc` with a transformer masked LM writes the same bytes for any --jobs and
// --threads.
TEST(TransformerMaskedLm, CommandLineResultDoesNotDependOnJobsOrThreads) {
  const std::string out_dir = (std::filesystem::temp_directory_path() / ("blanc_mlm_cli_" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(out_dir);
  // 40 records: three chunks of the pipeline, so several jobs score at once.
  const auto [documents, summaries] = records(40);
  const std::string input = out_dir + "/news.jsonl";
  {
    std::ofstream lines(input);
    for (size_t i = 0; i < documents.size(); ++i)
      lines << host::Value::map({{"id", "r" + std::to_string(i)}, {"document", documents[i]}, {"summary", summaries[i]}}).dump()
            << "\n";
  }
  std::string reference;
  for (const char* options : {"--jobs 1 --threads 1", "--jobs 4 --threads 3", "--jobs 3 --threads 0", "--jobs 15"}) {
    SCOPED_TRACE(options);
    const std::string out = out_dir + "/out.json";
    const std::string cmd = std::string(LLM_METRICS_BINARY_DIR) + "/bin/llm-metrics blanc --input " + input +
                            " --document-column document --summary-column summary --record-level --mlm " +
                            kBertMlm + " " + options + " --output " + out + " 2>" + out_dir + "/err.txt";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    if (reference.empty()) {
      reference = text.str();
      const host::Value result = host::Value::parse(reference);
      ASSERT_EQ(result.at("record_level_metrics").size(), 40u);
    } else {
      EXPECT_EQ(text.str(), reference);
    }
  }
  std::filesystem::remove_all(out_dir);
}

// A record the model cannot take fails the run with the model's own reason, on standard
// error and in the written result, with or without the per-record list.
TEST(TransformerMaskedLm, CommandLineFailureNamesTheModelsReason) {
  const std::string out_dir = (std::filesystem::temp_directory_path() / ("blanc_mlm_fail_" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(out_dir);
  std::string sentence;
  for (int i = 0; i < 12; ++i) sentence += "the cat sat on the mat and looked at the big dog in the garden ";
  const std::string input = out_dir + "/long.jsonl";
  std::ofstream(input) << host::Value::map({{"id", "a"}, {"document", sentence + "."}, {"summary", "The cat sat on the mat."}}).dump()
                       << "\n";
  for (const char* options : {"", "--record-level"}) {
    SCOPED_TRACE(options);
    const std::string out = out_dir + "/out.json", err = out_dir + "/err.txt";
    const std::string cmd = std::string(LLM_METRICS_BINARY_DIR) + "/bin/llm-metrics blanc --input " + input +
                            " --document-column document --summary-column summary --mlm " + kBertMlm + " " + options +
                            " --output " + out + " 2>" + err;
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << cmd;
    EXPECT_EQ(WEXITSTATUS(status), 1) << cmd;
    std::stringstream said, wrote;
    said << std::ifstream(err).rdbuf();
    wrote << std::ifstream(out).rdbuf();
    EXPECT_NE(said.str().find("longer than the model's"), std::string::npos) << said.str();
    EXPECT_NE(wrote.str().find("longer than the model's"), std::string::npos) << wrote.str();
  }
  std::filesystem::remove_all(out_dir);
}
