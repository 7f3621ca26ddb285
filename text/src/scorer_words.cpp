/*
 * Loads a language's stop words and negation words from text files under the data directory and
 * keeps them for the process. A language without such lists is refused before any file is opened.
 * Otherwise the first call reads both files and later calls return the same object.
 */
#include "text/scorer_words.hpp"

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "host/errors.hpp"
#include "host/paths.hpp"

namespace text {

namespace {

// One word a line; lines starting with '#' are comments.
std::unordered_set<std::string> read_list(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw host::ImportError("cannot read the word list " + file.string());
  std::unordered_set<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    // Binary mode can leave the carriage return of a CRLF file on the line, and a word stored with
    // it would never match.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    out.insert(line);
  }
  return out;
}

}  // namespace

const ScorerWords& scorer_words(Language language) {
  const LanguageInfo& info = language_info(language);
  if (!info.has_scorer_words) {
    std::string with;
    for (const LanguageInfo& l : languages()) {
      if (!l.has_scorer_words) continue;
      if (!with.empty()) with += ", ";
      with += l.code;
    }
    throw host::ValueError("no stop words and negation words for " + std::string(info.name) + " (" +
                           std::string(info.code) + "); languages with them: " + with);
  }
  constexpr size_t kSlots = 32;
  static std::array<std::once_flag, kSlots> once;
  static std::array<std::unique_ptr<const ScorerWords>, kSlots> slots;
  const size_t i = static_cast<size_t>(language);
  std::call_once(once.at(i), [&] {
    const std::filesystem::path dir = std::filesystem::path(host::data_dir()) / "scorer";
    const std::string name(info.name);
    // Filled locally and stored only when both lists are read: a missing file throws, which leaves
    // the once flag unset, so the next call tries again.
    auto words = std::make_unique<ScorerWords>();
    words->stop_words = read_list(dir / (name + ".stopwords.txt"));
    words->negations = read_list(dir / (name + ".negations.txt"));
    slots[i] = std::move(words);
  });
  return *slots[i];
}

}  // namespace text
