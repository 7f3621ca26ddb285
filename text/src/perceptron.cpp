/*
 * Tags a sentence from left to right by hashing features of each word's context, summing the
 * integer weights stored for them and taking the tag with the highest total. A model file is
 * checked and decoded into plain data, which the constructor packs into a compact hash table for
 * prediction. Training-side code can write the same format with the serializer, whose field order
 * must match the parser's. The tags already chosen feed the features of later words, so words
 * cannot be tagged out of order. A last pass turns the tags into Universal POS tags, using
 * neighbouring words where one tag has several readings.
 */
#include "perceptron.hpp"

#include <cstring>
#include <fstream>
#include <sstream>
#include <tuple>

#include "host/errors.hpp"
#include "utf8.hpp"

namespace text::detail {

// This is 64-bit FNV-1a: xor first, then multiply, wrapping modulo 2^64. Model files store these
// hashes and a checksum made with them, so any change here makes existing models unreadable.
uint64_t fnv1a64(std::string_view bytes, uint64_t seed) {
  uint64_t h = seed;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

namespace {


// The last `n` code points of a UTF-8 word.
std::string_view suffix_cp(std::string_view w, size_t n) {
  // Steps back over UTF-8 continuation bytes (10xxxxxx) so that no character is split: the last 2
  // code points of "für" are the 3 bytes of "ür". A shorter word comes back whole. The result is a
  // view into the argument.
  size_t i = w.size();
  while (i > 0 && n > 0) {
    --i;
    while (i > 0 && (static_cast<unsigned char>(w[i]) & 0xc0) == 0x80) --i;
    --n;
  }
  return w.substr(i);
}

std::string_view prefix_cp(std::string_view w, size_t n) {
  // Mirror of suffix_cp. It advances at least one byte per step, so it also ends on malformed
  // UTF-8.
  size_t i = 0;
  while (i < w.size() && n > 0) {
    ++i;
    while (i < w.size() && (static_cast<unsigned char>(w[i]) & 0xc0) == 0x80) ++i;
    --n;
  }
  return w.substr(0, i);
}

// Word shape as spaCy writes it: X for upper case, x for lower case, d for digits, other
// characters as they are; runs longer than four are cut at four.
std::string shape(std::string_view w) {
  // Only ASCII letters and digits are classified; a code point beyond ASCII becomes one 'u',
  // whatever its case. "Running99999" gives "Xxxxxdddd".
  std::string out;
  char last = 0;
  int run = 0;
  for (size_t i = 0; i < w.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(w[i]);
    char s;
    if (c >= 'A' && c <= 'Z') {
      s = 'X';
    } else if (c >= 'a' && c <= 'z') {
      s = 'x';
    } else if (c >= '0' && c <= '9') {
      s = 'd';
    } else if (c >= 0x80) {
      s = 'u';
      while (i + 1 < w.size() && (static_cast<unsigned char>(w[i + 1]) & 0xc0) == 0x80) ++i;
    } else {
      s = static_cast<char>(c);
    }
    run = s == last ? run + 1 : 1;
    last = s;
    if (run <= 4) out += s;
  }
  return out;
}

// Bounds-checked reader over the model bytes.
class Reader {
 public:
  // Both the bytes and the origin string are borrowed and must outlive the reader.
  Reader(std::string_view bytes, const std::string& origin) : b_(bytes), origin_(origin) {}
  [[noreturn]] void fail(const std::string& why) const {
    throw host::ImportError("damaged tagger model file " + origin_ + ": " + why);
  }
  void need(size_t n) const {
    // p_ never exceeds the size, so this subtraction cannot wrap, whereas p_ + n could for a huge
    // n.
    if (b_.size() - p_ < n) fail("truncated at byte " + std::to_string(p_));
  }
  template <typename T>
  T num() {
    need(sizeof(T));
    T v;
    // memcpy copes with unaligned positions. Numbers are in the machine's own byte order, as
    // Writer stores them.
    std::memcpy(&v, b_.data() + p_, sizeof(T));
    p_ += sizeof(T);
    return v;
  }
  std::string str() {
    const uint32_t n = num<uint32_t>();
    // Checking the length before copying keeps a damaged prefix from causing a huge allocation.
    need(n);
    std::string s(b_.substr(p_, n));
    p_ += n;
    return s;
  }
  size_t pos() const { return p_; }

 private:
  std::string_view b_;
  size_t p_ = 0;
  const std::string& origin_;
};

// Counterpart of Reader: numbers are packed without padding, and strings follow a 32-bit byte
// length.
class Writer {
 public:
  template <typename T>
  void num(T v) {
    char buf[sizeof(T)];
    std::memcpy(buf, &v, sizeof(T));
    out_.append(buf, sizeof(T));
  }
  void str(std::string_view s) {
    num<uint32_t>(static_cast<uint32_t>(s.size()));
    out_ += s;
  }
  // Gives direct access to the buffer, for the magic, which has no length prefix, and for the
  // checksum.
  std::string& bytes() { return out_; }

 private:
  std::string out_;
};

}  // namespace

// Collapses rare spellings into shared classes, and the order of the tests decides: "1990-95" is
// !HYPHEN, "1984" is !YEAR, "3.14" and "12345" are !DIGITS, and "-5" is merely lower-cased. The
// empty word leaves first because later tests read word[0].
std::string normalize_word(std::string_view word) {
  if (word.empty()) return std::string(word);
  if (word.find('-') != std::string_view::npos && word[0] != '-') return "!HYPHEN";
  bool digits = true;
  for (char c : word) digits = digits && c >= '0' && c <= '9';
  if (digits && word.size() == 4) return "!YEAR";
  if (word[0] >= '0' && word[0] <= '9') return "!DIGITS";
  return detail::lower_unchecked(word);
}

// Pads the sentence with two entries on each side, so that word i sits at index i + 2 and its
// neighbours up to two away exist even at the edges.
void FeatureContext::reset(const std::vector<std::string_view>& sentence,
                           const AmbiguityLexicon& lexicon) {
  words.clear();
  normalized.clear();
  ambiguity.clear();
  words.reserve(sentence.size() + 4);
  normalized.reserve(sentence.size() + 4);
  for (const char* pad : {"-START-", "-START2-"}) {
    words.emplace_back(pad);
    normalized.emplace_back(pad);
  }
  for (std::string_view w : sentence) {
    words.emplace_back(w);
    normalized.push_back(normalize_word(w));
  }
  for (const char* pad : {"-END-", "-END2-"}) {
    words.emplace_back(pad);
    normalized.emplace_back(pad);
  }
  // The ambiguity entries are views of the lexicon's strings, so the lexicon must stay alive and
  // unmodified while the context is in use. Lookup is by normalized form; a word without an entry
  // gets "?".
  for (const std::string& w : normalized) {
    auto it = lexicon.find(w);
    ambiguity.push_back(it == lexicon.end() ? std::string_view("?") : std::string_view(it->second));
  }
}

// Fills `out` with one hash per template for word i. `s` and `out` are caller-owned buffers,
// reused to avoid allocating for each word. The templates must stay identical to those the model
// was trained with, since a changed string hashes to a feature the model does not hold.
void extract_features(const FeatureContext& ctx, size_t i, std::string_view prev,
                      std::string_view prev2, std::string& s, std::vector<uint64_t>& out) {
  out.clear();
  auto emit = [&](uint64_t h) { out.push_back(h); };
  const size_t k = i + 2;
  const std::string& word = ctx.words[k];
  // The leading id keeps templates apart, so the suffix "ing" of this word and of the previous one
  // hash differently. The 0x1f separator likewise keeps "ab" + "c" distinct from "a" + "bc"; it is
  // left out when the second part is empty.
  auto feat = [&](char id, std::string_view a, std::string_view b = {}) {
    s.clear();
    s += id;
    s += a;
    if (!b.empty()) {
      s += '\x1f';
      s += b;
    }
    emit(fnv1a64(s));
  };
  // Has no content, so it fires for each word and acts as a bias towards generally frequent tags.
  feat('a', "");
  feat('b', suffix_cp(word, 3));
  feat('c', prefix_cp(word, 1));
  feat('d', prev);
  feat('e', prev2);
  feat('f', prev, prev2);
  feat('g', ctx.normalized[k]);
  feat('h', prev, ctx.normalized[k]);
  feat('i', ctx.normalized[k - 1]);
  feat('j', suffix_cp(ctx.normalized[k - 1], 3));
  feat('k', ctx.normalized[k - 2]);
  feat('l', ctx.normalized[k + 1]);
  feat('m', suffix_cp(ctx.normalized[k + 1], 3));
  feat('n', ctx.normalized[k + 2]);
  feat('o', shape(word));
  feat('p', suffix_cp(word, 1));
  feat('q', suffix_cp(word, 2));
  feat('r', suffix_cp(word, 4));
  feat('s', prev, suffix_cp(word, 3));
  feat('t', shape(ctx.words[k + 1]));
  feat('u', ctx.normalized[k], ctx.normalized[k + 1]);
  // The exact spelling keeps case and digits that the normalized form in 'g' loses.
  feat('v', word);
  feat('w', ctx.normalized[k - 1], ctx.normalized[k]);
  feat('x', prev, ctx.normalized[k + 1]);
  feat('y', prefix_cp(ctx.normalized[k], 2));
  feat('z', prefix_cp(ctx.normalized[k], 3));
  feat('A', shape(ctx.words[k - 1]));
  feat('B', ctx.normalized[k], suffix_cp(ctx.normalized[k + 2], 3));
  feat('C', ctx.ambiguity[k]);
  feat('D', prev, ctx.ambiguity[k]);
  feat('E', ctx.ambiguity[k], ctx.ambiguity[k + 1]);
  feat('F', ctx.ambiguity[k + 1]);
  feat('G', ctx.ambiguity[k], suffix_cp(word, 3));
}

// Writes each section as a count followed by its records, in the order parse_model reads them. The
// vectors tags and tag_upos, and words and tags within a self-test, are parallel and must have
// equal lengths.
std::string serialize_model(const TaggerModelData& m) {
  Writer w;
  w.bytes() += kTaggerMagic;
  w.num<uint32_t>(kTaggerVersion);
  w.num<uint32_t>(static_cast<uint32_t>(m.tags.size()));
  for (size_t i = 0; i < m.tags.size(); ++i) {
    w.str(m.tags[i]);
    w.str(m.tag_upos[i]);
  }
  w.num<uint32_t>(static_cast<uint32_t>(m.upos_exceptions.size()));
  for (const auto& [tag, word, upos] : m.upos_exceptions) {
    w.num<uint8_t>(tag);
    w.str(word);
    w.str(upos);
  }
  w.num<uint32_t>(static_cast<uint32_t>(m.tag_dict.size()));
  for (const auto& [word, tag] : m.tag_dict) {
    w.str(word);
    w.num<uint8_t>(tag);
  }
  w.num<uint32_t>(static_cast<uint32_t>(m.features.size()));
  for (const auto& [hash, entries] : m.features) {
    w.num<uint64_t>(hash);
    // The count takes one byte, so a feature can carry at most 255 weights.
    w.num<uint8_t>(static_cast<uint8_t>(entries.size()));
    for (const WeightEntry& e : entries) {
      w.num<uint8_t>(e.tag);
      w.num<int16_t>(e.weight);
    }
  }
  w.num<uint32_t>(static_cast<uint32_t>(m.ambiguity.size()));
  for (const auto& [word, cls] : m.ambiguity) {
    w.str(word);
    w.str(cls);
  }
  w.num<uint32_t>(static_cast<uint32_t>(m.self_test.size()));
  for (const auto& [words, tags] : m.self_test) {
    w.num<uint32_t>(static_cast<uint32_t>(words.size()));
    for (size_t i = 0; i < words.size(); ++i) {
      w.str(words[i]);
      w.str(tags[i]);
    }
  }
  // The sum covers everything from the magic onwards and must be taken before it is appended
  // itself.
  const uint64_t sum = fnv1a64(w.bytes());
  w.num<uint64_t>(sum);
  return std::move(w.bytes());
}

TaggerModelData parse_model(std::string_view bytes, const std::string& origin) {
  Reader r(bytes, origin);
  // The 12 bytes are a 4-byte version and the 8-byte checksum; this minimum also keeps the
  // subtraction below from wrapping.
  if (bytes.size() < kTaggerMagic.size() + 12 || bytes.substr(0, kTaggerMagic.size()) != kTaggerMagic) {
    r.fail("not a tagger model (bad magic)");
  }
  const std::string_view body = bytes.substr(0, bytes.size() - 8);
  uint64_t stored;
  std::memcpy(&stored, bytes.data() + body.size(), 8);
  // Verified before any field is decoded, so a damaged file is normally reported as such rather
  // than as a strange count.
  if (fnv1a64(body) != stored) r.fail("checksum mismatch");
  // This reader sees the body only, so the checksum cannot be consumed as data.
  Reader in(body, origin);
  in.need(kTaggerMagic.size());
  for (size_t i = 0; i < kTaggerMagic.size(); ++i) in.num<char>();
  const uint32_t version = in.num<uint32_t>();
  if (version != kTaggerVersion) {
    in.fail("format version " + std::to_string(version) + ", this build reads " +
            std::to_string(kTaggerVersion));
  }
  TaggerModelData m;
  const uint32_t n_tags = in.num<uint32_t>();
  // Tag ids are stored in one byte.
  if (n_tags == 0 || n_tags > 255) in.fail("bad tag count " + std::to_string(n_tags));
  for (uint32_t i = 0; i < n_tags; ++i) {
    m.tags.push_back(in.str());
    m.tag_upos.push_back(in.str());
  }
  auto check_tag = [&](uint32_t t) {
    if (t >= n_tags) in.fail("tag id " + std::to_string(t) + " out of range");
    return static_cast<uint8_t>(t);
  };
  const uint32_t n_exc = in.num<uint32_t>();
  for (uint32_t i = 0; i < n_exc; ++i) {
    // Each field is read in its own statement because the evaluation order of call arguments is
    // unspecified, and the reads must follow the file's order.
    const uint8_t tag = check_tag(in.num<uint8_t>());
    std::string word = in.str();
    std::string upos = in.str();
    m.upos_exceptions.emplace_back(tag, std::move(word), std::move(upos));
  }
  const uint32_t n_dict = in.num<uint32_t>();
  for (uint32_t i = 0; i < n_dict; ++i) {
    std::string word = in.str();
    m.tag_dict.emplace_back(std::move(word), check_tag(in.num<uint8_t>()));
  }
  const uint32_t n_feat = in.num<uint32_t>();
  // A feature needs at least 9 bytes, 8 for the hash and 1 for the count, so a 900-byte body can
  // hold at most 100. Testing this first bounds the reserve below.
  if (n_feat > body.size() / 9) in.fail("bad feature count");
  m.features.reserve(n_feat);
  for (uint32_t i = 0; i < n_feat; ++i) {
    const uint64_t hash = in.num<uint64_t>();
    const uint8_t count = in.num<uint8_t>();
    std::vector<WeightEntry> entries(count);
    for (WeightEntry& e : entries) {
      e.tag = check_tag(in.num<uint8_t>());
      e.weight = in.num<int16_t>();
    }
    m.features.emplace_back(hash, std::move(entries));
  }
  const uint32_t n_amb = in.num<uint32_t>();
  // Even two empty strings take 8 bytes, for their length prefixes.
  if (n_amb > body.size() / 8) in.fail("bad ambiguity class count");
  for (uint32_t i = 0; i < n_amb; ++i) {
    std::string word = in.str();
    m.ambiguity.emplace_back(std::move(word), in.str());
  }
  const uint32_t n_self = in.num<uint32_t>();
  for (uint32_t i = 0; i < n_self; ++i) {
    const uint32_t n = in.num<uint32_t>();
    if (n > body.size()) in.fail("bad self-test length");
    std::vector<std::string> words, tags;
    for (uint32_t k = 0; k < n; ++k) {
      words.push_back(in.str());
      tags.push_back(in.str());
    }
    m.self_test.emplace_back(std::move(words), std::move(tags));
  }
  // Leftover bytes mean that the sections were not read as they were written.
  if (in.pos() != body.size()) in.fail("trailing bytes after the last section");
  return m;
}

// Builds an open-addressing table whose capacity is a power of two, so that a mask replaces the
// modulo, and at least about one and a half times the feature count: 100 features get 256 slots.
// The empty slots that remain are what ends a failed probe in predict.
PerceptronTagger::PerceptronTagger(TaggerModelData model) : data_(std::move(model)) {
  size_t cap = 16;
  while (cap < data_.features.size() + data_.features.size() / 2) cap <<= 1;
  table_.assign(cap, Slot{0, 0});
  for (const auto& [hash, entries] : data_.features) {
    // A count of 0 marks an empty slot, so a feature without weights cannot be stored. The offset
    // has 24 bits beside the 8-bit count, hence the limit on weights_.
    if (entries.empty() || entries.size() > 255 || weights_.size() >= (1U << 24)) {
      throw host::ImportError("tagger model: feature with " + std::to_string(entries.size()) + " weights");
    }
    // The low bits choose the first slot and linear probing finds the next free one.
    size_t s = hash & (cap - 1);
    while ((table_[s].offset_count & 0xff) != 0) s = (s + 1) & (cap - 1);
    // The upper half of the hash is kept as a check. Offset and count share one word: offset 300
    // with 5 weights is 300 * 256 + 5 = 76805.
    table_[s] = Slot{static_cast<uint32_t>(hash >> 32),
                     static_cast<uint32_t>(weights_.size() << 8 | entries.size())};
    weights_.insert(weights_.end(), entries.begin(), entries.end());
  }
  for (const auto& [word, tag] : data_.tag_dict) tag_dict_.emplace(word, tag);
  for (const auto& [word, cls] : data_.ambiguity) ambiguity_.emplace(word, cls);
  for (const auto& [tag, word, upos] : data_.upos_exceptions) {
    // The key is the tag id as one byte followed by the word. upos() looks up the lower-cased
    // word, so stored words must be lower case to match.
    exceptions_.emplace(std::string(1, static_cast<char>(tag)) + word, upos);
  }
}

PerceptronTagger PerceptronTagger::load(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw host::ImportError("tagger model file not found: " + file.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  // An empty file gives an empty string, which parse_model rejects for its missing magic.
  const std::string bytes = ss.str();
  PerceptronTagger tagger(parse_model(bytes, file.string()));
  // Retags the sentences stored in the model and compares the tag names, which catches a
  // difference in feature extraction or prediction that the checksum cannot see.
  for (const auto& [words, want] : tagger.data_.self_test) {
    std::vector<std::string_view> views(words.begin(), words.end());
    const std::vector<int> got = tagger.tag(views);
    for (size_t i = 0; i < got.size(); ++i) {
      if (tagger.tag_name(got[i]) != want[i]) {
        throw host::ImportError("damaged tagger model file " + file.string() +
                                ": self-test failed at '" + words[i] + "'");
      }
    }
  }
  return tagger;
}

// Work buffers reused from word to word. Each tag() call has its own, so concurrent calls do not
// share them.
struct PerceptronTagger::Scratch {
  std::string buffer;
  std::vector<uint64_t> hashes;
  std::vector<int32_t> scores;
};

// Scores one word given the two preceding tag ids, where negative ids stand for the start padding.
// scratch.scores must already hold one element per tag.
int PerceptronTagger::predict(const FeatureContext& ctx, size_t i, int prev, int prev2,
                              Scratch& scratch) const {
  auto pad = [&](int t) {
    return t >= 0 ? std::string_view(tag_name(t)) : (t == -1 ? kStart1 : kStart2);
  };
  extract_features(ctx, i, pad(prev), pad(prev2), scratch.buffer, scratch.hashes);
  const size_t mask = table_.size() - 1;
  // The lookups miss the caches; asking for every slot first lets the misses overlap.
  for (uint64_t h : scratch.hashes) __builtin_prefetch(&table_[h & mask]);
  std::vector<int32_t>& scores = scratch.scores;
  std::fill(scores.begin(), scores.end(), 0);
  for (uint64_t h : scratch.hashes) {
    const auto check = static_cast<uint32_t>(h >> 32);
    // Probes as the constructor did, until the check matches or an empty slot shows that the model
    // lacks the feature, which then adds nothing. Only the upper 32 bits are compared, so two
    // features that share them could in rare cases be confused.
    for (size_t s = h & mask;; s = (s + 1) & mask) {
      const Slot slot = table_[s];
      const uint32_t count = slot.offset_count & 0xff;
      if (count == 0) break;
      if (slot.check == check) {
        const WeightEntry* w = weights_.data() + (slot.offset_count >> 8);
        for (uint32_t k = 0; k < count; ++k) scores[w[k].tag] += w[k].weight;
        break;
      }
    }
  }
  int best = 0;
  for (size_t t = 1; t < scores.size(); ++t) {
    // The strict comparison gives ties to the lowest id: scores 5, 9, 9 choose tag 1. If no
    // feature is known, all scores are 0 and tag 0 wins.
    if (scores[t] > scores[static_cast<size_t>(best)]) best = static_cast<int>(t);
  }
  return best;
}

std::vector<int> PerceptronTagger::tag(const std::vector<std::string_view>& words) const {
  FeatureContext ctx;
  ctx.reset(words, ambiguity_);
  std::vector<int> out(words.size());
  Scratch scratch;
  scratch.scores.assign(data_.tags.size(), 0);
  // -1 and -2 stand for the padding tags -START- and -START2-.
  int prev = -1;
  int prev2 = -2;
  std::string key;
  for (size_t i = 0; i < words.size(); ++i) {
    key.assign(words[i]);
    // The dictionary is keyed by the exact word, case included. A hit skips the scoring but still
    // becomes context for the following words.
    auto it = tag_dict_.find(key);
    const int t = it != tag_dict_.end() ? it->second : predict(ctx, i, prev, prev2, scratch);
    out[i] = t;
    // prev2 must be updated before prev is overwritten. If the first word gets tag 7, the second
    // sees prev = 7 and prev2 = -1.
    prev2 = prev;
    prev = t;
  }
  return out;
}

// A word-specific exception wins over the tag's general mapping. `id` must be a valid tag id,
// since it indexes tag_upos unchecked.
const std::string& PerceptronTagger::upos(std::string_view word, int id) const {
  if (!exceptions_.empty()) {
    std::string key(1, static_cast<char>(id));
    key += detail::lower_unchecked(word);
    auto it = exceptions_.find(key);
    if (it != exceptions_.end()) return it->second;
  }
  return data_.tag_upos[static_cast<size_t>(id)];
}

namespace {

// The comparison is exact, so callers pass lower-cased words or tag names.
bool in(std::string_view w, std::initializer_list<std::string_view> set) {
  for (std::string_view x : set) {
    if (w == x) return true;
  }
  return false;
}

}  // namespace

// First gives each word its context-free tag, then revises auxiliaries, subordinators and
// determiners by looking ahead. The rules test Penn Treebank names, so other tag sets mostly keep
// the first result. `tags` needs an entry per word, and the returned views may point into the
// tagger, which must outlive them.
std::vector<std::string_view> PerceptronTagger::upos_sequence(
    const std::vector<std::string_view>& words, const std::vector<int>& tags) const {
  const size_t n = words.size();
  std::vector<std::string> lower(n);
  std::vector<std::string_view> xpos(n);
  std::vector<std::string_view> out(n);
  for (size_t i = 0; i < n; ++i) {
    lower[i] = detail::lower_unchecked(words[i]);
    // The typographic apostrophe spells the same clitics ("’ve", "n’t").
    const std::string_view curly = "\xe2\x80\x99";
    // Each pass replaces one three-byte apostrophe with a single ASCII one, so the loop ends when
    // none is left.
    for (size_t p; (p = lower[i].find(curly)) != std::string::npos;) {
      lower[i] = lower[i].substr(0, p) + "'" + lower[i].substr(p + curly.size());
    }
    xpos[i] = tag_name(tags[i]);
    out[i] = upos(words[i], tags[i]);
  }
  auto is_verb_tag = [](std::string_view t) { return t.size() >= 2 && t[0] == 'V' && t[1] == 'B'; };
  auto is_negation_or_adverb = [&](size_t j) {
    return xpos[j] == "RB" || xpos[j] == "RBR" || xpos[j] == "RBS" || in(lower[j], {"not", "n't"});
  };
  for (size_t i = 0; i < n; ++i) {
    const std::string_view w = lower[i];
    const std::string_view t = xpos[i];
    if (is_verb_tag(t) && in(w, {"have", "has", "had", "having", "'ve", "'d", "hav", "ve"})) {
      // Perfect auxiliary when a past participle follows, past adverbs and a subject.
      bool aux = false;
      // Looks at most five words ahead. "has not yet been" reaches the VBN past two adverbs and
      // becomes AUX; "has a car" stops at the DT and stays VERB.
      for (size_t j = i + 1; j < n && j <= i + 5; ++j) {
        if (xpos[j] == "VBN") {
          aux = true;
          break;
        }
        if (!(is_negation_or_adverb(j) || xpos[j] == "PRP")) break;
      }
      out[i] = aux ? "AUX" : "VERB";
    } else if (is_verb_tag(t) && in(w, {"do", "does", "did", "doing", "done"})) {
      // Do-support: a bare verb follows, past negation, adverbs and a short subject.
      bool aux = false;
      // The wider list lets a noun-phrase subject stand between: in "do the children sing" the VB
      // is reached past DT and NNS, giving AUX. "did his homework" finds no VB and is VERB.
      for (size_t j = i + 1; j < n && j <= i + 5; ++j) {
        if (xpos[j] == "VB") {
          aux = true;
          break;
        }
        if (!(is_negation_or_adverb(j) ||
              in(xpos[j], {"PRP", "DT", "NN", "NNS", "NNP", "NNPS", "PRP$", "JJ", "CD"}))) {
          break;
        }
      }
      out[i] = aux ? "AUX" : "VERB";
    } else if (t == "IN" && out[i] == "ADP") {
      // A preposition opening a gerund or a finite clause is a subordinator.
      size_t j = i + 1;
      while (j < n && is_negation_or_adverb(j)) ++j;
      // "after leaving" becomes SCONJ, also with adverbs in between, while "of leaving" stays ADP.
      if (j < n && xpos[j] == "VBG" && !in(w, {"of"})) {
        out[i] = "SCONJ";
      } else if (in(w, {"after", "before", "as", "since", "until", "till", "because", "than",
                        "like", "once", "upon"})) {
        // Searches up to eight words for a finite verb. "before the train left" finds VBD and
        // becomes SCONJ; in "before the war, he left" the comma ends the search, so the verb of
        // the next clause does not count.
        for (size_t k = i + 1; k < n && k <= i + 8; ++k) {
          if (in(xpos[k], {"VBD", "VBZ", "VBP", "MD"})) {
            out[i] = "SCONJ";
            break;
          }
          if (in(xpos[k], {".", ",", ":", "IN", "CC", "WDT", "TO", "-LRB-", "-RRB-"})) break;
        }
      }
    } else if (t == "DT" && in(w, {"this", "that", "these", "those", "all", "both", "each",
                                   "either", "neither", "some", "any", "none", "another", "half"})) {
      // A determiner standing without its noun is a pronoun.
      const bool noun_follows =
          i + 1 < n && in(xpos[i + 1], {"NN", "NNS", "NNP", "NNPS", "JJ", "JJR", "JJS", "CD",
                                        "VBG", "VBN", "PRP$", "DT", "RBS", "RBR", "HYPH", "AFX"});
      // "this old house" gives DET because JJ follows; "this is" gives PRON, as does a determiner
      // ending the sentence. Words outside the list, such as "the", keep their first tag.
      out[i] = noun_follows ? "DET" : "PRON";
    }
  }
  return out;
}

}  // namespace text::detail
