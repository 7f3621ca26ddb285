/*
 * Decodes a serialized SentencePiece model and applies its precompiled character map to text.
 * parse walks the outer message with one WireReader and opens another on each nested message it
 * needs, copying the wanted fields and skipping the rest by wire type; malformed data ends in
 * host::ValueError. PrecompiledCharsmap splits its blob into a trie and a pool of NUL-terminated
 * replacements. normalize then cuts text into graphemes and asks transform for the replacement of
 * each.
 */
#include "tokenizer/sentencepiece_model.hpp"

#include <bit>
#include <cstring>
#include <fstream>
#include <sstream>

#include "host/errors.hpp"
#include "tokenizer/unicode.hpp"

namespace models::transformer {

namespace {

// Protocol-buffer wire format: a key varint (field << 3 | wire type), then a varint, a
// fixed 64/32-bit value or a length-delimited byte string.
class WireReader {
 public:
  // Keeps a view of the data and a reference to the label, so both must outlive the reader. pos_
  // never passes data_.size(), which the remaining-length subtractions below depend on.
  WireReader(std::string_view data, const std::string& label) : data_(data), label_(label) {}
  bool done() const { return pos_ >= data_.size(); }

  // Seven bits per byte, lowest group first, with the high bit meaning more follows: 0x96 0x01
  // gives 0x16 + (1 << 7) = 150. Ten bytes cover shifts 0 to 63, so an eleventh is never read.
  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= data_.size()) fail("truncated varint");
      const auto b = static_cast<unsigned char>(data_[pos_++]);
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
    fail("varint longer than 10 bytes");
  }

  std::string_view bytes() {
    const std::uint64_t n = varint();
    // Compares with what is left instead of computing pos_ + n, which could wrap around for a huge
    // n.
    if (n > data_.size() - pos_) fail("length-delimited field runs past the end");
    std::string_view out = data_.substr(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }

  std::uint32_t fixed32() {
    if (data_.size() - pos_ < 4) fail("truncated fixed32");
    std::uint32_t v = 0;
    // Reads from the highest byte down, which decodes little-endian data on any host: 00 00 80 3f
    // gives 0x3f800000, the bits of 1.0f.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(data_[pos_ + static_cast<std::size_t>(i)]);
    pos_ += 4;
    return v;
  }

  // Moves past a value of an unwanted field with the same bounds checks as a real read. The wire
  // type alone determines the length, so an unknown type cannot be stepped over and has to fail.
  void skip(int wire_type) {
    switch (wire_type) {
      case 0: varint(); break;
      case 1:
        if (data_.size() - pos_ < 8) fail("truncated fixed64");
        pos_ += 8;
        break;
      case 2: bytes(); break;
      case 5: fixed32(); break;
      default: fail("unknown wire type " + std::to_string(wire_type));
    }
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw host::ValueError("corrupt SentencePiece model '" + label_ + "': " + what);
  }

 private:
  std::string_view data_;
  const std::string& label_;
  std::size_t pos_ = 0;
};

}  // namespace

SentencePieceModel SentencePieceModel::from_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw host::ValueError("cannot read SentencePiece model '" + path + "'");
  std::stringstream ss;
  // The whole file is read into memory first. The temporary string passed to parse lives until
  // that call returns, and the model keeps copies, not views.
  ss << in.rdbuf();
  return parse(ss.str(), path);
}

// Fields not present keep the defaults of the struct, a repeated single value is overwritten by
// the later one, and pieces are appended in file order, so a piece's index is its id.
SentencePieceModel SentencePieceModel::parse(std::string_view bytes, const std::string& label) {
  SentencePieceModel m;
  WireReader r(bytes, label);
  while (!r.done()) {
    const std::uint64_t key = r.varint();
    const auto field = key >> 3;
    const int wire = static_cast<int>(key & 7);
    // Both the field number and the wire type must match: a key of 10 is field 1 with type 2. A
    // known field with another wire type goes to skip and is not misread.
    if (field == 1 && wire == 2) {
      WireReader p(r.bytes(), label);
      Piece piece;
      while (!p.done()) {
        const std::uint64_t k = p.varint();
        if ((k >> 3) == 1 && (k & 7) == 2) {
          piece.text = std::string(p.bytes());
        } else if ((k >> 3) == 2 && (k & 7) == 5) {
          piece.score = std::bit_cast<float>(p.fixed32());
        } else if ((k >> 3) == 3 && (k & 7) == 0) {
          const auto t = p.varint();
          // The range is checked before the cast so that type always holds one of the named
          // enumerators.
          if (t < 1 || t > 6) p.fail("piece type " + std::to_string(t));
          piece.type = static_cast<PieceType>(t);
        } else {
          p.skip(static_cast<int>(k & 7));
        }
      }
      m.pieces.push_back(std::move(piece));
    } else if (field == 2 && wire == 2) {  // TrainerSpec
      WireReader t(r.bytes(), label);
      while (!t.done()) {
        const std::uint64_t k = t.varint();
        const auto f = k >> 3;
        if (f == 3 && (k & 7) == 0) {
          m.model_type = static_cast<int>(t.varint());
        } else if (f == 35 && (k & 7) == 0) {
          m.byte_fallback = t.varint() != 0;
        } else if (f == 40 && (k & 7) == 0) {
          // A negative int32 is written as a sign-extended 64-bit varint. Cutting it to 32 bits
          // restores it, so a stored -1 arrives as -1 and the range check at the end rejects it.
          m.unk_id = static_cast<int>(static_cast<std::int32_t>(t.varint()));
        } else {
          t.skip(static_cast<int>(k & 7));
        }
      }
    } else if (field == 3 && wire == 2) {  // NormalizerSpec
      WireReader n(r.bytes(), label);
      while (!n.done()) {
        const std::uint64_t k = n.varint();
        const auto f = k >> 3;
        if (f == 2 && (k & 7) == 2) {
          m.precompiled_charsmap = std::string(n.bytes());
        } else if (f == 3 && (k & 7) == 0) {
          m.add_dummy_prefix = n.varint() != 0;
        } else if (f == 4 && (k & 7) == 0) {
          m.remove_extra_whitespaces = n.varint() != 0;
        } else if (f == 5 && (k & 7) == 0) {
          m.escape_whitespaces = n.varint() != 0;
        } else {
          n.skip(static_cast<int>(k & 7));
        }
      }
    } else {
      r.skip(wire);
    }
  }
  if (m.pieces.empty()) r.fail("no pieces");
  // Checked only after the loop, because the id may be read before all pieces are known.
  if (m.unk_id < 0 || m.unk_id >= static_cast<int>(m.pieces.size())) r.fail("unk_id out of range");
  return m;
}

