/*
 * Stems words with the Snowball library, either through a Stemmer the caller keeps or through a
 * free function that builds one per thread and language on first use. Construction throws for a
 * language without a stemmer, while stemming returns malformed UTF-8 unchanged.
 */
#include "text/stemmer.hpp"

#include <libstemmer.h>

#include <array>

#include "host/errors.hpp"
#include "utf8.hpp"

namespace text {

namespace {

std::string stemmer_languages() {
  std::string out;
  for (const LanguageInfo& l : languages()) {
    if (l.stemmer.empty()) continue;
    if (!out.empty()) out += ", ";
    out += l.code;
  }
  return out;
}

}  // namespace

struct Stemmer::Impl {
  sb_stemmer* stemmer = nullptr;
  // Also runs when the Stemmer constructor throws with the pointer still null, which
  // sb_stemmer_delete accepts.
  ~Impl() { sb_stemmer_delete(stemmer); }
};

Stemmer::Stemmer(Language language) : impl_(std::make_unique<Impl>()), language_(language) {
  const LanguageInfo& info = language_info(language);
  if (info.stemmer.empty()) {
    throw host::ValueError("no Snowball stemmer for " + std::string(info.name) + " (" +
                           std::string(info.code) + "); languages with one: " + stemmer_languages());
  }
  impl_->stemmer = sb_stemmer_new(std::string(info.stemmer).c_str(), "UTF_8");
  if (impl_->stemmer == nullptr) {
    throw host::ImportError("the Snowball library has no stemmer '" + std::string(info.stemmer) + "'");
  }
}

// Defaulted here, after Impl is complete, because destroying impl_ needs its full definition.
Stemmer::~Stemmer() = default;
Stemmer::Stemmer(Stemmer&&) noexcept = default;
Stemmer& Stemmer::operator=(Stemmer&&) noexcept = default;

std::string Stemmer::stem(std::string_view word) {
  // Snowball reads past no boundary but assumes well-formed UTF-8; anything else is left as is.
  try {
    detail::validate_utf8(word);
  } catch (const host::ValueError&) {
    return std::string(word);
  }
  const sb_symbol* out = sb_stemmer_stem(impl_->stemmer, reinterpret_cast<const sb_symbol*>(word.data()),
                                         static_cast<int>(word.size()));
  if (out == nullptr) throw std::bad_alloc();
  // The result lies in a buffer that the stemmer owns and reuses on the next call, so it is copied
  // out by its length.
  return std::string(reinterpret_cast<const char*>(out),
                     static_cast<size_t>(sb_stemmer_length(impl_->stemmer)));
}

std::string stem(std::string_view word, Language language) {
  // Stemming changes the Snowball stemmer's working state, so threads must not share one.
  thread_local std::array<std::unique_ptr<Stemmer>, 32> stemmers;
  std::unique_ptr<Stemmer>& s = stemmers.at(static_cast<size_t>(language));
  if (!s) s = std::make_unique<Stemmer>(language);
  return s->stem(word);
}

}  // namespace text
