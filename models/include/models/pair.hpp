// A (premise, hypothesis) pair, the unit an entailment model scores, and its pair text: the
// one text "('" + premise + "', '" + hypothesis + "')" (premise first, nothing escaped) that
// a scoring function of the host interface receives and a score table's file holds.
//
// Inside the library a pair travels as a Pair and keys caches as one; the text is built only
// where a host asks for it, with make_pair_text, and read back only where a host hands one
// in (a scoring function called with a text), with parse_pair_text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace models {

struct Pair {
  std::string premise;
  std::string hypothesis;
  friend bool operator==(const Pair&, const Pair&) = default;
};

struct PairHash {
  size_t operator()(const Pair& pair) const noexcept;
};

std::string make_pair_text(std::string_view premise, std::string_view hypothesis);
inline std::string make_pair_text(const Pair& pair) {
  return make_pair_text(pair.premise, pair.hypothesis);
}

// Reads a pair text back into its pair. Since nothing is escaped, a separator "', '" inside
// one of the texts makes the split ambiguous; it is resolved at the LAST separator, on the
// ground that the premise (a context passage) is the longer text and the likelier to hold
// one. host::ValueError naming the text when it lacks the "('" prefix, the "')" suffix or the
// separator. Only texts a host hands in are read back: pairs the library makes never are.
Pair parse_pair_text(std::string_view pair_text);

}  // namespace models
