#include "text/sentences.hpp"

#include "host/paths.hpp"
#include "punkt.hpp"

namespace text {

namespace {

const detail::PunktSplitter& english_splitter() {
  // A failed load throws out of the initialiser, so the next call tries again.
  static const detail::PunktSplitter splitter(
      detail::PunktParameters::load_json(std::filesystem::path(host::data_dir()) / "punkt" / "english.json"));
  return splitter;
}

}  // namespace

std::vector<std::string> sent_tokenize(std::string_view text) {
  const detail::PunktSplitter& splitter = english_splitter();
  std::vector<std::string> out;
  for (const auto& [b, e] : splitter.span_tokenize(text)) out.emplace_back(text.substr(b, e - b));
  return out;
}

}  // namespace text
