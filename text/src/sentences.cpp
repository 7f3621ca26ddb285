#include "text/sentences.hpp"

#include <array>
#include <memory>
#include <mutex>

#include "host/paths.hpp"
#include "punkt.hpp"

namespace text {

namespace detail {

const PunktSplitter& punkt_splitter(Language language) {
  // One slot per language, filled on first use; a failed load throws out of call_once,
  // which leaves the flag unset, so the next call tries again.
  constexpr size_t kSlots = 32;
  static std::array<std::once_flag, kSlots> once;
  static std::array<std::unique_ptr<const PunktSplitter>, kSlots> slots;
  const size_t i = static_cast<size_t>(language);
  std::call_once(once.at(i), [&] {
    const std::string file = std::string(language_info(language).name) + ".json";
    slots[i] = std::make_unique<const PunktSplitter>(PunktParameters::load_json(
        std::filesystem::path(host::data_dir()) / "punkt" / file));
  });
  return *slots[i];
}

}  // namespace detail

std::vector<std::string> sent_tokenize(std::string_view text, Language language) {
  const detail::PunktSplitter& splitter = detail::punkt_splitter(language);
  std::vector<std::string> out;
  for (const auto& [b, e] : splitter.span_tokenize(text)) out.emplace_back(text.substr(b, e - b));
  return out;
}

}  // namespace text
