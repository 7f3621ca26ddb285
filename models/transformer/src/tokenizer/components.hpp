// The stages of a tokenizer and the factories that build them: normalisers (normalizers.cpp),
// pre-tokenizers (pre_tokenizers.cpp) and the three models (wordpiece.cpp, bpe.cpp,
// unigram.cpp). Internal to the engine; Tokenizer (tokenizer.hpp) is the public face and
// loaders.cpp assembles one from a file. A new component is a class in the file of its
// stage plus a line in that stage's factory.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/errors.hpp"

namespace models::transformer::tokenizer {

// Texts as code points while a stage works on them, UTF-8 between stages.
using U32 = std::u32string;

inline const std::string kMetaspace = "\xe2\x96\x81";  // U+2581

// ---- Normalisers -----------------------------------------------------------------------------

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual std::string apply(const std::string& text) const = 0;
};

// The normaliser a tokenizer.json "normalizer" object describes; null for JSON null.
// host::ValueError naming an unsupported type.
std::unique_ptr<Normalizer> make_normalizer(const nlohmann::json& j, const std::string& label);

// The pieces of the pipeline a SentencePiece model implies.
std::unique_ptr<Normalizer> lowercase_normalizer();
std::unique_ptr<Normalizer> strip_normalizer(bool left, bool right);
std::unique_ptr<Normalizer> precompiled_normalizer(std::string charsmap);
std::unique_ptr<Normalizer> replace_normalizer(std::string pattern, bool is_regex, std::string content);
std::unique_ptr<Normalizer> sequence_normalizer(std::vector<std::unique_ptr<Normalizer>> parts);

// ---- Pre-tokenizers --------------------------------------------------------------------------

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Splits each piece further; `first` says whether the pieces begin the input text.
  virtual void apply(std::vector<std::string>& pieces, bool first) const = 0;
};

// The pre-tokenizer a tokenizer.json "pre_tokenizer" object describes; null for JSON null.
std::unique_ptr<PreTokenizer> make_pre_tokenizer(const nlohmann::json& j, const std::string& label);

enum class MetaspacePrepend { kAlways, kFirst, kNever };
std::unique_ptr<PreTokenizer> metaspace_pre_tokenizer(std::string replacement, MetaspacePrepend prepend,
                                                      bool split);

// ---- Models ----------------------------------------------------------------------------------

struct Vocabulary {
  std::unordered_map<std::string, int> ids;
  std::vector<std::string> tokens;

  void add(const std::string& token, int id) {
    if (id < 0 || id > (1 << 24)) throw host::ValueError("token id " + std::to_string(id) + " out of range");
    ids.emplace(token, id);
    if (static_cast<std::size_t>(id) >= tokens.size()) tokens.resize(static_cast<std::size_t>(id) + 1);
    if (tokens[static_cast<std::size_t>(id)].empty()) tokens[static_cast<std::size_t>(id)] = token;
  }
  int find(std::string_view t) const {
    auto it = ids.find(std::string(t));
    return it == ids.end() ? -1 : it->second;
  }
};

class Model {
 public:
  virtual ~Model() = default;
  virtual void tokenize(const std::string& piece, std::vector<int>& ids) const = 0;
};

// Each model keeps a reference to the vocabulary, which its owner (Tokenizer::Impl) outlives.
std::unique_ptr<Model> wordpiece_model(const Vocabulary& vocab, int unk, std::string prefix, int max_chars);
// `ranks`: "left right" -> merge priority (lower first).
std::unique_ptr<Model> bpe_model(const Vocabulary& vocab, std::unordered_map<std::string, int> ranks, int unk);
// scores[id] for ids below scores.size(); higher ids (added tokens) are not pieces.
std::unique_ptr<Model> unigram_model(const Vocabulary& vocab, std::vector<float> scores, int unk);

}  // namespace models::transformer::tokenizer
