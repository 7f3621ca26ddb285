/*
 * Builds tokenizers from a tokenizer.json, a SentencePiece model or a model directory, and turns
 * text into token ids with them. Text is first cut around added tokens; each stretch between them
 * passes through the normaliser, the pre-tokenizer and the model, and a template then places
 * special tokens around the result. The factories fill an Impl in a fixed order (vocabulary,
 * model, added tokens, stages, template, special ids) and wrap it in a const Tokenizer. After that
 * the public methods only read it. Unsupported stage or model types are rejected at load time,
 * because leaving one out would change the ids.
 */
#include "models/transformer/tokenizer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <unordered_map>

#include "host/errors.hpp"
#include "sentencepiece_model.hpp"
#include "unicode.hpp"

namespace models::transformer {

using nlohmann::json;

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw host::ValueError("cannot read tokenizer file '" + path + "'");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Texts as code points while a stage works on them, UTF-8 between stages.
using U32 = std::u32string;

// Three bytes in UTF-8, so code that searches for it steps by its size and not by one.
const std::string kMetaspace = "\xe2\x96\x81";  // U+2581

// ---- Normalisers -----------------------------------------------------------------------------

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual std::string apply(const std::string& text) const = 0;
};

// The stages run in a fixed order: cleaning, spacing of CJK characters, accent removal,
// lowercasing. With all of them on, a tab becomes a space and U+00C9 ends as "e". Each switch
// works independently of the others.
class BertNormalizer final : public Normalizer {
 public:
  BertNormalizer(bool clean, bool chinese, bool strip_accents, bool lowercase)
      : clean_(clean), chinese_(chinese), strip_(strip_accents), lower_(lowercase) {}
  std::string apply(const std::string& text) const override {
    U32 s = unicode::decode(text);
    U32 t;
    t.reserve(s.size());
    for (char32_t c : s) {
      if (clean_) {
        // Dropped without a trace, so the characters on either side become neighbours; white space
        // is instead turned into a plain space and still separates words.
        if (c == 0 || c == 0xfffd || unicode::is_bert_control(c)) continue;
        if (unicode::is_bert_whitespace(c)) c = ' ';
      }
      if (chinese_ && unicode::is_cjk(c)) {
        // The spaces make each CJK character a word of its own once the text is split on white
        // space.
        t.push_back(' ');
        t.push_back(c);
        t.push_back(' ');
      } else {
        t.push_back(c);
      }
    }
    if (strip_) {
      // Decomposition comes first because a precomposed letter is not itself a mark: U+00E9
      // becomes "e" plus U+0301, and only then can the mark be removed. The text is not composed
      // again afterwards.
      U32 d = unicode::normalize(t, unicode::Form::kNfd);
      t.clear();
      for (char32_t c : d) {
        if (!unicode::is_mark(c)) t.push_back(c);
      }
    }
    if (lower_) {
      U32 l;
      l.reserve(t.size());
      // Appends rather than replaces, since a lowercase form can be longer than one code point, as
      // for U+0130.
      for (char32_t c : t) unicode::append_lower(l, c);
      t.swap(l);
    }
    return unicode::encode(t);
  }

 private:
  bool clean_, chinese_, strip_, lower_;
};

class LowercaseNormalizer final : public Normalizer {
 public:
  std::string apply(const std::string& text) const override {
    U32 l;
    for (char32_t c : unicode::decode(text)) unicode::append_lower(l, c);
    return unicode::encode(l);
  }
};

// Removes only marks that are code points of their own. A precomposed U+00E9 passes unchanged, so
// a decomposing normaliser has to run before this one.
class StripAccentsNormalizer final : public Normalizer {
 public:
  std::string apply(const std::string& text) const override {
    U32 t;
    for (char32_t c : unicode::decode(text)) {
      if (!unicode::is_mark(c)) t.push_back(c);
    }
    return unicode::encode(t);
  }
};

class UnicodeNormalizer final : public Normalizer {
 public:
  explicit UnicodeNormalizer(unicode::Form form) : form_(form) {}
  std::string apply(const std::string& text) const override {
    return unicode::encode(unicode::normalize(unicode::decode(text), form_));
  }

 private:
  unicode::Form form_;
};

// The left side is trimmed first and the right side stops at b, so text made up only of white
// space becomes empty and the range never turns negative.
class StripNormalizer final : public Normalizer {
 public:
  StripNormalizer(bool left, bool right) : left_(left), right_(right) {}
  std::string apply(const std::string& text) const override {
    U32 s = unicode::decode(text);
    std::size_t b = 0;
    std::size_t e = s.size();
    if (left_) {
      while (b < e && unicode::is_whitespace(s[b])) ++b;
    }
    if (right_) {
      while (e > b && unicode::is_whitespace(s[e - 1])) --e;
    }
    return unicode::encode(std::u32string_view(s).substr(b, e - b));
  }

 private:
  bool left_, right_;
};

class ReplaceNormalizer final : public Normalizer {
 public:
  ReplaceNormalizer(std::string pattern, bool is_regex, std::string content)
      : pattern_(std::move(pattern)), is_regex_(is_regex), content_(std::move(content)) {
    // Compiled once here, not on each call. A pattern the engine rejects throws std::regex_error,
    // which from_json() turns into a ValueError. Matching works on the UTF-8 bytes, not on code
    // points.
    if (is_regex_) regex_ = std::regex(pattern_, std::regex::ECMAScript | std::regex::optimize);
  }
  std::string apply(const std::string& text) const override {
    if (is_regex_) return std::regex_replace(text, regex_, content_);
    // An empty literal would be found again at the same position forever, as pos would not
    // advance.
    if (pattern_.empty()) return text;
    std::string out;
    std::size_t pos = 0;
    // Matches are taken left to right without overlap, and inserted content is not searched again:
    // replacing "aa" by "b" in "aaa" gives "ba".
    for (std::size_t hit; (hit = text.find(pattern_, pos)) != std::string::npos; pos = hit + pattern_.size()) {
      out.append(text, pos, hit - pos);
      out += content_;
    }
    out.append(text, pos, std::string::npos);
    return out;
  }

 private:
  std::string pattern_;
  bool is_regex_;
  std::string content_;
  std::regex regex_;
};

class PrependNormalizer final : public Normalizer {
 public:
  explicit PrependNormalizer(std::string p) : prefix_(std::move(p)) {}
  // Empty text stays empty, so the prefix alone never produces a token.
  std::string apply(const std::string& text) const override { return text.empty() ? text : prefix_ + text; }

 private:
  std::string prefix_;
};

class PrecompiledNormalizer final : public Normalizer {
 public:
  explicit PrecompiledNormalizer(std::string blob) : map_(std::move(blob)) {}
  std::string apply(const std::string& text) const override { return map_.normalize(text); }

 private:
  PrecompiledCharsmap map_;
};

// Each part sees the output of the one before, so the order in the file matters.
class SequenceNormalizer final : public Normalizer {
 public:
  explicit SequenceNormalizer(std::vector<std::unique_ptr<Normalizer>> parts) : parts_(std::move(parts)) {}
  std::string apply(const std::string& text) const override {
    std::string s = text;
    for (const auto& p : parts_) s = p->apply(s);
    return s;
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> parts_;
};

// ---- Pre-tokenizers --------------------------------------------------------------------------

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Splits each piece further; `first` says whether the pieces begin the input text.
  virtual void apply(std::vector<std::string>& pieces, bool first) const = 0;
};

// Rebuilds the list from what split_one appends for each piece. A piece for which it appends
// nothing disappears, which is how pieces of pure white space are dropped.
template <typename F>
void split_each(std::vector<std::string>& pieces, F&& split_one) {
  std::vector<std::string> out;
  for (const auto& p : pieces) split_one(p, out);
  pieces.swap(out);
}

