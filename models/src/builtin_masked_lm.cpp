/*
 * Fills masked words from the text around them, without trained weights: a candidate for a gap is
 * a word elsewhere in the same input that shares a neighbour with it. Text passes through tokenize
 * and token_ids to become ids, predict_masked guesses ids for the masked positions, and
 * id_to_token turns them back into words. The vocabulary starts with five special tokens and grows
 * as token_ids meets new words, so an id has meaning only within the instance that issued it.
 */
#include "models/builtin_masked_lm.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "host/errors.hpp"
#include "text/bert_chars.hpp"

namespace models {

namespace {

using text::bert::is_cjk;
using text::bert::is_control;
using text::bert::is_punctuation;
using text::bert::is_whitespace;

}  // namespace

// tokens[ids[t]] == t holds for each interned token: ids are dense, start at 0 and are never
// removed or renumbered.
struct BuiltinMaskedLm::Vocabulary {
  mutable std::shared_mutex mu;
  std::unordered_map<std::string, int> ids;
  std::vector<std::string> tokens;

  int intern(const std::string& token) {
    {
      std::shared_lock lock(mu);
      auto it = ids.find(token);
      if (it != ids.end()) return it->second;
    }
    // Another thread may have added the token between the two locks, so emplace looks again. The
    // loser of that race gets the existing id and must not push to tokens, or later ids would no
    // longer match their positions.
    std::unique_lock lock(mu);
    auto [it, inserted] = ids.emplace(token, static_cast<int>(tokens.size()));
    if (inserted) tokens.push_back(token);
    return it->second;
  }
};

BuiltinMaskedLm::BuiltinMaskedLm() : vocab_(std::make_unique<Vocabulary>()) {
  // The order gives [PAD] to [MASK] the ids 0 to 4; predict_one relies on kUnk and kFirstWord
  // agreeing with it.
  for (const char* special : {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"}) vocab_->intern(special);
}

BuiltinMaskedLm::~BuiltinMaskedLm() = default;

std::vector<std::string> BuiltinMaskedLm::tokenize(std::string_view text) const {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status))
    throw host::ImportError(std::string("ICU NFD normaliser unavailable: ") + u_errorName(status));
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the machine's settings. NFD then splits "é"
  // into "e" and U+0301, and the loop below drops the mark.
  u.toLower(icu::Locale::getRoot());
  u = nfd->normalize(u, status);
  if (U_FAILURE(status)) throw host::ValueError(std::string("NFD failed: ") + u_errorName(status));

  std::vector<std::string> out;
  std::string word;
  const auto end_word = [&] {
    if (!word.empty()) out.push_back(std::move(word));
    word.clear();
  };
  const auto append = [](std::string& s, UChar32 c) {
    char buf[U8_MAX_LENGTH];
    int32_t n = 0;
    UBool error = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, U8_MAX_LENGTH, c, error);
    if (!error) s.append(buf, static_cast<size_t>(n));
  };
  for (int32_t i = 0; i < u.length();) {
    const UChar32 c = u.char32At(i);
    i += U16_LENGTH(c);
    // Dropped without ending the word, so the letters on either side join. U+FFFD is what fromUTF8
    // puts for malformed bytes.
    if (c == 0 || c == 0xFFFD || is_control(c)) continue;
    if (u_charType(c) == U_NON_SPACING_MARK) continue;  // accents, after NFD
    if (is_whitespace(c)) {
      end_word();
    } else if (is_punctuation(c) || is_cjk(c)) {
      end_word();
      std::string single;
      append(single, c);
      out.push_back(std::move(single));
    } else {
      append(word, c);
    }
  }
  end_word();
  return out;
}

std::vector<int> BuiltinMaskedLm::token_ids(const std::vector<std::string>& tokens) const {
  std::vector<int> out;
  out.reserve(tokens.size());
  for (const std::string& t : tokens) out.push_back(vocab_->intern(t));
  return out;
}

std::string BuiltinMaskedLm::id_to_token(int id) const {
  std::shared_lock lock(vocab_->mu);
  if (id < 0 || static_cast<size_t>(id) >= vocab_->tokens.size())
    throw host::IndexError("token id " + std::to_string(id) + " is outside the vocabulary of " +
                           std::to_string(vocab_->tokens.size()) + " tokens");
  // Copied out while the lock is held, since a concurrent intern may reallocate tokens.
  return vocab_->tokens[static_cast<size_t>(id)];
}

size_t BuiltinMaskedLm::vocab_size() const {
  std::shared_lock lock(vocab_->mu);
  return vocab_->tokens.size();
}

std::vector<int> BuiltinMaskedLm::predict_one(const MaskedInput& input) const {
  const std::vector<int>& ids = input.ids;
  const size_t n = ids.size();
  // Special tokens are neither context nor candidates, so two masks side by side tell each other
  // nothing.
  const auto visible = [&](size_t j) { return ids[j] >= kFirstWord; };
  std::vector<int> out;
  out.reserve(input.masked_positions.size());
  // Candidates in order of first occurrence, so that ties go to the token seen first.
  std::vector<std::pair<int, int>> scores;
  for (size_t p : input.masked_positions) {
    if (p >= n) throw host::IndexError("masked position " + std::to_string(p) +
                                       " is outside an input of " + std::to_string(n) + " tokens");
    const int left = p > 0 && visible(p - 1) ? ids[p - 1] : -1;
    const int right = p + 1 < n && visible(p + 1) ? ids[p + 1] : -1;
    scores.clear();
    for (size_t j = 0; j < n; ++j) {
      if (!visible(j)) continue;
      const bool l = left >= 0 && j > 0 && ids[j - 1] == left;
      const bool r = right >= 0 && j + 1 < n && ids[j + 1] == right;
      if (!l && !r) continue;
      // One match on both sides outweighs three on one side: in "the cat sat. the dog ran. the
      // [MASK] sat", "cat" gets 4 and "dog" 1.
      const int s = l && r ? 4 : 1;
      auto it = std::find_if(scores.begin(), scores.end(),
                             [&](const auto& e) { return e.first == ids[j]; });
      if (it == scores.end())
        scores.emplace_back(ids[j], s);
      else
        it->second += s;
    }
    // Without a candidate the answer stays kUnk.
    int best = kUnk, best_score = 0;
    for (const auto& [token, s] : scores)
      if (s > best_score) best = token, best_score = s;
    out.push_back(best);
  }
  return out;
}

std::vector<std::vector<int>> BuiltinMaskedLm::predict_masked(const std::vector<MaskedInput>& batch) const {
  std::vector<std::vector<int>> out;
  out.reserve(batch.size());
  for (const MaskedInput& in : batch) out.push_back(predict_one(in));
  return out;
}

}  // namespace models
