
/*
 * Splits a word greedily into the longest vocabulary pieces from left to right, with a prefix on
 * every piece after the first. If some part matches nothing, the whole word becomes one unknown
 * token. The vocabulary is held by reference and must outlive the model.
 */
#include "tokenizer/components.hpp"
#include "tokenizer/unicode.hpp"

namespace models::transformer::tokenizer {

namespace {

class WordPieceModel final : public Model {
 public:
  WordPieceModel(const Vocabulary& vocab, int unk, std::string prefix, int max_chars)
      : vocab_(vocab), unk_(unk), prefix_(std::move(prefix)), max_chars_(max_chars) {}
  void tokenize(const std::string& word, std::vector<int>& ids) const override {
    const U32 chars = unicode::decode(word);
    // The limit counts characters, not bytes.
    if (static_cast<int>(chars.size()) > max_chars_) {
      ids.push_back(unk_);
      return;
    }
    // Byte offset of every character boundary.
    std::vector<std::size_t> at(chars.size() + 1, 0);
    for (std::size_t i = 0, b = 0; i < chars.size(); ++i) {
      b += chars[i] < 0x80 ? 1 : chars[i] < 0x800 ? 2 : chars[i] < 0x10000 ? 3 : 4;
      at[i + 1] = b;
    }
    // Encoded again because a malformed byte became U+FFFD, three bytes long, and the offsets in
    // at fit only this form.
    const std::string w = unicode::encode(chars);
    const std::size_t mark = ids.size();
    std::size_t start = 0;
    std::string candidate;
    while (start < chars.size()) {
      int found = -1;
      std::size_t end = chars.size();
      // With prefix "##" and the pieces play and ##ing, "playing" is shortened until play matches,
      // then ##ing takes the rest.
      for (; end > start; --end) {
        candidate.assign(start > 0 ? prefix_ : std::string());
        candidate.append(w, at[start], at[end] - at[start]);
        found = vocab_.find(candidate);
        if (found >= 0) break;
      }
      if (found < 0) {
        // Drops the pieces already added for this word but keeps those of earlier words.
        ids.resize(mark);
        ids.push_back(unk_);
        return;
      }
      ids.push_back(found);
      start = end;
    }
  }

 private:
  const Vocabulary& vocab_;
  int unk_;
  std::string prefix_;
  int max_chars_;
};

}  // namespace

std::unique_ptr<Model> wordpiece_model(const Vocabulary& vocab, int unk, std::string prefix, int max_chars) {
  return std::make_unique<WordPieceModel>(vocab, unk, std::move(prefix), max_chars);
}

}  // namespace models::transformer::tokenizer
