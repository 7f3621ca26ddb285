// The embedded default entailment scorer: deterministic lexical alignment, no weights.
//
// It estimates how far a premise supports a hypothesis from the hypothesis' content words
// found in the premise (after normalisation and light stemming), weighted by rarity within
// the pair, and checks that numbers, named entities and negation agree. It is a baseline,
// honest about what it is: its backend name says "builtin lexical alignment".
#pragma once

#include <string_view>

#include "models/scoring.hpp"

namespace models {

class LexicalAlignmentScorer final : public EntailmentBackend {
 public:
  double score(std::string_view pair_text, std::string_view premise,
               std::string_view hypothesis) const override;
  std::string name() const override { return "builtin lexical alignment"; }

  // The same score from the two texts.
  double score_texts(std::string_view premise, std::string_view hypothesis) const;
};

}  // namespace models
