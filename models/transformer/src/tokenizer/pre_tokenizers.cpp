/*
 * Splits normalized text into the pieces that a tokenizer model then works on. make_pre_tokenizer
 * picks a class by the JSON "type" string and nests them for a Sequence. Each apply rewrites the
 * caller's vector of pieces in place, mostly through split_each, so pre-tokenizers can be chained,
 * each refining what the last one left. The Bert and whitespace splitters discard white space,
 * whereas the byte-level and metaspace ones turn it into visible characters and so keep the word
 * boundaries in the pieces. The byte-level one also uses a shared table that is built once.
 */
#include <array>
#include <nlohmann/json.hpp>

#include "tokenizer/components.hpp"
#include "host/errors.hpp"
#include "tokenizer/unicode.hpp"

namespace models::transformer::tokenizer {

using nlohmann::json;

namespace {

// Calls split_one(piece, out) for each piece in order and replaces the list with what was
// collected. Results go to a separate vector because split_one holds a reference into pieces. It
// may add nothing, in which case the piece disappears, as one of pure white space does in the
// splitters below.
template <typename F>
void split_each(std::vector<std::string>& pieces, F&& split_one) {
  std::vector<std::string> out;
  for (const auto& p : pieces) split_one(p, out);
  pieces.swap(out);
}

// White space separates words and is dropped, while each punctuation character becomes a piece of
// its own: "don't.." gives "don", "'", "t", "." and ".".
class BertPreTokenizer final : public PreTokenizer {
 public:
  void apply(std::vector<std::string>& pieces, bool) const override {
    split_each(pieces, [](const std::string& p, std::vector<std::string>& out) {
      std::string cur;
      for (char32_t c : unicode::decode(p)) {
        if (unicode::is_bert_whitespace(c)) {
          if (!cur.empty()) out.push_back(std::move(cur));
          // A moved-from string has an unspecified value, so it must be cleared before it is
          // filled again.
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
        // The word test comes first, and white space counts as kind 0, which is never appended. A
        // change of kind closes the current piece, so "ab,, c" gives "ab", ",," and "c": unlike in
        // BertPreTokenizer, a punctuation run stays together.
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

// Only white space separates here, so punctuation stays attached: "a, b" gives "a," and "b".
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
  // The loop below tries the pattern's alternatives by hand at position i. Every branch emits a
  // non-empty range starting at i and moves i to its end, so the pieces joined together give back
  // the input.
  const std::size_t n = s.size();
  std::size_t i = 0;
  auto emit = [&](std::size_t b, std::size_t e) { out.push_back(unicode::encode(std::u32string_view(s).substr(b, e - b))); };
  auto other = [](char32_t c) { return !unicode::is_whitespace(c) && !unicode::is_letter(c) && !unicode::is_number(c); };
  while (i < n) {
    const char32_t c = s[i];
    // Contractions are tried before the general classes, or the apostrophe would start a
    // punctuation run. The match is case-sensitive and needs the apostrophe at i: "it's" gives
    // "it" and "'s", but in " 's" the space takes the apostrophe and leaves "s" alone.
    if (c == '\'' && i + 1 < n) {
      const char32_t a = s[i + 1];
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
    // This is the optional leading space of the pattern: j skips one space if something follows,
    // and the class is decided by s[j]. "hi you 42" gives "hi", " you" and " 42". If s[j] is white
    // space too, cls stays null and the run is handled further down.
    std::size_t j = (c == ' ' && i + 1 < n) ? i + 1 : i;
    const char32_t d = s[j];
    bool (*cls)(char32_t) = nullptr;
    if (unicode::is_letter(d)) {
      cls = unicode::is_letter;
    } else if (unicode::is_number(d)) {
      cls = unicode::is_number;
    } else if (other(d)) {
      // The unary plus turns the captureless lambda into a plain function pointer, the type cls
      // needs.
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
    // For "a" and "b" with two spaces between, the run has length 2 and shrinks to 1, giving "a",
    // " " and " b". A run of length 1, such as a newline before a letter, is kept whole, as
    // shrinking it would emit nothing and stall the loop.
    if (e < n && e - i >= 2) --e;
    emit(i, e);
    i = e;
  }
}

// Gives each of the 256 byte values its own visible character, so that any byte string can be
// written as text. The table is built on the first call and shared from then on.
const std::array<std::string, 256>& byte_to_unicode() {
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> t;
    int extra = 0;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= '!' && b <= '~') || (b >= 0xa1 && b <= 0xac) || (b >= 0xae && b <= 0xff);
      // Printable bytes keep their own code point, and the rest are numbered from 256 in byte
      // order, so no two can collide. Bytes 0 to 32 are the first 33 of these, which puts the
      // space at 256 + 32 = 288, U+0120.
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
      // Applies to every piece, not just the first of the text, and an empty piece becomes a
      // single space.
      if (prefix_ && (text.empty() || text[0] != ' ')) text.insert(text.begin(), ' ');
      std::vector<std::string> parts;
      if (regex_) {
        // The split has to come before the byte mapping, since it needs real letters and spaces to
        // classify.
        gpt2_split(unicode::decode(text), parts);
      } else {
        parts.push_back(text);
      }
      for (const auto& part : parts) {
        std::string mapped;
        // The cast matters: where char is signed, bytes from 0x80 up would otherwise give a
        // negative index.
        for (char ch : part) mapped += table[static_cast<unsigned char>(ch)];
        out.push_back(std::move(mapped));
      }
    });
  }

 private:
  bool prefix_, regex_;
};

// Turns spaces into a visible marker and, if asked to, splits so that each word carries its marker
// in front. With "_" as marker and kAlways, "a b" becomes "_a_b" and then "_a" and "_b".
class MetaspacePreTokenizer final : public PreTokenizer {
 public:
  using Prepend = MetaspacePrepend;
  MetaspacePreTokenizer(std::string replacement, Prepend prepend, bool split)
      : rep_(std::move(replacement)), prepend_(prepend), split_(split) {}
  void apply(std::vector<std::string>& pieces, bool first) const override {
    split_each(pieces, [&](const std::string& p, std::vector<std::string>& out) {
      std::string t;
      for (char ch : p) {
        if (ch == ' ') {
          t += rep_;
        } else {
          t.push_back(ch);
        }
      }
      // kFirst relies on the caller's flag, which covers the whole call: when it is set, every
      // piece in the list gets the marker.
      const bool add = prepend_ == Prepend::kAlways || (prepend_ == Prepend::kFirst && first);
      // Text that already begins with the marker, for instance from a leading space, does not get
      // a second one.
      if (add && t.compare(0, rep_.size(), rep_) != 0) t = rep_ + t;
      if (!split_) {
        out.push_back(std::move(t));
        return;
      }
      // Split before every replacement character, keeping it with the text that follows.
      std::size_t start = 0;
      // The search starts at 1 because a marker at the very start already belongs to the first
      // piece. Consecutive markers are split apart: "__a" gives "_" and "_a".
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
  void apply(std::vector<std::string>& pieces, bool first) const override {
    // All parts work on the same list and get the same flag, so a later part cannot tell which
    // pieces an earlier one created.
    for (const auto& p : parts_) p->apply(pieces, first);
  }

 private:
  std::vector<std::unique_ptr<PreTokenizer>> parts_;
};

}  // namespace

std::unique_ptr<PreTokenizer> metaspace_pre_tokenizer(std::string replacement, MetaspacePrepend prepend,
                                                      bool split) {
  return std::make_unique<MetaspacePreTokenizer>(std::move(replacement), prepend, split);
}

namespace {

// A string "prepend_scheme" takes precedence, and any value other than "first" or "never" means
// always. Without one, the boolean "add_prefix_space" decides, with true as its default.
MetaspacePrepend metaspace_prepend(const json& j) {
  if (auto p = j.find("prepend_scheme"); p != j.end() && p->is_string()) {
    const auto s = p->get<std::string>();
    if (s == "first") return MetaspacePrepend::kFirst;
    if (s == "never") return MetaspacePrepend::kNever;
    return MetaspacePrepend::kAlways;
  }
  return j.value("add_prefix_space", true) ? MetaspacePrepend::kAlways
                                           : MetaspacePrepend::kNever;
}

}  // namespace

// Null JSON gives a null pointer, meaning no pre-tokenizer, and null children of a Sequence are
// left out so that its apply can dereference every part.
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

}  // namespace models::transformer::tokenizer
