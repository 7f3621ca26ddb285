// libFuzzer target: arbitrary bytes (invalid UTF-8 included) as the text of the WordPiece,
// byte-level BPE and Unigram tokenizers of tests/data/tokenizers; every id is in the vocabulary.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "models/transformer/tokenizer.hpp"

namespace {

const std::string kData = LLM_METRICS_TEST_DATA_DIR;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace mt = models::transformer;
  static const std::shared_ptr<const mt::Tokenizer> tokenizers[] = {
      mt::Tokenizer::from_file(kData + "/tokenizers/bert-base-uncased/tokenizer.json"),
      mt::Tokenizer::from_file(kData + "/tokenizers/roberta-base/tokenizer.json"),
      mt::Tokenizer::from_directory(kData + "/tokenizers/deberta-v3"),
  };
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::size_t half = size / 2;
  for (const auto& tok : tokenizers) {
    const auto enc = tok->encode_pair(text.substr(0, half), text.substr(half), {.max_length = 64});
    for (int id : enc.ids) {
      if (id < 0 || static_cast<std::size_t>(id) >= tok->vocab_size()) std::abort();
    }
  }
  return 0;
}