// The blob is a 4-byte little-endian trie size, the trie units, then the replacement pool: with a
// size of 8 there are two units and the pool starts at byte 12. An empty blob leaves the trie
// empty, which makes normalize return its input.
PrecompiledCharsmap::PrecompiledCharsmap(std::string blob) {
  if (blob.empty()) return;
  if (blob.size() < 4) throw host::ValueError("precompiled charsmap is shorter than its header");
  std::uint32_t trie_bytes = 0;
  for (int i = 3; i >= 0; --i) trie_bytes = (trie_bytes << 8) | static_cast<unsigned char>(blob[static_cast<std::size_t>(i)]);
  // The length test above keeps blob.size() - 4 from wrapping. Rejecting zero means that a trie
  // built from a blob has a unit 0, the root that transform starts from.
  if (trie_bytes % 4 != 0 || trie_bytes > blob.size() - 4 || trie_bytes == 0) {
    throw host::ValueError("precompiled charsmap has a malformed trie size");
  }
  trie_.resize(trie_bytes / 4);
  std::memcpy(trie_.data(), blob.data() + 4, trie_bytes);
  normalized_ = blob.substr(4 + trie_bytes);
}

bool PrecompiledCharsmap::transform(std::string_view chunk, std::string_view& replacement) const {
  if (trie_.empty()) return false;
  // darts-clone unit: bit 8 has_leaf, bits 0-7 (and 31) label, offset in bits 10-30 with a
  // scale flag in bit 9; a leaf unit carries the value in its low 31 bits.
  auto offset = [](std::uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); };
  // Bit 31 is kept in the label so that a leaf unit, which has it set, can never equal a byte from
  // 0 to 255.
  auto label = [](std::uint32_t u) { return u & ((1u << 31) | 0xffu); };
  auto has_leaf = [](std::uint32_t u) { return ((u >> 8) & 1u) == 1u; };
  std::size_t node = 0;
  std::uint32_t unit = trie_[0];
  node ^= offset(unit);
  for (char ch : chunk) {
    const auto c = static_cast<unsigned char>(ch);
    // Zero is the trie's own end-of-key label, so a NUL byte in the text must not be followed.
    if (c == 0) return false;
    node ^= c;
    if (node >= trie_.size()) return false;
    unit = trie_[node];
    if (label(unit) != c) return false;
    node ^= offset(unit);
    if (node >= trie_.size()) return false;
    // Stops at the first key that ends here, even if a longer one would match too. XOR with the
    // offset has already moved node to the unit holding the value.
    if (has_leaf(unit)) {
      const std::size_t value = trie_[node] & 0x7fffffffu;
      if (value >= normalized_.size()) return false;
      const std::size_t end = normalized_.find('\0', value);
      // The replacement runs up to the next NUL and is empty if one stands right at value, which
      // deletes the matched text. The result is a view into normalized_, valid only while this
      // object is alive and unchanged.
      replacement = std::string_view(normalized_).substr(value, (end == std::string::npos ? normalized_.size() : end) - value);
      return true;
    }
  }
  return false;
}

std::string PrecompiledCharsmap::normalize(std::string_view text) const {
  if (trie_.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::string_view g : unicode::graphemes(text)) {
    std::string_view rep;
    // A hit replaces the whole grapheme, even if the matched key covers only its first bytes. A
    // grapheme that is too long or has no match is retried below one character at a time.
    if (g.size() < 6 && transform(g, rep)) {
      out += rep;
      continue;
    }
    std::size_t i = 0;
    while (i < g.size()) {
      std::size_t len = static_cast<std::size_t>(unicode::sequence_length(static_cast<unsigned char>(g[i])));
      // A sequence cut off at the end of the grapheme is shortened to the bytes that exist.
      if (i + len > g.size()) len = g.size() - i;
      std::string_view part = g.substr(i, len);
      if (transform(part, rep)) {
        out += rep;
      } else {
        out += part;
      }
      i += len;
    }
  }
  return out;
}

}  // namespace models::transformer
