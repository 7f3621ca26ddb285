#include "text/sentences.hpp"

#include <array>
#include <memory>
#include <mutex>

#include "host/paths.hpp"
#include "punkt.hpp"

namespace text {

namespace {

const detail::PunktSplitter& splitter_for(Language language) {
  // One slot per language, filled on first use; a failed load throws out of call_once,
  // which leaves the flag unset, so the next call tries again.
  constexpr size_t kSlots = 32;
  static std::array<std::once_flag, kSlots> once;
  static std::array<std::unique_ptr<const detail::PunktSplitter>, kSlots> slots;
  const size_t i = static_cast<size_t>(language);
  std::call_once(once.at(i), [&] {
    const std::string file = std::string(language_info(language).name) + ".json";
    slots[i] = std::make_unique<const detail::PunktSplitter>(detail::PunktParameters::load_json(
        std::filesystem::path(host::data_dir()) / "punkt" / file));
  });
  return *slots[i];
}

}  // namespace

std::vector<std::string> sent_tokenize(std::string_view text, Language language) {
  const detail::PunktSplitter& splitter = splitter_for(language);
  std::vector<std::string> out;
  for (const auto& [b, e] : splitter.span_tokenize(text)) out.emplace_back(text.substr(b, e - b));
  return out;
}

}  // namespace text
