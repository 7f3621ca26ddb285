// Tokenizers of Hugging Face encoder models, read from a model directory's tokenizer.json
// (WordPiece, byte-level BPE or Unigram, with their normalisers, pre-tokenizers and
// post-processors), or from a SentencePiece spm.model (DeBERTa-v2/v3 directories often carry
// only that), or from a BERT vocab.txt.
//
//   auto tok = models::transformer::Tokenizer::from_directory("models/bert-base-uncased");
//   auto enc = tok->encode("Hello world");            // ids 101 7592 2088 102
//   auto pair = tok->encode_pair("A man sleeps.", "A person rests.",
//                                {.max_length = 512});
//   std::string_view piece = tok->id_to_token(enc.ids[2]);   // "world"
//
// Results equal those of the Hugging Face tokenizers library on the same files (checked
// against its public test vectors): special tokens written in the text stay whole, a
// WordPiece word that cannot be matched becomes one unknown token, an unknown character run
// in a Unigram model becomes one unknown token (never byte pieces).
//
// A Tokenizer is immutable after loading and safe to use from many threads at once.
// Failures to load are host::ValueError naming the file and, for an unsupported component,
// its type.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace models::transformer {

struct Encoding {
  std::vector<int> ids;
  std::vector<int> type_ids;          // segment of each token: 0 for the first text, 1 for the second
  std::vector<std::string> tokens;    // the vocabulary string of each id
  std::vector<bool> special;          // true for tokens added by the post-processor
};

enum class Truncation {
  kLongestFirst,  // trim the longer of the two texts first, as Hugging Face longest_first
  kOnlyFirst,     // trim only the first text; host::ValueError when that is not enough
  kOnlySecond,    // trim only the second text; host::ValueError when that is not enough
};

struct EncodeOptions {
  bool add_special_tokens = true;
  int max_length = 0;  // total tokens including special ones; 0: no truncation
  Truncation truncation = Truncation::kLongestFirst;
};

enum class TokenizerModel { kWordPiece, kBpe, kUnigram };

class Tokenizer {
 public:
  // tokenizer.json if present, else spm.model (with tokenizer_config.json, added_tokens.json
  // and special_tokens_map.json when present), else XLM-R's sentencepiece.bpe.model, else
  // ALBERT's spiece.model, else vocab.txt. host::ValueError when the directory has none.
  static std::shared_ptr<const Tokenizer> from_directory(const std::string& dir);
  static std::shared_ptr<const Tokenizer> from_file(const std::string& tokenizer_json_path);
  static std::shared_ptr<const Tokenizer> from_json(const std::string& json_text,
                                                    const std::string& label = "<tokenizer.json>");
  struct SentencePieceOptions {
    bool lowercase = false;                       // tokenizer_config.json do_lower_case
    std::vector<std::pair<std::string, int>> extra_tokens = {};  // added tokens, e.g. {"[MASK]", 128000}
    // XLM-RoBERTa / CamemBERT numbering (sentencepiece.bpe.model): <s> <pad> </s> <unk> as
    // 0-3, the model's pieces after them shifted by one, <mask> last; <s> A </s></s> B </s>.
    bool fairseq_ids = false;
    // ALBERT (spiece.model): accents removed (NFKD, then the combining marks dropped) unless
    // tokenizer_config.json keep_accents, and TeX quotes `` and '' read as ".
    bool strip_accents = false;
    bool tex_quotes = false;
    // T5 (spiece.model of a T5 checkpoint): the pipeline of its tokenizer.json, nothing
    // stripped or lower-cased; <pad> </s> <unk> and `extra_ids` sentinels after the pieces
    // (<extra_id_0> last); A </s> (B </s>).
    bool t5 = false;
    int extra_ids = 100;
  };
  static std::shared_ptr<const Tokenizer> from_sentencepiece(const std::string& spm_model_path,
                                                             const SentencePieceOptions& options);

  Encoding encode(std::string_view text, const EncodeOptions& options = {}) const;
  Encoding encode_pair(std::string_view first, std::string_view second,
                       const EncodeOptions& options = {}) const;

  // The model's ids of a text without special tokens and without truncation.
  std::vector<int> tokenize_ids(std::string_view text) const;

  // Applies the post-processor (special tokens, type ids) to already tokenized texts;
  // `second` may be null. No truncation.
  Encoding build_inputs(const std::vector<int>& first, const std::vector<int>* second) const;

  // Special tokens the post-processor adds to one text or to a pair.
  int num_special_tokens(bool pair) const;

  std::size_t vocab_size() const;  // model vocabulary plus added tokens
  std::optional<int> token_to_id(std::string_view token) const;
  // The token string of an id; "" for an id outside the vocabulary.
  std::string_view id_to_token(int id) const;

  TokenizerModel model() const;
  // The WordPiece continuation prefix ("##"); "" for other models.
  const std::string& continuing_subword_prefix() const;

  // Ids of the special tokens; -1 when the tokenizer has none. For BERT: [CLS] [SEP] [MASK]
  // [PAD] [UNK]; for RoBERTa <s> </s> <mask> <pad> <unk>.
  int cls_id() const;
  int sep_id() const;
  int mask_id() const;
  int pad_id() const;
  int unk_id() const;

  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  struct Impl;
  explicit Tokenizer(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Hugging Face's longest_first rule on two lengths: the new lengths for a budget of
// `max_tokens` (special tokens excluded). (4, 4) with 7 gives (3, 4).
std::pair<int, int> truncate_longest_first(int first, int second, int max_tokens);

}  // namespace models::transformer
