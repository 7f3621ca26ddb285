/*
 * Joins a premise and a hypothesis into one text, ('premise', 'hypothesis'), and splits such a
 * text again. Quotes inside either half are not escaped, so the split rests on the position of the
 * separator alone. Text without the expected marks raises host::ValueError with a shortened quote
 * of it.
 */
#include "models/pair.hpp"

#include <functional>

#include "host/errors.hpp"

namespace models {

namespace {

constexpr std::string_view kOpen = "('";
constexpr std::string_view kSep = "', '";
constexpr std::string_view kClose = "')";

std::string excerpt(std::string_view s) {
  constexpr size_t kMax = 120;
  if (s.size() <= kMax) return std::string(s);
  size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;  // UTF-8 boundary
  return std::string(s.substr(0, cut)) + "...";
}

}  // namespace

size_t PairHash::operator()(const Pair& pair) const noexcept {
  const size_t a = std::hash<std::string>{}(pair.premise);
  const size_t b = std::hash<std::string>{}(pair.hypothesis);
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

std::string make_pair_text(std::string_view premise, std::string_view hypothesis) {
  std::string out;
  out.reserve(premise.size() + hypothesis.size() + kOpen.size() + kSep.size() + kClose.size());
  out += kOpen;
  out += premise;
  out += kSep;
  out += hypothesis;
  out += kClose;
  return out;
}

Pair parse_pair_text(std::string_view text) {
  // The length test asks for 8 bytes, the size of ('', ''), so the opening and closing marks
  // cannot overlap and the subtraction below cannot wrap.
  if (text.size() < kOpen.size() + kSep.size() + kClose.size() || !text.starts_with(kOpen) ||
      !text.ends_with(kClose))
    throw host::ValueError("malformed pair text (expected \"('premise', 'hypothesis')\"): \"" +
                           excerpt(text) + "\"");
  const std::string_view inner =
      text.substr(kOpen.size(), text.size() - kOpen.size() - kClose.size());
  // Searching from the end lets a premise hold the separator: ('a', 'b', 'c') gives premise a', 'b
  // and hypothesis c.
  const size_t sep = inner.rfind(kSep);
  if (sep == std::string_view::npos)
    throw host::ValueError("malformed pair text (no \"', '\" between premise and hypothesis): \"" +
                           excerpt(text) + "\"");
  return {std::string(inner.substr(0, sep)), std::string(inner.substr(sep + kSep.size()))};
}

}  // namespace models
