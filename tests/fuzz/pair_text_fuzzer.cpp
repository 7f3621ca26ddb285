#include <cstdint>
#include <string>
#include <string_view>

#include "host/errors.hpp"
#include "models/builtin_scorer.hpp"
#include "models/pair.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    const models::Pair p = models::parse_pair_text(input);
    // Reading back and writing again gives the same text.
    if (models::make_pair_text(p.premise, p.hypothesis) != input) __builtin_trap();
    const double s = models::LexicalAlignmentScorer().score_texts(p.premise, p.hypothesis);
    if (!(s >= 0.0 && s <= 1.0)) __builtin_trap();
    // The v2 aligner's own tokenizer (numbers, times, contractions) on the same texts.
    static const auto v2 = models::AlignmentScorer::shipped();
    const double s2 = v2->score_texts(p.premise, p.hypothesis);
    if (!(s2 >= 0.0 && s2 <= 1.0)) __builtin_trap();
  } catch (const host::Error&) {
  }
  return 0;
}