// White space separates words and is dropped; each punctuation character becomes a piece by
// itself. "don't stop" gives "don", "'", "t" and "stop".
class BertPreTokenizer final : public PreTokenizer {
 public:
  void apply(std::vector<std::string>& pieces, bool) const override {
    split_each(pieces, [](const std::string& p, std::vector<std::string>& out) {
      std::string cur;
      for (char32_t c : unicode::decode(p)) {
        if (unicode::is_bert_whitespace(c)) {
          if (!cur.empty()) out.push_back(std::move(cur));
          // A moved-from string has an unspecified value, so it is cleared before it is used
          // again.
          cur.clear();
        } else if (unicode::is_bert_punctuation(c)) {
          if (!cur.empty()) out.push_back(std::move(cur));
          cur.clear();
          std::string one;
          unicode::append(one, c);
          out.push_back(std::move(one));
        } else {
          unicode::append(cur, c);
        }
      }
      if (!cur.empty()) out.push_back(std::move(cur));
    });
  }
};

// \w+|[^\w\s]+
class WhitespacePreTokenizer final : public PreTokenizer {
 public:
  void apply(std::vector<std::string>& pieces, bool) const override {
    split_each(pieces, [](const std::string& p, std::vector<std::string>& out) {
      std::string cur;
      int kind = 0;  // 0 none, 1 word, 2 other
      for (char32_t c : unicode::decode(p)) {
        // Word characters are tested first, then white space. A change of kind ends the current
        // piece, and white space adds nothing to it: "hi!! you" gives "hi", "!!" and "you".
        const int k = unicode::is_word(c) ? 1 : unicode::is_whitespace(c) ? 0 : 2;
        if (k != kind && !cur.empty()) {
          out.push_back(std::move(cur));
          cur.clear();
        }
        kind = k;
        if (k != 0) unicode::append(cur, c);
      }
      if (!cur.empty()) out.push_back(std::move(cur));
    });
  }
};

class WhitespaceSplitPreTokenizer final : public PreTokenizer {
 public:
  void apply(std::vector<std::string>& pieces, bool) const override {
    split_each(pieces, [](const std::string& p, std::vector<std::string>& out) {
      std::string cur;
      for (char32_t c : unicode::decode(p)) {
        if (unicode::is_whitespace(c)) {
          if (!cur.empty()) out.push_back(std::move(cur));
          cur.clear();
        } else {
          unicode::append(cur, c);
        }
      }
      if (!cur.empty()) out.push_back(std::move(cur));
    });
  }
};

// GPT-2's split: 's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
void gpt2_split(const U32& s, std::vector<std::string>& out) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  auto emit = [&](std::size_t b, std::size_t e) { out.push_back(unicode::encode(std::u32string_view(s).substr(b, e - b))); };
  auto other = [](char32_t c) { return !unicode::is_whitespace(c) && !unicode::is_letter(c) && !unicode::is_number(c); };
  while (i < n) {
    const char32_t c = s[i];
    if (c == '\'' && i + 1 < n) {
      const char32_t a = s[i + 1];
      // Contractions come first, as in the pattern's alternation, and whatever follows is not
      // examined: "'sun" splits into "'s" and "un". A space before the apostrophe prevents the
      // match, since the token then starts at the space.
      if (a == 's' || a == 't' || a == 'm' || a == 'd') {
        emit(i, i + 2);
        i += 2;
        continue;
      }
      if (i + 2 < n) {
        const char32_t b = s[i + 2];
        if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) {
          emit(i, i + 3);
          i += 3;
          continue;
        }
      }
    }
    // j skips at most one leading space, which stays part of the token. d is the character that
    // decides the class of the run; if it is white space too, no class is chosen and the
    // white-space branch below takes over.
    std::size_t j = (c == ' ' && i + 1 < n) ? i + 1 : i;
    const char32_t d = s[j];
    bool (*cls)(char32_t) = nullptr;
    if (unicode::is_letter(d)) {
      cls = unicode::is_letter;
    } else if (unicode::is_number(d)) {
      cls = unicode::is_number;
    } else if (other(d)) {
      cls = +[](char32_t x) { return !unicode::is_whitespace(x) && !unicode::is_letter(x) && !unicode::is_number(x); };
    }
    if (cls != nullptr && (j == i || !unicode::is_whitespace(d))) {
      std::size_t e = j;
      while (e < n && cls(s[e])) ++e;
      emit(i, e);
      i = e;
      continue;
    }
    // White space: a run followed by the end, or all but its last character when a
    // non-space follows (that character then leads the next token).
    std::size_t e = i;
    while (e < n && unicode::is_whitespace(s[e])) ++e;
    if (e == i) {  // unreachable for valid classes; keep progress
      emit(i, i + 1);
      ++i;
      continue;
    }
    // In "a   b" the run is three spaces: two are emitted and the third is left to form " b". A
    // single white-space character is emitted as it is, because giving it back would make no
    // progress.
    if (e < n && e - i >= 2) --e;
    emit(i, e);
    i = e;
  }
}

// Maps each byte to one visible character, so that byte-level vocabularies can be stored as text.
// The 188 printable bytes map to themselves; the other 68 take code points from 256 upward in byte
// order. A space is the 33rd of these and becomes U+0120; a newline becomes U+010A. No two bytes
// share a character. The table is built once, on first use.
const std::array<std::string, 256>& byte_to_unicode() {
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> t;
    int extra = 0;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= '!' && b <= '~') || (b >= 0xa1 && b <= 0xac) || (b >= 0xae && b <= 0xff);
      char32_t cp = printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + extra++);
      unicode::append(t[static_cast<std::size_t>(b)], cp);
    }
    return t;
  }();
  return table;
}

class ByteLevelPreTokenizer final : public PreTokenizer {
 public:
  ByteLevelPreTokenizer(bool prefix_space, bool use_regex) : prefix_(prefix_space), regex_(use_regex) {}
  void apply(std::vector<std::string>& pieces, bool) const override {
    const auto& table = byte_to_unicode();
    split_each(pieces, [&](const std::string& p, std::vector<std::string>& out) {
      std::string text = p;
      // Makes a word at the start look like one inside the text, so "hi" and the "hi" in "oh hi"
      // map to the same piece. A space already present is not doubled.
      if (prefix_ && (text.empty() || text[0] != ' ')) text.insert(text.begin(), ' ');
      std::vector<std::string> parts;
      if (regex_) {
        gpt2_split(unicode::decode(text), parts);
      } else {
        parts.push_back(text);
      }
      for (const auto& part : parts) {
        std::string mapped;
        // The split works on code points but the mapping on bytes, so a two-byte character such as
        // U+00E9 becomes two mapped characters, U+00C3 and U+00A9.
        for (char ch : part) mapped += table[static_cast<unsigned char>(ch)];
        out.push_back(std::move(mapped));
      }
    });
  }

 private:
  bool prefix_, regex_;
};

