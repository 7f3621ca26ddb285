// The pair text: how a (premise, hypothesis) pair is handed to a scoring function, as one
// text "('" + premise + "', '" + hypothesis + "')", premise first, nothing escaped.
#pragma once

#include <string>
#include <string_view>

namespace models {

struct PairTexts {
  std::string premise;
  std::string hypothesis;
};

std::string make_pair_text(std::string_view premise, std::string_view hypothesis);

// Reads a pair text back into its two texts. Since nothing is escaped, a separator "', '"
// inside one of the texts makes the split ambiguous; it is resolved at the LAST separator,
// on the ground that the premise (a context passage) is the longer text and the likelier to
// hold one. host::ValueError naming the text when it lacks the "('" prefix, the "')" suffix
// or the separator.
PairTexts parse_pair_text(std::string_view pair_text);

// The same split as views into `pair_text`, for the scoring path, which needs no copies.
struct PairTextViews {
  std::string_view premise;
  std::string_view hypothesis;
};
PairTextViews split_pair_text(std::string_view pair_text);

}  // namespace models
