// A SentencePiece model file (spm.model, a serialised ModelProto) read with a minimal
// protocol-buffer wire decoder, and the precompiled character map of its normaliser. Only
// the fields a Unigram tokenizer needs are read; the file is untrusted and every length is
// checked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace models::transformer {

struct SentencePieceModel {
  enum class PieceType { kNormal = 1, kUnknown = 2, kControl = 3, kUserDefined = 4, kUnused = 5, kByte = 6 };
  struct Piece {
    std::string text;
    float score = 0.0f;
    PieceType type = PieceType::kNormal;
  };
  std::vector<Piece> pieces;
  int model_type = 1;  // 1 = Unigram, 2 = BPE, 3 = word, 4 = char
  int unk_id = 0;
  bool byte_fallback = false;
  std::string precompiled_charsmap;
  bool add_dummy_prefix = true;
  bool remove_extra_whitespaces = true;
  bool escape_whitespaces = true;

  // Throws host::ValueError for a malformed file.
  static SentencePieceModel from_file(const std::string& path);
  static SentencePieceModel parse(std::string_view bytes, const std::string& label);
};

// The normaliser table SentencePiece precompiles: a double-array trie (darts-clone layout)
// from UTF-8 byte strings to offsets of replacement strings.
class PrecompiledCharsmap {
 public:
  PrecompiledCharsmap() = default;
  explicit PrecompiledCharsmap(std::string blob);  // throws host::ValueError when malformed
  bool empty() const { return trie_.empty(); }
  // The replacement of the shortest key that is a prefix of `chunk`, as Hugging Face's
  // Precompiled normaliser takes it; false when no key is a prefix.
  bool transform(std::string_view chunk, std::string_view& replacement) const;
  // Hugging Face's normalisation of a whole text: grapheme by grapheme (a grapheme under
  // 6 bytes is looked up whole), else character by character.
  std::string normalize(std::string_view text) const;

 private:
  std::vector<std::uint32_t> trie_;
  std::string normalized_;
};

}  // namespace models::transformer
