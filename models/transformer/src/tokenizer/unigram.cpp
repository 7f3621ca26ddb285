/*
 * Splits a string into the vocabulary pieces whose scores add up to the highest total. The
 * constructor derives the penalty for unknown characters and the longest piece length; tokenize
 * runs forward over byte positions, then follows the best steps back from the end. With scores a
 * -1, b -2 and ab -2.5, "ab" stays one piece, because -2.5 beats -3. The model refers to the
 * vocabulary without owning it, so the vocabulary must outlive it.
 */
#include <algorithm>
#include <limits>

#include "tokenizer/components.hpp"
#include "tokenizer/unicode.hpp"

namespace models::transformer::tokenizer {

namespace {

class UnigramModel final : public Model {
 public:
  UnigramModel(const Vocabulary& vocab, std::vector<float> scores, int unk)
      : vocab_(vocab), scores_(std::move(scores)), unk_(unk) {
    float mn = 0.0f;
    for (float s : scores_) mn = std::min(mn, s);
    // Ten below the lowest score, or below 0 if none is negative: a minimum of -12.5 gives -22.5.
    unk_score_ = mn - 10.0f;
    for (const auto& [t, id] : vocab_.ids) {
      // Ids without a score are left out here and in tokenize, where they would index past
      // scores_.
      if (id < static_cast<int>(scores_.size())) max_len_ = std::max(max_len_, t.size());
    }
  }
  // Viterbi over the lattice of vocabulary pieces; a character with no one-character piece
  // gets an unknown node, and adjacent unknowns are fused into one token.
  void tokenize(const std::string& s, std::vector<int>& ids) const override {
    const std::size_t n = s.size();
    if (n == 0) return;
    struct Best {
      double score = -std::numeric_limits<double>::infinity();
      std::size_t from = 0;
      int id = -1;
    };
    // best[i] describes the best path that covers the first i bytes: its score, where its last
    // piece starts, and that piece's id.
    std::vector<Best> best(n + 1);
    best[0].score = 0.0;
    std::string_view sv(s);
    for (std::size_t b = 0; b < n;) {
      std::size_t clen = static_cast<std::size_t>(unicode::sequence_length(static_cast<unsigned char>(s[b])));
      if (b + clen > n) clen = n - b;
      if (best[b].score > -std::numeric_limits<double>::infinity()) {
        bool single = false;
        for (std::size_t len = 1; len <= max_len_ && b + len <= n; ++len) {
          auto it = vocab_.ids.find(std::string(sv.substr(b, len)));
          if (it == vocab_.ids.end() || it->second >= static_cast<int>(scores_.size())) continue;
          const double sc = best[b].score + scores_[static_cast<std::size_t>(it->second)];
          // On a tie the path found first stays.
          if (sc > best[b + len].score) best[b + len] = {sc, b, it->second};
          if (len == clen) single = true;
        }
        // This step keeps the next character boundary reachable, and so the end of the string,
        // from which the path is read back.
        if (!single) {
          const double sc = best[b].score + unk_score_;
          if (sc > best[b + clen].score) best[b + clen] = {sc, b, unk_};
        }
      }
      b += clen;
    }
    std::vector<int> path;
    for (std::size_t e = n; e > 0; e = best[e].from) path.push_back(best[e].id);
    std::reverse(path.begin(), path.end());
    bool previous_unknown = false;
    for (int id : path) {
      if (id == unk_ && previous_unknown) continue;
      previous_unknown = id == unk_;
      ids.push_back(id);
    }
  }

 private:
  const Vocabulary& vocab_;
  std::vector<float> scores_;
  int unk_;
  float unk_score_ = -10.0f;
  std::size_t max_len_ = 1;
};

}  // namespace

std::unique_ptr<Model> unigram_model(const Vocabulary& vocab, std::vector<float> scores, int unk) {
  return std::make_unique<UnigramModel>(vocab, std::move(scores), unk);
}

}  // namespace models::transformer::tokenizer