// Makes spaces visible as the replacement string and splits in front of each one. With the default
// replacement and Prepend::kAlways, "a b" gives two pieces, each starting with U+2581.
class MetaspacePreTokenizer final : public PreTokenizer {
 public:
  enum class Prepend { kAlways, kFirst, kNever };
  MetaspacePreTokenizer(std::string replacement, Prepend prepend, bool split)
      : rep_(std::move(replacement)), prepend_(prepend), split_(split) {}
  void apply(std::vector<std::string>& pieces, bool first) const override {
    split_each(pieces, [&](const std::string& p, std::vector<std::string>& out) {
      std::string t;
      // Going byte by byte is sound because 0x20 never occurs inside a multi-byte UTF-8 sequence.
      for (char ch : p) {
        if (ch == ' ') {
          t += rep_;
        } else {
          t.push_back(ch);
        }
      }
      const bool add = prepend_ == Prepend::kAlways || (prepend_ == Prepend::kFirst && first);
      // Not added when the text already starts with the replacement, so a leading space does not
      // lead to two of them.
      if (add && t.compare(0, rep_.size(), rep_) != 0) t = rep_ + t;
      if (!split_) {
        out.push_back(std::move(t));
        return;
      }
      // Split before every replacement character, keeping it with the text that follows.
      std::size_t start = 0;
      // The search starts at 1 so that a replacement at the very start does not cut off an empty
      // piece. Of two replacements in a row, the first becomes a piece by itself.
      for (std::size_t pos = t.find(rep_, 1); pos != std::string::npos; pos = t.find(rep_, pos + rep_.size())) {
        if (pos > start) out.push_back(t.substr(start, pos - start));
        start = pos;
      }
      if (start < t.size()) out.push_back(t.substr(start));
    });
  }

 private:
  std::string rep_;
  Prepend prepend_;
  bool split_;
};

class SequencePreTokenizer final : public PreTokenizer {
 public:
  explicit SequencePreTokenizer(std::vector<std::unique_ptr<PreTokenizer>> parts) : parts_(std::move(parts)) {}
  // The parts work on the same list in turn, each splitting further what the one before left. All
  // of them get the same first flag, even after the text has been cut into several pieces.
  void apply(std::vector<std::string>& pieces, bool first) const override {
    for (const auto& p : parts_) p->apply(pieces, first);
  }

 private:
  std::vector<std::unique_ptr<PreTokenizer>> parts_;
};

// ---- Models ----------------------------------------------------------------------------------

struct Vocabulary {
  std::unordered_map<std::string, int> ids;
  std::vector<std::string> tokens;

  void add(const std::string& token, int id) {
    // The upper bound limits how far a single entry can make tokens grow, as the vector is sized
    // by the highest id.
    if (id < 0 || id > (1 << 24)) throw host::ValueError("token id " + std::to_string(id) + " out of range");
    // emplace keeps the first id given to a token, and the line below keeps the first text given
    // to an id. Adding an added token that the vocabulary already holds under the same id
    // therefore changes nothing.
    ids.emplace(token, id);
    if (static_cast<std::size_t>(id) >= tokens.size()) tokens.resize(static_cast<std::size_t>(id) + 1);
    if (tokens[static_cast<std::size_t>(id)].empty()) tokens[static_cast<std::size_t>(id)] = token;
  }
  int find(std::string_view t) const {
    auto it = ids.find(std::string(t));
    return it == ids.end() ? -1 : it->second;
  }
};

// Turns one piece into ids appended to the list, without touching the ids already there. The
// models keep a reference to the Vocabulary in the same Impl, which stays at one heap address, so
// later additions to it are visible to them.
class Model {
 public:
  virtual ~Model() = default;
  virtual void tokenize(const std::string& piece, std::vector<int>& ids) const = 0;
};

