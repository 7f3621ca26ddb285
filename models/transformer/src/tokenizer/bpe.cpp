/*
 * Splits a word into UTF-8 characters, then keeps joining the adjacent pair of lowest rank until
 * no neighbouring pair has one, and looks up what remains in the vocabulary. The vocabulary is
 * held by reference and must outlive the model, while the ranks are owned. Ids are appended, so
 * earlier contents of the output stay.
 */
#include <limits>

#include "tokenizer/components.hpp"
#include "tokenizer/unicode.hpp"

namespace models::transformer::tokenizer {

namespace {

class BpeModel final : public Model {
 public:
  BpeModel(const Vocabulary& vocab, std::unordered_map<std::string, int> ranks, int unk)
      : vocab_(vocab), ranks_(std::move(ranks)), unk_(unk) {}
  void tokenize(const std::string& word, std::vector<int>& ids) const override {
    std::vector<std::string> sym;
    for (std::size_t i = 0; i < word.size();) {
      std::size_t len = static_cast<std::size_t>(unicode::sequence_length(static_cast<unsigned char>(word[i])));
      // A sequence cut off by the end of the word becomes one shorter symbol.
      if (i + len > word.size()) len = word.size() - i;
      sym.push_back(word.substr(i, len));
      i += len;
    }
    std::string key;
    // With ranks "l o" 0 and "lo w" 1, "low" goes from l, o, w to lo, w and then to low.
    while (sym.size() > 1) {
      int best = std::numeric_limits<int>::max();
      std::size_t at = 0;
      for (std::size_t i = 0; i + 1 < sym.size(); ++i) {
        key.assign(sym[i]).append(" ").append(sym[i + 1]);
        auto it = ranks_.find(key);
        if (it != ranks_.end() && it->second < best) {
          best = it->second;
          at = i;
        }
      }
      if (best == std::numeric_limits<int>::max()) break;
      // Merge every occurrence of the best pair, left to right.
      const std::string a = sym[at];
      const std::string b = sym[at + 1];
      std::vector<std::string> next;
      for (std::size_t i = 0; i < sym.size();) {
        // Matches do not overlap: joining a with a turns a, a, a into aa, a.
        if (i + 1 < sym.size() && sym[i] == a && sym[i + 1] == b) {
          next.push_back(a + b);
          i += 2;
        } else {
          next.push_back(sym[i]);
          ++i;
        }
      }
      sym.swap(next);
    }
    for (const auto& s : sym) {
      const int id = vocab_.find(s);
      if (id >= 0) {
        ids.push_back(id);
      } else if (unk_ >= 0) {
        ids.push_back(unk_);
      }
    }
  }

 private:
  const Vocabulary& vocab_;
  std::unordered_map<std::string, int> ranks_;
  int unk_;
};

}  // namespace

std::unique_ptr<Model> bpe_model(const Vocabulary& vocab, std::unordered_map<std::string, int> ranks, int unk) {
  return std::make_unique<BpeModel>(vocab, std::move(ranks), unk);
}

}  // namespace models::transformer::tokenizer
