/*
 * Packs a premise and a hypothesis into one string shaped like a Python tuple of two quoted
 * strings, and splits such a string again. Nothing is escaped, so splitting relies on the fixed
 * opening, the fixed ending and the last separator between them.
 */
#include "models/pair_text.hpp"

#include "host/errors.hpp"

namespace models {

namespace {

constexpr std::string_view kOpen = "('";
constexpr std::string_view kSep = "', '";
constexpr std::string_view kClose = "')";

std::string excerpt(std::string_view s) {
  constexpr size_t kMax = 120;
  if (s.size() <= kMax) return std::string(s);
  // s[cut] is the first byte dropped: a three-byte character starting at 119 moves cut from 120 to
  // 119.
  size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;  // UTF-8 boundary
  return std::string(s.substr(0, cut)) + "...";
}

}  // namespace

std::string make_pair_text(std::string_view premise, std::string_view hypothesis) {
  std::string out;
  out.reserve(premise.size() + hypothesis.size() + 8);
  out += kOpen;
  out += premise;
  out += kSep;
  out += hypothesis;
  out += kClose;
  return out;
}

PairTextViews split_pair_text(std::string_view text) {
  if (text.size() < kOpen.size() + kSep.size() + kClose.size() || !text.starts_with(kOpen) ||
      !text.ends_with(kClose))
    throw host::ValueError("malformed pair text (expected \"('premise', 'hypothesis')\"): \"" +
                           excerpt(text) + "\"");
  const std::string_view inner = text.substr(kOpen.size(), text.size() - kOpen.size() - kClose.size());
  // The last separator counts, so a premise may contain one: ('a', 'b', 'c') gives the premise a',
  // 'b and the hypothesis c.
  const size_t sep = inner.rfind(kSep);
  if (sep == std::string_view::npos)
    throw host::ValueError("malformed pair text (no \"', '\" between premise and hypothesis): \"" +
                           excerpt(text) + "\"");
  return {inner.substr(0, sep), inner.substr(sep + kSep.size())};
}

PairTexts parse_pair_text(std::string_view text) {
  const PairTextViews pair = split_pair_text(text);
  return {std::string(pair.premise), std::string(pair.hypothesis)};
}

}  // namespace models
