// The averaged perceptron part-of-speech tagger of the "en_core_web_sm" pipeline (greedy,
// left to right, the feature set of Honnibal's tagger as NLTK ships it plus word shape,
// short affixes and ambiguity classes, i.e. the set of tags a word had in training), its
// model file, and the mapping of its Penn Treebank tags to Universal POS
// tags. The trainer (tools/train_tagger) shares the feature extraction and the file writer,
// so a model is always read with the features it was trained with.
//
// Model file, little-endian: "LMPOSTAG" magic, u32 format version, then the sections below,
// then the FNV-1a 64-bit checksum of everything before it. Weights are int16, quantised from
// the averaged float weights with one scale for the whole model.
#pragma once

#include <cstdint>
#include <tuple>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace text::detail {

inline constexpr std::string_view kTaggerMagic = "LMPOSTAG";
inline constexpr uint32_t kTaggerVersion = 1;

struct WeightEntry {
  uint8_t tag;
  int16_t weight;
};

// Everything a model file holds.
struct TaggerModelData {
  std::vector<std::string> tags;       // Penn tags, index = tag id
  std::vector<std::string> tag_upos;   // the Universal POS tag of each Penn tag
  // (tag id, lower-case word) -> UPOS where the treebank's convention differs from tag_upos
  // for that word (e.g. "is"/VBZ -> AUX, "that"/IN -> SCONJ).
  std::vector<std::tuple<uint8_t, std::string, std::string>> upos_exceptions;
  std::vector<std::pair<std::string, uint8_t>> tag_dict;  // unambiguous frequent words
  // feature hash -> weights, sorted by hash
  std::vector<std::pair<uint64_t, std::vector<WeightEntry>>> features;
  // Ambiguity classes: normalised word -> the Penn tags it had in training ("NN|VB"), for
  // words seen often enough that the class is not just the word's one gold tag.
  std::vector<std::pair<std::string, std::string>> ambiguity;
  // Sentences with the tags this model must give them; checked when the model loads.
  std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> self_test;
};

std::string serialize_model(const TaggerModelData& model);
// Throws host::ImportError naming `origin` when the bytes are not a sound model file.
TaggerModelData parse_model(std::string_view bytes, const std::string& origin);

uint64_t fnv1a64(std::string_view bytes, uint64_t seed = 0xcbf29ce484222325ULL);

// The normalised form of a word that the context features see (NLTK's normalisation).
std::string normalize_word(std::string_view word);

// Per-sentence input to the feature extractor: the words as written and normalised, with two
// padding words at each end (as in NLTK: -START-, -START2-, ..., -END-, -END2-).
using AmbiguityLexicon = std::unordered_map<std::string, std::string>;

struct FeatureContext {
  std::vector<std::string> words;       // original words, padded
  std::vector<std::string> normalized;  // normalised, padded
  std::vector<std::string_view> ambiguity;  // ambiguity class, padded ("" when unknown)
  void reset(const std::vector<std::string_view>& sentence, const AmbiguityLexicon& lexicon);
};

// The hashes of every feature of the word at position i (0-based, unpadded) given the two
// previous tags (tag names, or the padding tags), written to `out` (cleared first).
void extract_features(const FeatureContext& ctx, size_t i, std::string_view prev,
                      std::string_view prev2, std::string& scratch, std::vector<uint64_t>& out);

inline constexpr std::string_view kStart1 = "-START-";
inline constexpr std::string_view kStart2 = "-START2-";

class PerceptronTagger {
 public:
  explicit PerceptronTagger(TaggerModelData model);

  // Reads and checks a model file (magic, version, checksum, bounds, self-test).
  // Throws host::ImportError naming the file when it is absent or damaged.
  static PerceptronTagger load(const std::filesystem::path& file);

  // Penn tag ids for the words of one sequence.
  std::vector<int> tag(const std::vector<std::string_view>& words) const;

  const std::string& tag_name(int id) const { return data_.tags[static_cast<size_t>(id)]; }
  // The Universal POS tag of one word tagged `id`, by the table and the word exceptions.
  const std::string& upos(std::string_view word, int id) const;
  // The Universal POS tags of a tagged sequence: upos() refined by the context rules that
  // the treebank's conventions need (perfect "have" and do-support are AUX, a preposition
  // that opens a clause is SCONJ, a determiner without its noun is PRON).
  std::vector<std::string_view> upos_sequence(const std::vector<std::string_view>& words,
                                              const std::vector<int>& tags) const;

  const TaggerModelData& data() const { return data_; }

 private:
  // 8 bytes, so that the table stays small enough for the caches: the high half of the
  // feature hash (the low bits chose the slot) and where its weights are.
  struct Slot {
    uint32_t check;
    uint32_t offset_count;  // offset << 8 | count; count 0 marks an empty slot
  };
  struct Scratch;
  int predict(const FeatureContext& ctx, size_t i, int prev, int prev2, Scratch& scratch) const;

  TaggerModelData data_;
  std::vector<Slot> table_;  // open addressing, power-of-two size
  std::vector<WeightEntry> weights_;
  std::unordered_map<std::string, int> tag_dict_;
  std::unordered_map<std::string, std::string> exceptions_;  // key: tag id byte + word
  AmbiguityLexicon ambiguity_;
};

}  // namespace text::detail
