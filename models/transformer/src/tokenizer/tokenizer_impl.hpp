// What a loaded Tokenizer holds, shared by tokenizer.cpp (encoding) and loaders.cpp (reading
// tokenizer.json, spm.model or vocab.txt). Internal to the engine.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/components.hpp"
#include "models/transformer/tokenizer.hpp"

namespace models::transformer {

namespace tokenizer {

struct TemplateItem {
  bool special = false;
  std::string name;   // special token name
  int sequence = 0;   // 0 = A, 1 = B
  int type_id = 0;
};

struct AddedToken {
  std::string content;
  int id = 0;
  bool special = false;
  bool lstrip = false;
  bool rstrip = false;
  bool single_word = false;
};

}  // namespace tokenizer

struct Tokenizer::Impl {
  std::string label;
  TokenizerModel kind = TokenizerModel::kWordPiece;
  tokenizer::Vocabulary vocab;
  std::vector<tokenizer::AddedToken> added;
  std::unique_ptr<tokenizer::Normalizer> normalizer;
  std::unique_ptr<tokenizer::PreTokenizer> pre_tokenizer;
  std::unique_ptr<tokenizer::Model> model;
  std::string subword_prefix;
  bool has_template = false;
  std::vector<tokenizer::TemplateItem> single, pair;
  std::map<std::string, std::vector<int>> special_ids;
  int cls = -1, sep = -1, mask = -1, pad = -1, unk = -1;

  // Looks up the ids of [CLS]/<s> and the other special tokens in the vocabulary.
  void find_specials();
  // The ids of a text: added tokens whole, the rest through normaliser, pre-tokenizer, model.
  std::vector<int> tokenize(std::string_view text) const;
  // The post-processor's template applied to tokenized texts.
  Encoding build(const std::vector<int>& a, const std::vector<int>* b, bool add_special) const;
  int specials(bool is_pair) const;

 private:
  void segment_ids(const std::string& text, bool first, std::vector<int>& ids) const;
};

}  // namespace models::transformer
