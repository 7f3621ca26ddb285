// BLANC-help over the transformer engine's masked LM, chosen the way `--mlm DIR` chooses it.
#include <gtest/gtest.h>

#include "blanc_help/blanc_help.hpp"
#include "blanc_help/library.hpp"
#include "host/errors.hpp"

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
