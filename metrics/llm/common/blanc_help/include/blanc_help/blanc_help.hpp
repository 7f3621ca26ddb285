// BLANC-help: how much a summary helps a masked language model fill in masked words of the
// document it summarises (Vasilyev, Dharnidharka and Bohannon, 2020, "Fill in the BLANC:
// Human-free quality estimation of document summaries"), computed as the public reference
// package (blanc 0.3.4) computes it, so that the same model gives the same numbers.
//
//   models::BuiltinMaskedLm lm;
//   blanc_help::BlancHelp blanc(lm);                       // package defaults
//   double s = blanc.eval_once(document, summary);         // in [-1, 1]
//   std::vector<double> all = blanc.eval_pairs(documents, summaries);
//
//   blanc_help::BlancHelp gap6(lm, {.gap = 6, .measure = "improve"});
//
// Method, for one (document, summary) pair: both texts are NFKD-normalised and split into
// sentences; every document sentence is scored on its own. Its tokens are masked evenly (every
// gap-th eligible token, one masking per offset), and each masking gives two inputs: the
// summary followed by the masked sentence ("help"), and as many filler tokens as the summary
// has tokens followed by the masked sentence ("filler"). The top-1 prediction at each masked
// position is right when its token string equals the original. Over all masked tokens of all
// sentences, S[f][h] counts the tokens that the filler input got right (f) and the help input
// got right (h); "relative" is (S01 - S10) / total, "improve" is S01 / (S00 + S11 + S01), and
// both are 0 when nothing was masked. There is no randomness.
//
// Cost: two model passes per (sentence, offset) with at least one masked token. Inputs are
// sent to the model in batches of at most inference_batch_size, across sentences and pairs:
// the larger a batch, the better a transformer model packs it into batched passes on all its
// workers. Scores do not depend on it.
//
// A BlancHelp holds a const reference to its model, which must outlive it; its operations
// are const and thread-safe when the model is.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "models/masked_lm.hpp"

namespace blanc_help {

// The model BLANC-help asks lives with the other models.
using models::MaskedInput;
using models::MaskedLm;

// Sentence splitter: text to its sentences in order.
using SentenceSplitter = std::function<std::vector<std::string>(std::string_view)>;

struct BlancHelpOptions {
  int gap = 2;                         // every gap-th eligible token is masked (the paper used 6)
  int min_token_length_normal = 4;     // a whole word is masked when at least this long
  int min_token_length_lead = 2;       // a word-initial piece (followed by "##...") likewise
  int min_token_length_followup = 100; // a "##" continuation piece, length without "##"
  std::string filler_token = ".";      // stands for every summary token in the filler input
  std::string help_sep = "";           // text put between summary and sentence; "" for none
  std::string measure = "relative";    // "relative" or "improve"
  // Longest input, special tokens included; 0 takes the model's max_input_length().
  size_t max_input_length = 512;
  // A sentence longer than the limit is cut from its end, but never below this many tokens;
  // the summary is cut after that.
  size_t min_sentence_tokens_kept = 100;
  // Masked inputs (two per masking) one model call is handed at most.
  size_t inference_batch_size = 4096;
  // Empty: text::sent_tokenize (English Punkt). sentence_splitter("de") gives German Punkt.
  SentenceSplitter sentence_splitter = {};
};

// Punkt with the parameters of a language named by its ISO 639-1 code or English name, in
// any letter case ("de", "german"); empty, the default splitter, for English. host::ValueError
// for an unknown language, listing the known ones.
SentenceSplitter sentence_splitter(std::string_view language);

// The ISO 639-1 code of a language named as sentence_splitter takes it ("German" -> "de").
std::string language_code(std::string_view language);

// Masked-token tallies: s[f][h], f = the filler input predicted the token, h = the help
// input did.
struct BlancCounts {
  long long s[2][2] = {{0, 0}, {0, 0}};

  long long total() const { return s[0][0] + s[0][1] + s[1][0] + s[1][1]; }
  // (S01 - S10) / total; 0 when nothing was masked.
  double relative() const;
  // S01 / (S00 + S11 + S01); 0 when that is 0.
  double improve() const;
  BlancCounts& operator+=(const BlancCounts& other);
  friend bool operator==(const BlancCounts&, const BlancCounts&) = default;
};

// The two inputs of one masking of one sentence, before ids are assigned: token strings
// with the special tokens, and the masked positions.
struct MaskingInputs {
  std::vector<std::string> help;
  std::vector<std::string> filler;
  std::vector<size_t> masked_positions;
  std::vector<std::string> answers;  // the original token at each masked position
};

class BlancHelp {
 public:
  // host::ValueError for a gap below 1, an unknown measure, a batch size of 0, or a filler
  // token the model does not tokenize to exactly one token.
  explicit BlancHelp(const MaskedLm& model, BlancHelpOptions options = {});

  // The BLANC-help score of one pair, by the chosen measure.
  double eval_once(std::string_view document, std::string_view summary) const;
  // One score per pair, in order; host::ValueError when the sequences differ in length.
  std::vector<double> eval_pairs(const std::vector<std::string>& documents,
                                 const std::vector<std::string>& summaries) const;
  // The tallies behind eval_once.
  BlancCounts counts(std::string_view document, std::string_view summary) const;

  // The steps, exposed for checking each on its own.

  // Whether each token of a sentence may be masked (length rules of the options).
  std::vector<bool> eligible(const std::vector<std::string>& sentence) const;
  // The maskings of a sentence: for each offset m < min(gap, size), the eligible positions i
  // with i % g == m; maskings without a position are left out.
  std::vector<std::vector<size_t>> maskings(const std::vector<std::string>& sentence) const;
  // Cuts a sentence and the summary (given by its sentences' tokens) to the input limit:
  // the sentence first, from its end and down to min_sentence_tokens_kept, then the summary,
  // keeping whole leading sentences, or the tail of the first one when not even it fits.
  // Returns the summary tokens kept; `sentence` is cut in place.
  std::vector<std::string> truncate(std::vector<std::string>& sentence,
                                    const std::vector<std::vector<std::string>>& summary) const;
  // The inputs of every masking of one (already truncated) sentence.
  std::vector<MaskingInputs> inputs_for_sentence(const std::vector<std::string>& sentence,
                                                 const std::vector<std::string>& summary) const;

  const BlancHelpOptions& options() const { return options_; }
  const MaskedLm& model() const { return model_; }

 private:
  std::vector<BlancCounts> count_all(const std::vector<std::string_view>& documents,
                                     const std::vector<std::string_view>& summaries) const;
  double measure(const BlancCounts& c) const;
  std::vector<std::string> split_sentences(const std::string& text) const;

  const MaskedLm& model_;
  BlancHelpOptions options_;
  std::vector<std::string> sep_tokens_;
  size_t max_length_ = 512;
  bool improve_ = false;
};

// Unicode NFKD of UTF-8 text (malformed bytes become U+FFFD).
std::string nfkd(std::string_view text);

// Length of UTF-8 text in code points.
size_t code_point_length(std::string_view text);

}  // namespace blanc_help