// Greedy longest match from the left. With "play" and "##ing" in the vocabulary, "playing" is
// shortened from the right until "play" matches, and the rest is then looked up as "##ing".
class WordPieceModel final : public Model {
 public:
  WordPieceModel(const Vocabulary& vocab, int unk, std::string prefix, int max_chars)
      : vocab_(vocab), unk_(unk), prefix_(std::move(prefix)), max_chars_(max_chars) {}
  void tokenize(const std::string& word, std::vector<int>& ids) const override {
    const U32 chars = unicode::decode(word);
    // The limit counts characters, not bytes, and bounds the matching cost, which grows with the
    // square of the length.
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
    // Encoded again from chars rather than taken from word, so that the offsets in at fit this
    // string even if decoding changed something.
    const std::string w = unicode::encode(chars);
    const std::size_t mark = ids.size();
    std::size_t start = 0;
    std::string candidate;
    while (start < chars.size()) {
      int found = -1;
      std::size_t end = chars.size();
      for (; end > start; --end) {
        // The prefix marks a piece that continues a word, so it is used at every position but the
        // first.
        candidate.assign(start > 0 ? prefix_ : std::string());
        candidate.append(w, at[start], at[end] - at[start]);
        found = vocab_.find(candidate);
        if (found >= 0) break;
      }
      if (found < 0) {
        // If any part of the word has no match, the ids found for earlier parts are withdrawn and
        // the whole word becomes one unknown token.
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

// Starts with one symbol per UTF-8 character and keeps joining the adjacent pair with the lowest
// rank. With "l o" at rank 0 and "lo w" at rank 1, "low" goes from l, o, w to lo, w and then to
// low. Each round removes at least one symbol, so the loop ends.
class BpeModel final : public Model {
 public:
  BpeModel(const Vocabulary& vocab, std::unordered_map<std::string, int> ranks, int unk)
      : vocab_(vocab), ranks_(std::move(ranks)), unk_(unk) {}
  void tokenize(const std::string& word, std::vector<int>& ids) const override {
    std::vector<std::string> sym;
    for (std::size_t i = 0; i < word.size();) {
      std::size_t len = static_cast<std::size_t>(unicode::sequence_length(static_cast<unsigned char>(word[i])));
      if (i + len > word.size()) len = word.size() - i;
      sym.push_back(word.substr(i, len));
      i += len;
    }
    std::string key;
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
      // No adjacent pair has a merge rule, so the symbols are final.
      if (best == std::numeric_limits<int>::max()) break;
      // Merge every occurrence of the best pair, left to right.
      const std::string a = sym[at];
      const std::string b = sym[at + 1];
      std::vector<std::string> next;
      for (std::size_t i = 0; i < sym.size();) {
        // Occurrences do not overlap: merging "a a" in a, a, a gives aa, a, and the leftover waits
        // for a later round.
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
      // Symbols missing from the vocabulary become the unknown token, or are dropped when the
      // model has none.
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

class UnigramModel final : public Model {
 public:
  UnigramModel(const Vocabulary& vocab, std::vector<float> scores, int unk)
      : vocab_(vocab), scores_(std::move(scores)), unk_(unk) {
    float mn = 0.0f;
    for (float s : scores_) mn = std::min(mn, s);
    // An unknown character costs ten more than the worst piece. If the lowest score is -15, it is
    // -25, so the search uses known pieces where it reasonably can.
    unk_score_ = mn - 10.0f;
    for (const auto& [t, id] : vocab_.ids) {
      // Measured in bytes and used to bound the inner loop of tokenize(). Entries without a score
      // are left out, as they can never be chosen.
      if (id < static_cast<int>(scores_.size())) max_len_ = std::max(max_len_, t.size());
    }
  }
  // Viterbi over the lattice of vocabulary pieces; a character with no one-character piece
  // gets an unknown node, and adjacent unknowns are fused into one token.
  void tokenize(const std::string& s, std::vector<int>& ids) const override {
    const std::size_t n = s.size();
    if (n == 0) return;
    // For each byte position: the score of the best segmentation ending there, where its last
    // piece starts, and that piece's id. Minus infinity marks a position not reached.
    struct Best {
      double score = -std::numeric_limits<double>::infinity();
      std::size_t from = 0;
      int id = -1;
    };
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
          // Tokens added after the model's own pieces have ids beyond scores_. They share the
          // vocabulary but have no score, so the search must pass over them.
          if (it == vocab_.ids.end() || it->second >= static_cast<int>(scores_.size())) continue;
          const double sc = best[b].score + scores_[static_cast<std::size_t>(it->second)];
          // With "ab" at -3, "a" at -1 and "b" at -1.5, position 2 first gets -3 from "ab" and
          // then -2.5 from "a" followed by "b", which wins. On an equal score the entry found
          // first stays.
          if (sc > best[b + len].score) best[b + len] = {sc, b, it->second};
          if (len == clen) single = true;
        }
        // Taken when no piece covers exactly this one character, even if a longer piece starts
        // here. This makes the next character boundary reachable in every case, so the end of the
        // text is reachable too and the walk back below arrives at 0.
        if (!single) {
          const double sc = best[b].score + unk_score_;
          if (sc > best[b + clen].score) best[b + clen] = {sc, b, unk_};
        }
      }
      b += clen;
    }
    std::vector<int> path;
    // Walks from the end through the recorded starts, which yields the pieces last to first.
    for (std::size_t e = n; e > 0; e = best[e].from) path.push_back(best[e].id);
    std::reverse(path.begin(), path.end());
    bool previous_unknown = false;
    for (int id : path) {
      // A run of unknown characters gives one id, however long it is.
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

// ---- Post-processing -------------------------------------------------------------------------

struct TemplateItem {
  bool special = false;
  std::string name;   // special token name
  int sequence = 0;   // 0 = A, 1 = B
  int type_id = 0;
};

// A token recognised directly in the raw text. The field order matters, because
// from_sentencepiece() fills this struct by position.
struct AddedToken {
  std::string content;
  int id = 0;
  bool special = false;
  bool lstrip = false;
  bool rstrip = false;
  bool single_word = false;
};

// Accepts both spellings of a template: a single string, or a list of objects with a SpecialToken
// or Sequence key.
std::vector<TemplateItem> parse_template(const json& j, const std::string& label) {
  std::vector<TemplateItem> items;
  if (j.is_string()) {  // "[CLS]:0 $A:0 [SEP]:0"
    std::istringstream in(j.get<std::string>());
    for (std::string w; in >> w;) {
      TemplateItem it;
      std::string name = w;
      // Splits at the last colon, so a name may contain colons itself: "[SEP]:1" is the token
      // [SEP] with type 1. Without a colon the type stays 0, and a word that merely starts with
      // its only colon is taken whole.
      if (auto c = w.rfind(':'); c != std::string::npos && c > 0) {
        name = w.substr(0, c);
        it.type_id = std::stoi(w.substr(c + 1));
      }
      if (name == "$A" || name == "$" || name == "$0") {
        it.sequence = 0;
      } else if (name == "$B" || name == "$1") {
        it.sequence = 1;
      } else {
        // Anything that is not a sequence marker counts as a special token name. Whether it has
        // ids is settled only in build().
        it.special = true;
        it.name = name;
      }
      items.push_back(it);
    }
    return items;
  }
  if (!j.is_array()) throw host::ValueError("tokenizer '" + label + "': template is not a list");
  for (const auto& e : j) {
    TemplateItem it;
    if (auto s = e.find("SpecialToken"); s != e.end()) {
      it.special = true;
      it.name = s->at("id").get<std::string>();
      it.type_id = s->value("type_id", 0);
    } else if (auto q = e.find("Sequence"); q != e.end()) {
      it.sequence = q->at("id").get<std::string>() == "B" ? 1 : 0;
      it.type_id = q->value("type_id", 0);
    } else {
      throw host::ValueError("tokenizer '" + label + "': unknown template piece " + e.dump());
    }
    items.push_back(it);
  }
  return items;
}

}  // namespace

// The state behind a Tokenizer. It is kept behind a pointer and not moved, since the model refers
// to vocab.
struct Tokenizer::Impl {
  std::string label;
  TokenizerModel kind = TokenizerModel::kWordPiece;
  Vocabulary vocab;
  std::vector<AddedToken> added;
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> pre_tokenizer;
  std::unique_ptr<Model> model;
  std::string subword_prefix;
  bool has_template = false;
  std::vector<TemplateItem> single, pair;
  std::map<std::string, std::vector<int>> special_ids;
  int cls = -1, sep = -1, mask = -1, pad = -1, unk = -1;

  // Looks up the well-known names in order of preference and leaves -1 where none exists. It has
  // to run after the added tokens are in the vocabulary, as the special tokens may be defined only
  // there. unk is filled in only if the model did not set it; the model was built earlier and
  // keeps its own value.
  void find_specials() {
    auto first_of = [&](std::initializer_list<const char*> names) {
      for (const char* n : names) {
        int id = vocab.find(n);
        if (id >= 0) return id;
      }
      return -1;
    };
    cls = first_of({"[CLS]", "<s>"});
    sep = first_of({"[SEP]", "</s>"});
    mask = first_of({"[MASK]", "<mask>"});
    pad = first_of({"[PAD]", "<pad>"});
    if (unk < 0) unk = first_of({"[UNK]", "<unk>"});
  }

  // Runs one stretch of ordinary text through the three stages. Either of the first two may be
  // absent, and then the text goes on unchanged.
  void segment_ids(const std::string& text, bool first, std::vector<int>& ids) const {
    if (text.empty()) return;
    std::string norm = normalizer ? normalizer->apply(text) : text;
    std::vector<std::string> pieces{std::move(norm)};
    if (pre_tokenizer) pre_tokenizer->apply(pieces, first);
    for (const auto& p : pieces) {
      // A stage may leave empty pieces, for example when normalising removes everything.
      if (!p.empty()) model->tokenize(p, ids);
    }
  }

  // Added tokens are matched in the raw text, before any normalising, so lowercasing cannot hide
  // "[MASK]". The text from start up to the current position is pending until a token is found or
  // the text ends.
  std::vector<int> tokenize(std::string_view text) const {
    std::vector<int> ids;
    // Split around added tokens (leftmost, longest), honouring lstrip/rstrip/single_word.
    std::size_t start = 0;
    std::size_t i = 0;
    bool first = true;
    std::string pending;
    const std::size_t n = text.size();
    // Reports whether the character just before or just at pos is a word character; the two ends
    // of the text count as no. Looking back, it steps over UTF-8 continuation bytes (10xxxxxx) to
    // reach the start of the character.
    auto is_word_char = [&](std::size_t pos, bool before) {
      if (before ? pos == 0 : pos >= n) return false;
      std::size_t p = pos;
      if (before) {
        do {
          --p;
        } while (p > 0 && (static_cast<unsigned char>(text[p]) & 0xc0) == 0x80);
      }
      const auto cps = unicode::decode(text.substr(p, static_cast<std::size_t>(unicode::sequence_length(static_cast<unsigned char>(text[p])))));
      return !cps.empty() && unicode::is_word(cps[0]);
    };
    while (i < n) {
      const AddedToken* hit = nullptr;
      for (const auto& a : added) {
        if (a.content.empty() || a.content.size() > n - i) continue;
        if (text.compare(i, a.content.size(), a.content) != 0) continue;
        // A single_word token must stand alone: "cat" is not taken from "concat", because "n"
        // comes right before it.
        if (a.single_word && (is_word_char(i, true) || is_word_char(i + a.content.size(), false))) continue;
        if (hit == nullptr || a.content.size() > hit->content.size()) hit = &a;
      }
      if (hit == nullptr) {
        ++i;
        continue;
      }
      std::size_t seg_end = i;
      // Shortens the pending text only, so white space before the token vanishes instead of being
      // tokenized. The limit at start keeps it from reaching back past the previous added token.
      if (hit->lstrip) {
        while (seg_end > start && std::isspace(static_cast<unsigned char>(text[seg_end - 1]))) --seg_end;
      }
      segment_ids(std::string(text.substr(start, seg_end - start)), first, ids);
      // Set even if the text began with the added token and the stretch before it was empty.
      // Metaspace with Prepend::kFirst then adds no marker to what follows.
      first = false;
      ids.push_back(hit->id);
      i += hit->content.size();
      if (hit->rstrip) {
        while (i < n && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
      }
      start = i;
    }
    segment_ids(std::string(text.substr(start)), first, ids);
    return ids;
  }

  // Joins id lists into an Encoding whose ids, type_ids, special and tokens run in parallel.
  // Without a template, or when special tokens are not wanted, it is A with type 0 followed by B
  // with type 1. special marks only what the template inserted; a special token that came from the
  // text itself is false.
  Encoding build(const std::vector<int>& a, const std::vector<int>* b, bool add_special) const {
    Encoding e;
    auto push_seq = [&](const std::vector<int>& s, int type) {
      for (int id : s) {
        e.ids.push_back(id);
        e.type_ids.push_back(type);
        e.special.push_back(false);
      }
    };
    if (!add_special || !has_template) {
      push_seq(a, 0);
      if (b != nullptr) push_seq(*b, 1);
    } else {
      for (const auto& it : (b != nullptr ? pair : single)) {
        if (it.special) {
          auto f = special_ids.find(it.name);
          // A name without ids adds nothing. specials() skips it in the same way, so that the two
          // stay in step.
          if (f == special_ids.end()) continue;
          for (int id : f->second) {
            e.ids.push_back(id);
            e.type_ids.push_back(it.type_id);
            e.special.push_back(true);
          }
        } else if (it.sequence == 0) {
          push_seq(a, it.type_id);
        } else if (b != nullptr) {
          push_seq(*b, it.type_id);
        }
      }
    }
    e.tokens.reserve(e.ids.size());
    for (int id : e.ids) {
      // Ids handed in by a caller need not exist in the vocabulary; those get an empty token text.
      e.tokens.emplace_back(id >= 0 && static_cast<std::size_t>(id) < vocab.tokens.size()
                                ? vocab.tokens[static_cast<std::size_t>(id)]
                                : std::string());
    }
    return e;
  }

  // Counts exactly what build() inserts for this form, because the encode methods subtract it from
  // max_length. A BertProcessing template gives 2 for one text and 3 for a pair.
  int specials(bool is_pair) const {
    if (!has_template) return 0;
    int count = 0;
    for (const auto& it : (is_pair ? pair : single)) {
      if (!it.special) continue;
      auto f = special_ids.find(it.name);
      if (f != special_ids.end()) count += static_cast<int>(f->second.size());
    }
    return count;
  }
};

namespace {

// Returns null for a JSON null, meaning that there is no such stage. In a Sequence those entries
// are dropped, and the rest keep their order.
std::unique_ptr<Normalizer> make_normalizer(const json& j, const std::string& label) {
  if (j.is_null()) return nullptr;
  const std::string type = j.value("type", std::string());
  if (type == "Sequence") {
    std::vector<std::unique_ptr<Normalizer>> parts;
    for (const auto& p : j.at("normalizers")) {
      if (auto n = make_normalizer(p, label)) parts.push_back(std::move(n));
    }
    return std::make_unique<SequenceNormalizer>(std::move(parts));
  }
  if (type == "BertNormalizer") {
    const bool lower = j.value("lowercase", true);
    // Accent removal follows lowercasing unless the file sets it to true or false; a null counts
    // as not set.
    bool strip = lower;
    if (auto s = j.find("strip_accents"); s != j.end() && s->is_boolean()) strip = s->get<bool>();
    return std::make_unique<BertNormalizer>(j.value("clean_text", true), j.value("handle_chinese_chars", true), strip,
                                            lower);
  }
  if (type == "Lowercase") return std::make_unique<LowercaseNormalizer>();
  if (type == "StripAccents") return std::make_unique<StripAccentsNormalizer>();
  if (type == "NFC") return std::make_unique<UnicodeNormalizer>(unicode::Form::kNfc);
  if (type == "NFD") return std::make_unique<UnicodeNormalizer>(unicode::Form::kNfd);
  if (type == "NFKC") return std::make_unique<UnicodeNormalizer>(unicode::Form::kNfkc);
  if (type == "NFKD") return std::make_unique<UnicodeNormalizer>(unicode::Form::kNfkd);
  if (type == "Strip") return std::make_unique<StripNormalizer>(j.value("strip_left", true), j.value("strip_right", true));
  if (type == "Prepend") return std::make_unique<PrependNormalizer>(j.at("prepend").get<std::string>());
  if (type == "Replace") {
    const auto& pat = j.at("pattern");
    const std::string content = j.value("content", std::string());
    if (pat.contains("String")) return std::make_unique<ReplaceNormalizer>(pat.at("String").get<std::string>(), false, content);
    if (pat.contains("Regex")) return std::make_unique<ReplaceNormalizer>(pat.at("Regex").get<std::string>(), true, content);
    throw host::ValueError("tokenizer '" + label + "': Replace normaliser without a pattern");
  }
  if (type == "Precompiled") {
    const auto& cm = j.at("precompiled_charsmap");
    if (cm.is_null()) return nullptr;
    // Stored as base64 in tokenizer.json.
    static constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned buf = 0;
    int bits = 0;
    for (char ch : cm.get<std::string>()) {
      if (ch == '=') break;
      const auto p = kB64.find(ch);
      if (p == std::string_view::npos) continue;
      // Collects six bits per character and emits a byte once eight are there. For "TW", 19 and 22
      // give 1238 in twelve bits; shifting by the four left over yields 77, or "M". Old bits leave
      // buf at the top and are masked off. Characters outside the alphabet are skipped, and "="
      // ends the data.
      buf = (buf << 6) | static_cast<unsigned>(p);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out.push_back(static_cast<char>((buf >> bits) & 0xff));
      }
    }
    return std::make_unique<PrecompiledNormalizer>(std::move(out));
  }
  throw host::ValueError("tokenizer '" + label + "': unsupported normalizer type '" + type + "'");
}

// prepend_scheme decides when it is a string, and add_prefix_space counts only without it. If both
// are absent, the marker is always added.
MetaspacePreTokenizer::Prepend metaspace_prepend(const json& j) {
  if (auto p = j.find("prepend_scheme"); p != j.end() && p->is_string()) {
    const auto s = p->get<std::string>();
    if (s == "first") return MetaspacePreTokenizer::Prepend::kFirst;
    if (s == "never") return MetaspacePreTokenizer::Prepend::kNever;
    return MetaspacePreTokenizer::Prepend::kAlways;
  }
  return j.value("add_prefix_space", true) ? MetaspacePreTokenizer::Prepend::kAlways
                                           : MetaspacePreTokenizer::Prepend::kNever;
}

// Mirrors make_normalizer(): null means no stage, Sequence recurses, and an unknown type is an
// error.
std::unique_ptr<PreTokenizer> make_pre_tokenizer(const json& j, const std::string& label) {
  if (j.is_null()) return nullptr;
  const std::string type = j.value("type", std::string());
  if (type == "Sequence") {
    std::vector<std::unique_ptr<PreTokenizer>> parts;
    for (const auto& p : j.at("pretokenizers")) {
      if (auto n = make_pre_tokenizer(p, label)) parts.push_back(std::move(n));
    }
    return std::make_unique<SequencePreTokenizer>(std::move(parts));
  }
  if (type == "BertPreTokenizer") return std::make_unique<BertPreTokenizer>();
  if (type == "Whitespace") return std::make_unique<WhitespacePreTokenizer>();
  if (type == "WhitespaceSplit") return std::make_unique<WhitespaceSplitPreTokenizer>();
  if (type == "ByteLevel") {
    return std::make_unique<ByteLevelPreTokenizer>(j.value("add_prefix_space", true), j.value("use_regex", true));
  }
  if (type == "Metaspace") {
    std::string rep = kMetaspace;
    if (auto r = j.find("replacement"); r != j.end() && r->is_string()) rep = r->get<std::string>();
    return std::make_unique<MetaspacePreTokenizer>(rep, metaspace_prepend(j), j.value("split", true));
  }
  throw host::ValueError("tokenizer '" + label + "': unsupported pre_tokenizer type '" + type + "'");
}

// Fills the templates and the ids of their special tokens. A post-processor of type ByteLevel
// inserts no tokens, so it leaves the tokenizer without a template.
void set_template(Tokenizer::Impl& t, const json& j, const std::string& label) {
  if (j.is_null()) return;
  const std::string type = j.value("type", std::string());
  // Reads a [token, id] pair such as ["[SEP]", 102].
  auto pair_of = [&](const char* key) {
    const auto& v = j.at(key);
    return std::make_pair(v.at(0).get<std::string>(), v.at(1).get<int>());
  };
  if (type == "TemplateProcessing") {
    t.single = parse_template(j.at("single"), label);
    t.pair = parse_template(j.at("pair"), label);
    for (const auto& [name, token] : j.at("special_tokens").items()) {
      t.special_ids[name] = token.at("ids").get<std::vector<int>>();
    }
    t.has_template = true;
  } else if (type == "RobertaProcessing" || type == "BertProcessing") {
    auto [sep, sep_id] = pair_of("sep");
    auto [cls, cls_id] = pair_of("cls");
    t.special_ids[sep] = {sep_id};
    t.special_ids[cls] = {cls_id};
    // TemplateItem is filled by position: special, name, sequence, type_id.
    auto sp = [](const std::string& n, int type_id) { return TemplateItem{true, n, 0, type_id}; };
    auto sq = [](int s, int type_id) { return TemplateItem{false, "", s, type_id}; };
    t.single = {sp(cls, 0), sq(0, 0), sp(sep, 0)};
    if (type == "RobertaProcessing") {
      // RobertaProcessing puts two separators between the texts, so a pair takes four special
      // tokens here and three in the other form.
      t.pair = {sp(cls, 0), sq(0, 0), sp(sep, 0), sp(sep, 1), sq(1, 1), sp(sep, 1)};
    } else {
      t.pair = {sp(cls, 0), sq(0, 0), sp(sep, 0), sq(1, 1), sp(sep, 1)};
    }
    t.has_template = true;
  } else if (type == "Sequence") {
    for (const auto& p : j.at("processors")) {
      // Each processor that sets templates replaces those of the one before, so the last one in
      // the list counts.
      if (p.value("type", std::string()) != "ByteLevel") set_template(t, p, label);
    }
  } else if (type != "ByteLevel") {
    throw host::ValueError("tokenizer '" + label + "': unsupported post_processor type '" + type + "'");
  }
}

}  // namespace

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying a unique_ptr needs the complete Impl.
Tokenizer::~Tokenizer() = default;

std::shared_ptr<const Tokenizer> Tokenizer::from_file(const std::string& path) {
  return from_json(read_file(path), path);
}

// Parsing has its own try block, so that text which is not JSON is told apart from JSON with
// missing or mistyped fields. The second block turns the library's exceptions into ValueError,
// which is why the code inside can use at() and get() freely.
std::shared_ptr<const Tokenizer> Tokenizer::from_json(const std::string& text, const std::string& label) {
  json j;
  try {
    j = json::parse(text);
  } catch (const json::exception& e) {
    throw host::ValueError("tokenizer '" + label + "' is not valid JSON: " + e.what());
  }
  auto t = std::make_unique<Impl>();
  t->label = label;
  try {
    if (!j.is_object() || !j.contains("model") || !j.at("model").is_object()) {
      throw host::ValueError("tokenizer '" + label + "' has no model object");
    }
    const json& m = j.at("model");
    std::string type = m.value("type", std::string());
    if (type.empty()) {  // older files omit it; infer as the Rust library does
      // merges is tested first because BPE files have a vocab as well. An array vocab then means
      // Unigram with scores, and an object means WordPiece. If nothing fits, type stays empty and
      // is rejected below.
      if (m.contains("merges")) {
        type = "BPE";
      } else if (m.contains("vocab") && m.at("vocab").is_array()) {
        type = "Unigram";
      } else if (m.contains("vocab")) {
        type = "WordPiece";
      }
    }
    if (type == "WordPiece") {
      t->kind = TokenizerModel::kWordPiece;
      for (const auto& [tok, id] : m.at("vocab").items()) t->vocab.add(tok, id.get<int>());
      t->subword_prefix = m.value("continuing_subword_prefix", std::string("##"));
      const std::string unk = m.value("unk_token", std::string("[UNK]"));
      t->unk = t->vocab.find(unk);
      // WordPieceModel pushes this id without testing it, so it has to exist.
      if (t->unk < 0) throw host::ValueError("tokenizer '" + label + "': unk_token '" + unk + "' not in vocab");
      t->model = std::make_unique<WordPieceModel>(t->vocab, t->unk, t->subword_prefix,
                                                  m.value("max_input_chars_per_word", 100));
    } else if (type == "BPE") {
      t->kind = TokenizerModel::kBpe;
      for (const auto& [tok, id] : m.at("vocab").items()) t->vocab.add(tok, id.get<int>());
      std::unordered_map<std::string, int> ranks;
      int rank = 0;
      for (const auto& mg : m.at("merges")) {
        std::string key;
        if (mg.is_string()) {
          key = mg.get<std::string>();
        } else {
          key = mg.at(0).get<std::string>() + " " + mg.at(1).get<std::string>();
        }
        // The position in the list is the priority, earlier merges first. A repeated pair keeps
        // its first rank, while rank still advances. Both spellings, "a b" and ["a", "b"], end as
        // the same key.
        ranks.emplace(std::move(key), rank++);
      }
      // Optional for BPE. Without it unk stays -1, and the model drops symbols it does not know.
      if (auto u = m.find("unk_token"); u != m.end() && u->is_string()) t->unk = t->vocab.find(u->get<std::string>());
      if (!m.value("continuing_subword_prefix", std::string()).empty() ||
          !m.value("end_of_word_suffix", std::string()).empty()) {
        throw host::ValueError("tokenizer '" + label + "': BPE with subword prefixes or suffixes is not supported");
      }
      t->model = std::make_unique<BpeModel>(t->vocab, std::move(ranks), t->unk);
    } else if (type == "Unigram") {
      t->kind = TokenizerModel::kUnigram;
      std::vector<float> scores;
      int id = 0;
      for (const auto& e : m.at("vocab")) {
        // The id is the position in the list, and a score is pushed for every entry, repeated ones
        // included, so scores can be indexed by id.
        t->vocab.add(e.at(0).get<std::string>(), id++);
        scores.push_back(e.at(1).get<float>());
      }
      t->unk = m.value("unk_id", 0);
      // Also catches an empty vocabulary, since then even the default of 0 is not below id.
      if (t->unk < 0 || t->unk >= id) throw host::ValueError("tokenizer '" + label + "': unk_id out of range");
      if (m.value("byte_fallback", false)) {
        throw host::ValueError("tokenizer '" + label + "': Unigram byte_fallback is not supported");
      }
      t->model = std::make_unique<UnigramModel>(t->vocab, std::move(scores), t->unk);
    } else {
      throw host::ValueError("tokenizer '" + label + "': unsupported model type '" + type + "'");
    }
    if (auto a = j.find("added_tokens"); a != j.end() && a->is_array()) {
      for (const auto& e : *a) {
        AddedToken at;
        at.content = e.at("content").get<std::string>();
        at.id = e.at("id").get<int>();
        at.special = e.value("special", false);
        at.lstrip = e.value("lstrip", false);
        at.rstrip = e.value("rstrip", false);
        at.single_word = e.value("single_word", false);
        // Registered in the vocabulary as well, so that lookups by text and by id work for tokens
        // the model does not list.
        t->vocab.add(at.content, at.id);
        t->added.push_back(std::move(at));
      }
    }
    // A missing key and an explicit null are treated alike: both give no stage.
    t->normalizer = make_normalizer(j.value("normalizer", json()), label);
    t->pre_tokenizer = make_pre_tokenizer(j.value("pre_tokenizer", json()), label);
    set_template(*t, j.value("post_processor", json()), label);
  } catch (const json::exception& e) {
    throw host::ValueError("tokenizer '" + label + "' is malformed: " + e.what());
  } catch (const std::regex_error& e) {
    throw host::ValueError("tokenizer '" + label + "' has a pattern the engine cannot compile: " + e.what());
  }
  t->find_specials();
  return std::make_shared<const Tokenizer>(std::move(t));
}

// Builds by hand what from_json() would read from a file, with ids taken from the order of the
// pieces.
std::shared_ptr<const Tokenizer> Tokenizer::from_sentencepiece(const std::string& path,
                                                               const SentencePieceOptions& options) {
  SentencePieceModel spm = SentencePieceModel::from_file(path);
  if (spm.model_type != 1) {
    throw host::ValueError("SentencePiece model '" + path + "' is not a Unigram model (type " +
                           std::to_string(spm.model_type) + ")");
  }
  auto t = std::make_unique<Impl>();
  t->label = path;
  t->kind = TokenizerModel::kUnigram;
  std::vector<float> scores;
  for (std::size_t i = 0; i < spm.pieces.size(); ++i) {
    t->vocab.add(spm.pieces[i].text, static_cast<int>(i));
    scores.push_back(spm.pieces[i].score);
  }
  t->unk = spm.unk_id;
  // The pipeline Hugging Face derives from such a model for DeBERTa-v2/v3: [lowercase,] strip,
  // the precompiled map, runs of spaces collapsed; Metaspace; [CLS] A [SEP] (B [SEP]).
  std::vector<std::unique_ptr<Normalizer>> norms;
  if (options.lowercase) norms.push_back(std::make_unique<LowercaseNormalizer>());
  norms.push_back(std::make_unique<StripNormalizer>(true, true));
  if (!spm.precompiled_charsmap.empty()) {
    norms.push_back(std::make_unique<PrecompiledNormalizer>(spm.precompiled_charsmap));
  }
  // Runs last because both the character map and the original text can contain runs of spaces. "a
  // b" becomes "a b", so Metaspace yields no markers standing alone between words.
  norms.push_back(std::make_unique<ReplaceNormalizer>(" {2,}", true, " "));
  t->normalizer = std::make_unique<SequenceNormalizer>(std::move(norms));
  t->pre_tokenizer = std::make_unique<MetaspacePreTokenizer>(
      kMetaspace, spm.add_dummy_prefix ? MetaspacePreTokenizer::Prepend::kAlways : MetaspacePreTokenizer::Prepend::kNever,
      true);
  t->model = std::make_unique<UnigramModel>(t->vocab, std::move(scores), t->unk);
  for (std::size_t i = 0; i < spm.pieces.size(); ++i) {
    const auto type = spm.pieces[i].type;
    if (type == SentencePieceModel::PieceType::kControl || type == SentencePieceModel::PieceType::kUserDefined ||
        type == SentencePieceModel::PieceType::kUnknown) {
      if (spm.pieces[i].text.empty() || spm.pieces[i].text[0] == '<') continue;  // <s>, </s>, <unk> pieces
      // Control, user-defined and unknown pieces are matched literally in the raw text. Those
      // starting with "<" stay in the vocabulary, but the same characters in a text are tokenized
      // as ordinary text.
      t->added.push_back({spm.pieces[i].text, static_cast<int>(i), true, false, false, false});
    }
  }
  for (const auto& [tok, id] : options.extra_tokens) {
    // These ids may lie past the model's pieces. Such a token has no score, so the Unigram search
    // ignores it and it is produced only through the added-token match.
    t->vocab.add(tok, id);
    t->added.push_back({tok, id, true, false, false, false});
  }
  t->find_specials();
  // The template needs both tokens; otherwise encodings come out without special tokens. The texts
  // are read back by id because find_specials() may have settled on "<s>" and "</s>" instead.
  if (t->cls >= 0 && t->sep >= 0) {
    const std::string cls = t->vocab.tokens[static_cast<std::size_t>(t->cls)];
    const std::string sep = t->vocab.tokens[static_cast<std::size_t>(t->sep)];
    t->special_ids[cls] = {t->cls};
    t->special_ids[sep] = {t->sep};
    t->single = {{true, cls, 0, 0}, {false, "", 0, 0}, {true, sep, 0, 0}};
    t->pair = {{true, cls, 0, 0}, {false, "", 0, 0}, {true, sep, 0, 0}, {false, "", 1, 1}, {true, sep, 0, 1}};
    t->has_template = true;
  }
  return std::make_shared<const Tokenizer>(std::move(t));
}

// Tries tokenizer.json first, then spm.model, then vocab.txt, and uses the first that exists.
// tokenizer_config.json is consulted only for the last two and may be missing, in which case the
// defaults apply.
std::shared_ptr<const Tokenizer> Tokenizer::from_directory(const std::string& dir) {
  namespace fs = std::filesystem;
  const fs::path d(dir);
  if (fs::is_regular_file(d / "tokenizer.json")) return from_file((d / "tokenizer.json").string());
  json config = json::object();
  if (fs::is_regular_file(d / "tokenizer_config.json")) {
    try {
      config = json::parse(read_file((d / "tokenizer_config.json").string()));
    } catch (const json::exception& e) {
      throw host::ValueError("tokenizer config '" + (d / "tokenizer_config.json").string() + "' is not valid JSON");
    }
  }
  if (fs::is_regular_file(d / "spm.model")) {
    SentencePieceOptions opt;
    opt.lowercase = config.value("do_lower_case", false);
    // Keyed by id, so entries from added_tokens.json replace those from the config that have the
    // same id, and the tokens are passed on in id order.
    std::map<int, std::string> extra;
    if (auto a = config.find("added_tokens_decoder"); a != config.end() && a->is_object()) {
      for (const auto& [k, v] : a->items()) extra[std::stoi(k)] = v.value("content", std::string());
    }
    if (fs::is_regular_file(d / "added_tokens.json")) {
      try {
        const json added = json::parse(read_file((d / "added_tokens.json").string()));
        for (const auto& [k, v] : added.items()) extra[v.get<int>()] = k;
      } catch (const json::exception&) {
        throw host::ValueError("added_tokens.json of '" + dir + "' is malformed");
      }
    }
    for (const auto& [id, tok] : extra) {
      if (!tok.empty()) opt.extra_tokens.emplace_back(tok, id);
    }
    return from_sentencepiece((d / "spm.model").string(), opt);
  }
  if (fs::is_regular_file(d / "vocab.txt")) {
    // A BERT directory without tokenizer.json: the pipeline BertTokenizerFast would build.
    json j;
    j["model"] = {{"type", "WordPiece"}, {"unk_token", "[UNK]"}, {"continuing_subword_prefix", "##"},
                  {"max_input_chars_per_word", 100}};
    json vocab = json::object();
    std::istringstream in(read_file((d / "vocab.txt").string()));
    int id = 0;
    for (std::string line; std::getline(in, line);) {
      // A file with CRLF line ends would otherwise give tokens ending in "\r", which never match.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // The line number is the id, so blank lines must be counted too or later ids would shift.
      vocab[line] = id++;
    }
    j["model"]["vocab"] = vocab;
    const bool lower = config.value("do_lower_case", true);
    // strip_accents is null on purpose: make_normalizer() then lets it follow lowercase.
    j["normalizer"] = {{"type", "BertNormalizer"}, {"lowercase", lower}, {"clean_text", true},
                       {"handle_chinese_chars", true}, {"strip_accents", nullptr}};
    j["pre_tokenizer"] = {{"type", "BertPreTokenizer"}};
    j["added_tokens"] = json::array();
    for (const char* s : {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"}) {
      if (vocab.contains(s)) j["added_tokens"].push_back({{"content", s}, {"id", vocab[s]}, {"special", true}});
    }
    if (vocab.contains("[CLS]") && vocab.contains("[SEP]")) {
      j["post_processor"] = {{"type", "BertProcessing"},
                             {"sep", {"[SEP]", vocab["[SEP]"]}},
                             {"cls", {"[CLS]", vocab["[CLS]"]}}};
    }
    // Going through from_json() gives this directory form the same checks and construction as a
    // tokenizer.json, including the error when [UNK] is missing.
    return from_json(j.dump(), (d / "vocab.txt").string());
  }
  throw host::ValueError("model directory '" + dir + "' has no tokenizer.json, spm.model or vocab.txt");
}

std::vector<int> Tokenizer::tokenize_ids(std::string_view text) const { return impl_->tokenize(text); }

// For ids from tokenize_ids() that the caller has already cut to length: special tokens are added,
// but nothing is truncated. num_special_tokens() tells how much room to leave.
Encoding Tokenizer::build_inputs(const std::vector<int>& first, const std::vector<int>* second) const {
  return impl_->build(first, second, true);
}

int Tokenizer::num_special_tokens(bool pair) const { return impl_->specials(pair); }

// Cuts the longer text first, and both to about half if that is not enough. For 10 and 3 with a
// limit of 8, the shorter keeps 3 and the longer gets 5. For 10 and 9 with a limit of 9, the
// halves are 4 and 5, the odd token going to the longer text, so the result is {5, 4}. max_tokens
// must not be negative; encode_pair() rejects that before calling.
std::pair<int, int> truncate_longest_first(int first, int second, int max_tokens) {
  if (first + second <= max_tokens) return {first, second};
  int n1 = first;
  int n2 = second;
  // Orders the lengths so that n1 is the shorter, and the swap at the end restores the caller's
  // order.
  const bool swap = n1 > n2;
  if (swap) std::swap(n1, n2);
  n2 = n1 > max_tokens ? n1 : std::max(n1, max_tokens - n1);
  if (n1 + n2 > max_tokens) {
    n1 = max_tokens / 2;
    n2 = n1 + max_tokens % 2;
  }
  if (swap) std::swap(n1, n2);
  return {std::min(first, n1), std::min(second, n2)};
}

Encoding Tokenizer::encode(std::string_view text, const EncodeOptions& options) const {
  std::vector<int> a = impl_->tokenize(text);
  if (options.max_length > 0) {
    // max_length includes the special tokens: 8 with a [CLS] and [SEP] template leaves 6 for the
    // text. A budget of exactly 0 is allowed and gives only the special tokens. A max_length of 0
    // or less means no limit.
    const int budget = options.max_length - (options.add_special_tokens ? impl_->specials(false) : 0);
    if (budget < 0) throw host::ValueError("max_length " + std::to_string(options.max_length) + " leaves no room for the text");
    // An error only if something would have to be cut; a text that fits passes under any
    // truncation mode.
    if (options.truncation == Truncation::kOnlySecond && static_cast<int>(a.size()) > budget) {
      throw host::ValueError("text of " + std::to_string(a.size()) + " tokens exceeds max_length and only_second truncation has no second text");
    }
    // Cuts from the end, before the template is applied, so the closing special token is kept.
    if (static_cast<int>(a.size()) > budget) a.resize(static_cast<std::size_t>(budget));
  }
  return impl_->build(a, nullptr, options.add_special_tokens);
}

Encoding Tokenizer::encode_pair(std::string_view first, std::string_view second, const EncodeOptions& options) const {
  std::vector<int> a = impl_->tokenize(first);
  std::vector<int> b = impl_->tokenize(second);
  if (options.max_length > 0) {
    const int budget = options.max_length - (options.add_special_tokens ? impl_->specials(true) : 0);
    const int na = static_cast<int>(a.size());
    const int nb = static_cast<int>(b.size());
    if (na + nb > budget) {
      auto fail = [&](const char* which) {
        throw host::ValueError("pair of " + std::to_string(na) + " + " + std::to_string(nb) +
                               " tokens cannot be truncated to max_length " + std::to_string(options.max_length) +
                               " by cutting only the " + which + " text");
      };
      // A negative budget always gets this far, since the two lengths cannot sum to less than
      // zero. Rejecting it here keeps the sizes below from going negative.
      if (budget < 0) fail(options.truncation == Truncation::kOnlySecond ? "second" : "first");
      switch (options.truncation) {
        case Truncation::kLongestFirst: {
          auto [n1, n2] = truncate_longest_first(na, nb, budget);
          a.resize(static_cast<std::size_t>(n1));
          b.resize(static_cast<std::size_t>(n2));
          break;
        }
        case Truncation::kOnlyFirst:
          // The other text stays whole, so it has to fit by itself. With 10 and 4 tokens and a
          // budget of 12, the first is cut to 8. The pair is known to be too long, so resize()
          // only ever shrinks.
          if (nb > budget) fail("first");
          a.resize(static_cast<std::size_t>(budget - nb));
          break;
        case Truncation::kOnlySecond:
          if (na > budget) fail("second");
          b.resize(static_cast<std::size_t>(budget - na));
          break;
      }
    }
  }
  return impl_->build(a, &b, options.add_special_tokens);
}

// One more than the highest id, so gaps in the numbering are counted.
std::size_t Tokenizer::vocab_size() const { return impl_->vocab.tokens.size(); }

std::optional<int> Tokenizer::token_to_id(std::string_view token) const {
  const int id = impl_->vocab.find(token);
  if (id < 0) return std::nullopt;
  return id;
}

// The view points into this tokenizer and must not outlive it. Ids out of range and gaps in the
// numbering both give an empty view.
std::string_view Tokenizer::id_to_token(int id) const {
  if (id < 0 || static_cast<std::size_t>(id) >= impl_->vocab.tokens.size()) return {};
  return impl_->vocab.tokens[static_cast<std::size_t>(id)];
}

TokenizerModel Tokenizer::model() const { return impl_->kind; }
// Set only for WordPiece; empty for the other models.
const std::string& Tokenizer::continuing_subword_prefix() const { return impl_->subword_prefix; }
// This and the other special ids are -1 when the vocabulary has no such token, so callers must
// test before using one as an index.
int Tokenizer::cls_id() const { return impl_->cls; }
int Tokenizer::sep_id() const { return impl_->sep; }
int Tokenizer::mask_id() const { return impl_->mask; }
int Tokenizer::pad_id() const { return impl_->pad; }
int Tokenizer::unk_id() const { return impl_->unk; }

}  // namespace models::transformer
