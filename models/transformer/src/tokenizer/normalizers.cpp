/*
 * Builds text normalizers from a tokenizer's JSON description and holds the transforms behind
 * them. make_normalizer dispatches on the "type" string, calls itself for a Sequence, and hands
 * back ownership in a unique_ptr; a null result means there is nothing to apply. The transforms
 * take and return UTF-8, and those that inspect single characters decode to code points first and
 * encode at the end. Each apply is const and keeps its working text in locals, so an object holds
 * only what its constructor set up. The small factory functions build some of the same transforms
 * without JSON.
 */
#include <nlohmann/json.hpp>
#include <regex>

#include "tokenizer/components.hpp"
#include "host/errors.hpp"
#include "tokenizer/sentencepiece_model.hpp"
#include "tokenizer/unicode.hpp"

namespace models::transformer::tokenizer {

using nlohmann::json;

namespace {

// Cleaning and CJK padding share one pass, then accents are stripped, then case is lowered, so
// each later step sees the earlier one's output. With all four on, "É 中" becomes "e", two spaces,
// "中" and one more space, because padding is added without looking at the neighbours.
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
        // Dropped characters leave no gap: "a", NUL, "b" becomes "ab". A character that both the
        // control and the whitespace test accepted would be removed here, not turned into a space.
        if (c == 0 || c == 0xfffd || unicode::is_bert_control(c)) continue;
        if (unicode::is_bert_whitespace(c)) c = ' ';
      }
      // The spaces on both sides make each ideograph a word of its own for a later split on white
      // space.
      if (chinese_ && unicode::is_cjk(c)) {
        t.push_back(' ');
        t.push_back(c);
        t.push_back(' ');
      } else {
        t.push_back(c);
      }
    }
    if (strip_) {
      // An accent is a separate code point only after canonical decomposition: U+00E9 becomes
      // U+0065 U+0301, and the loop below drops the second. Nothing recomposes the text
      // afterwards, so whatever else NFD took apart stays apart.
      U32 d = unicode::normalize(t, unicode::Form::kNfd);
      t.clear();
      for (char32_t c : d) {
        if (!unicode::is_mark(c)) t.push_back(c);
      }
    }
    if (lower_) {
      // append_lower appends its result instead of returning one character, so the output goes to
      // a second string and the reserve is only an estimate of its length.
      U32 l;
      l.reserve(t.size());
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

// Removes only marks that are already separate code points, as there is no decomposition here,
// unlike in BertNormalizer. A precomposed U+00E9 keeps its accent unless an NFD or NFKD step ran
// earlier in the sequence.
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

class StripNormalizer final : public Normalizer {
 public:
  StripNormalizer(bool left, bool right) : left_(left), right_(right) {}
  std::string apply(const std::string& text) const override {
    U32 s = unicode::decode(text);
    // The kept range is [b, e). Both loops stop at b == e, so text made only of white space ends
    // as an empty range and gives an empty string.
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
    // Compiling once here keeps apply cheap, and an invalid pattern throws std::regex_error at
    // construction, not at first use.
    if (is_regex_) regex_ = std::regex(pattern_, std::regex::ECMAScript | std::regex::optimize);
  }
  std::string apply(const std::string& text) const override {
    // The regex sees UTF-8 bytes, not code points, so "." matches one byte. content_ is a format
    // string here, where "$&" or "$1" expands; the literal path below inserts it verbatim.
    if (is_regex_) return std::regex_replace(text, regex_, content_);
    // An empty pattern would be found at pos every time without advancing, so the loop below would
    // never end.
    if (pattern_.empty()) return text;
    std::string out;
    std::size_t pos = 0;
    // Matches are taken left to right without overlap, and inserted content is not searched again:
    // replacing "aa" with "b" in "aaa" gives "ba".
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
  // Empty text stays empty, so no input never turns into a lone prefix.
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

class SequenceNormalizer final : public Normalizer {
 public:
  explicit SequenceNormalizer(std::vector<std::unique_ptr<Normalizer>> parts) : parts_(std::move(parts)) {}
  std::string apply(const std::string& text) const override {
    std::string s = text;
    // The parts run in list order, each on the previous one's output; an empty list returns the
    // text unchanged.
    for (const auto& p : parts_) s = p->apply(s);
    return s;
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> parts_;
};

}  // namespace

std::unique_ptr<Normalizer> lowercase_normalizer() { return std::make_unique<LowercaseNormalizer>(); }
std::unique_ptr<Normalizer> strip_normalizer(bool left, bool right) {
  return std::make_unique<StripNormalizer>(left, right);
}
std::unique_ptr<Normalizer> precompiled_normalizer(std::string charsmap) {
  return std::make_unique<PrecompiledNormalizer>(std::move(charsmap));
}
std::unique_ptr<Normalizer> replace_normalizer(std::string pattern, bool is_regex, std::string content) {
  return std::make_unique<ReplaceNormalizer>(std::move(pattern), is_regex, std::move(content));
}
// The entries must be non-null, because apply dereferences each one. make_normalizer filters nulls
// out of its own lists, but here that is up to the caller.
std::unique_ptr<Normalizer> sequence_normalizer(std::vector<std::unique_ptr<Normalizer>> parts) {
  return std::make_unique<SequenceNormalizer>(std::move(parts));
}

// The label serves only to name the tokenizer in error messages. A missing "type" reads as an
// empty string and ends at the unsupported-type error, while a missing required key makes at()
// throw the JSON library's own exception, not host::ValueError.
std::unique_ptr<Normalizer> make_normalizer(const json& j, const std::string& label) {
  if (j.is_null()) return nullptr;
  const std::string type = j.value("type", std::string());
  if (type == "Sequence") {
    std::vector<std::unique_ptr<Normalizer>> parts;
    for (const auto& p : j.at("normalizers")) {
      // A child may come back null, from a JSON null or a Precompiled entry without a map, and is
      // left out of the sequence.
      if (auto n = make_normalizer(p, label)) parts.push_back(std::move(n));
    }
    return std::make_unique<SequenceNormalizer>(std::move(parts));
  }
  if (type == "BertNormalizer") {
    const bool lower = j.value("lowercase", true);
    // Accent stripping follows the lowercase setting unless "strip_accents" is an actual boolean;
    // absent and null both mean "same as lowercase".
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
    // buf collects six bits per character and bits counts those not yet written. For "TWFu", T
    // (19) and W (22) give 1238 with 12 bits; shifting right by 4 yields 77, "M", and leaves 4
    // bits for the next byte. Old high bits may fall off buf because fewer than 8 are ever
    // pending.
    unsigned buf = 0;
    int bits = 0;
    for (char ch : cm.get<std::string>()) {
      if (ch == '=') break;
      const auto p = kB64.find(ch);
      // Characters outside the alphabet, such as line breaks, are skipped without disturbing the
      // pending bits.
      if (p == std::string_view::npos) continue;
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

}  // namespace models::transformer::tokenizer
