/*
 * Reads a binary word table into memory, checks it and answers lookups of lemmas and base forms
 * from it. load() verifies the magic and checksum, reads the sections in their fixed order through
 * a bounds-checked Reader, then builds views of the text and a hash index. find() probes that
 * index, and base_forms() calls it for the word and for the candidates its suffix rules make. A
 * failed check throws, so a half-read table is not returned.
 */
#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "host/errors.hpp"
#include "host/paths.hpp"
#include "lexical/hash.hpp"
#include "models/lexical_alignment.hpp"

namespace models::lexical {

namespace {

constexpr std::string_view kMagic = "LMWNLEX1";
constexpr uint32_t kVersion = 1;

// Walks a byte string from front to back; pos_ never passes the end, because each read calls
// need() first. It holds only a view of the bytes and a reference to the origin, so both must
// outlive it.
class Reader {
 public:
  Reader(std::string_view bytes, const std::string& origin) : bytes_(bytes), origin_(origin) {}

  [[noreturn]] void fail(const std::string& why) const {
    throw host::ImportError("lexicon table " + origin_ + " is damaged: " + why);
  }
  void need(size_t n) const {
    // Compares with what is left rather than adding n to pos_, which could overflow for a huge n.
    if (bytes_.size() - pos_ < n) fail("truncated at byte " + std::to_string(pos_));
  }
  template <typename T>
  T num() {
    need(sizeof(T));
    T v;
    std::memcpy(&v, bytes_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }
  std::string_view str() {
    const uint16_t n = num<uint16_t>();
    need(n);
    std::string_view s = bytes_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  // A compressed-row table whose values are all below `bound`.
  Lexicon::Csr csr(size_t rows, uint32_t bound) {
    // Row i owns the values from offsets[i] up to but not including offsets[i + 1]: offsets 0, 2,
    // 2, 3 mean two values, none, then one.
    if (num<uint32_t>() != rows) fail("a relation has the wrong number of rows");
    need((rows + 1) * 4);
    Lexicon::Csr c;
    c.offsets.resize(rows + 1);
    std::memcpy(c.offsets.data(), bytes_.data() + pos_, (rows + 1) * 4);
    pos_ += (rows + 1) * 4;
    if (c.offsets[0] != 0 || !std::is_sorted(c.offsets.begin(), c.offsets.end()))
      fail("a relation's offsets are not ordered");
    const size_t n = c.offsets.back();
    need(n * 4);
    c.values.resize(n);
    std::memcpy(c.values.data(), bytes_.data() + pos_, n * 4);
    pos_ += n * 4;
    for (uint32_t v : c.values)
      if (v >= bound) fail("a relation names id " + std::to_string(v) + " out of range");
    return c;
  }
  bool at_end() const { return pos_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  const std::string& origin_;
  size_t pos_ = 0;
};

size_t slot_of(std::string_view s, size_t mask) { return fnv1a64(s) & mask; }

}  // namespace

std::shared_ptr<const Lexicon> Lexicon::load(const std::filesystem::path& file) {
  const std::string origin = file.string();
  std::ifstream in(file, std::ios::binary);
  if (!in)
    throw host::ImportError("cannot read the lexicon table " + origin +
                            " (made by tools/compile_wordnet/compile_wordnet.py)");
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string bytes = std::move(ss).str();

  Reader check(bytes, origin);
  // The 12 bytes past the magic are a 4-byte version and the 8-byte checksum; without this test
  // the subtraction below could wrap.
  if (bytes.size() < kMagic.size() + 12 || std::string_view(bytes).substr(0, kMagic.size()) != kMagic)
    check.fail("not a lexicon table (bad magic)");
  const std::string_view body = std::string_view(bytes).substr(0, bytes.size() - 8);
  uint64_t stored;
  std::memcpy(&stored, bytes.data() + body.size(), 8);
  if (fnv1a64(body) != stored) check.fail("checksum mismatch");

  Reader r(body, origin);
  r.need(kMagic.size());
  for (size_t i = 0; i < kMagic.size(); ++i) r.num<char>();
  const uint32_t version = r.num<uint32_t>();
  if (version != kVersion)
    r.fail("format version " + std::to_string(version) + ", this build reads " +
           std::to_string(kVersion));

  std::shared_ptr<Lexicon> lex(new Lexicon());
  lex->source_ = std::string(r.str());
  const uint32_t n_words = r.num<uint32_t>();
  // A word takes at least 4 bytes (2 of length, 1 of text, 1 of part of speech), so a larger count
  // is impossible and is refused before reserve() asks for memory.
  if (n_words == 0 || n_words > body.size() / 4) r.fail("bad word count");
  // Lemmas are copied into one buffer first so that the views stay put.
  std::vector<std::pair<uint32_t, uint32_t>> spans;  // offset, length into text_
  spans.reserve(n_words);
  lex->pos_.reserve(n_words);
  for (uint32_t i = 0; i < n_words; ++i) {
    const std::string_view w = r.str();
    if (w.empty()) r.fail("an empty lemma");
    spans.emplace_back(static_cast<uint32_t>(lex->text_.size()), static_cast<uint32_t>(w.size()));
    lex->text_ += w;
    lex->pos_.push_back(r.num<uint8_t>());
  }
  // The number of senses comes later in the table, so these ids get their real bound in the loop
  // below.
  lex->word_senses_ = r.csr(n_words, UINT32_MAX);
  const uint32_t n_senses = r.num<uint32_t>();
  for (uint32_t v : lex->word_senses_.values)
    if (v >= n_senses) r.fail("a word names sense " + std::to_string(v) + " out of range");
  lex->sense_broader_ = r.csr(n_senses, n_senses);
  lex->antonyms_ = r.csr(n_words, n_words);
  lex->derivations_ = r.csr(n_words, n_words);
  const uint32_t n_exc = r.num<uint32_t>();
  if (n_exc > body.size() / 7) r.fail("bad exception count");
  std::vector<std::tuple<uint32_t, uint32_t, uint8_t, uint32_t>> exc;
  for (uint32_t i = 0; i < n_exc; ++i) {
    const std::string_view w = r.str();
    const uint8_t pos = r.num<uint8_t>();
    const uint32_t base = r.num<uint32_t>();
    if (base >= n_words) r.fail("an exception names word " + std::to_string(base) + " out of range");
    exc.emplace_back(static_cast<uint32_t>(lex->text_.size()), static_cast<uint32_t>(w.size()), pos, base);
    lex->text_ += w;
  }
  if (!r.at_end()) r.fail("trailing bytes before the checksum");

  // text_ is complete here and must not change again: lemmas_ and exceptions_ hold views into it.
  const std::string_view text = lex->text_;
  for (const auto& [off, len] : spans) lex->lemmas_.push_back(text.substr(off, len));
  for (size_t i = 1; i < lex->lemmas_.size(); ++i)
    if (!(lex->lemmas_[i - 1] < lex->lemmas_[i])) r.fail("lemmas are not sorted and unique");
  for (const auto& [off, len, pos, base] : exc)
    lex->exceptions_.push_back({text.substr(off, len), {pos, base}});
  // base_forms() searches this list with equal_range, which needs the order. A word may occur more
  // than once, with several bases.
  if (!std::is_sorted(lex->exceptions_.begin(), lex->exceptions_.end()))
    r.fail("exceptions are not sorted");

  // A power of two lets a mask replace the modulo, and at least half the slots stay empty, which
  // ends the probing in find(). Three lemmas get 8 slots.
  size_t size = 1;
  while (size < 2 * lex->lemmas_.size()) size <<= 1;
  lex->slots_.assign(size, kNone);
  for (uint32_t i = 0; i < lex->lemmas_.size(); ++i) {
    size_t s = slot_of(lex->lemmas_[i], size - 1);
    while (lex->slots_[s] != kNone) s = (s + 1) & (size - 1);
    lex->slots_[s] = i;
  }
  return lex;
}

std::shared_ptr<const Lexicon> Lexicon::shared() {
  static std::mutex mu;
  static std::shared_ptr<const Lexicon> lexicon;
  // The lock covers the load, so threads arriving together read the file once. If load() throws,
  // the pointer stays null and the next call tries again.
  std::lock_guard lock(mu);
  if (!lexicon)
    lexicon = load(std::filesystem::path(host::data_dir()) / "lexicon" / "wordnet.bin");
  return lexicon;
}

// Steps on from the hashed slot until the lemma or an empty slot turns up; an empty slot holds
// kNone, which is then the result.
uint32_t Lexicon::find(std::string_view lemma) const {
  const size_t mask = slots_.size() - 1;
  for (size_t s = slot_of(lemma, mask);; s = (s + 1) & mask) {
    const uint32_t id = slots_[s];
    if (id == kNone || lemmas_[id] == lemma) return id;
  }
}

// Writes distinct word ids to `out` and returns how many: the word itself, then its listed
// exceptions, then what the rules give. When `out` is full the rest is dropped, so a short span
// keeps the earliest.
size_t Lexicon::base_forms(std::string_view word, std::span<uint32_t> out) const {
  size_t n = 0;
  auto add = [&](uint32_t id) {
    if (id == kNone || n == out.size()) return;
    for (size_t i = 0; i < n; ++i)
      if (out[i] == id) return;
    out[n++] = id;
  };
  add(find(word));
  auto range = std::equal_range(
      exceptions_.begin(), exceptions_.end(), word,
      [](const auto& a, const auto& b) {
        if constexpr (std::is_same_v<std::decay_t<decltype(a)>, std::string_view>) return a < b.first;
        else return a.first < b;
      });
  for (auto it = range.first; it != range.second; ++it) add(it->second.second);
  // WordNet's detachment rules (morphy), each kept only when it gives a lemma of the part
  // of speech the rule belongs to.
  struct Rule {
    std::string_view suffix, ending;
    uint8_t pos;
  };
  static constexpr Rule kRules[] = {
      {"s", "", kNoun},     {"ses", "s", kNoun},   {"xes", "x", kNoun},   {"zes", "z", kNoun},
      {"ches", "ch", kNoun}, {"shes", "sh", kNoun}, {"men", "man", kNoun}, {"ies", "y", kNoun},
      {"s", "", kVerb},     {"ies", "y", kVerb},   {"es", "e", kVerb},    {"es", "", kVerb},
      {"ed", "e", kVerb},   {"ed", "", kVerb},     {"ing", "e", kVerb},   {"ing", "", kVerb},
      {"er", "", kAdjective}, {"est", "", kAdjective}, {"er", "e", kAdjective},
      {"est", "e", kAdjective}};
  char buf[64];
  for (const Rule& rule : kRules) {
    if (n == out.size()) break;
    // At least two bytes must remain before the suffix, and words over 60 bytes are skipped so
    // that stem and ending fit in buf.
    if (word.size() <= rule.suffix.size() + 1 || word.size() + 4 > sizeof(buf) ||
        !word.ends_with(rule.suffix))
      continue;
    const size_t stem = word.size() - rule.suffix.size();
    std::memcpy(buf, word.data(), stem);
    std::memcpy(buf + stem, rule.ending.data(), rule.ending.size());
    const std::string_view candidate(buf, stem + rule.ending.size());
    const uint32_t id = find(candidate);
    if (id != kNone && (pos_[id] & rule.pos)) add(id);
    // "running" -> "runn" -> "run": the doubled consonant of a verb's -ing and -ed forms.
    if (id == kNone && rule.ending.empty() && (rule.suffix == "ing" || rule.suffix == "ed") &&
        stem >= 3 && buf[stem - 1] == buf[stem - 2]) {
      // Reached only if the plain stem is no lemma: where "fall" is one, "falling" is not cut to
      // "fal".
      const uint32_t undoubled = find(std::string_view(buf, stem - 1));
      if (undoubled != kNone && (pos_[undoubled] & kVerb)) add(undoubled);
    }
  }
  return n;
}

}  // namespace models::lexical
