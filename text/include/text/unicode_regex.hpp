// Unicode regular expressions and white space, over ICU: "\s" means white space in the full
// Unicode sense (line separators, no-break space, ...).
//
//   text::Regex ws("\\n|\\s+");
//   std::string s = ws.replace_all("a\u00a0b\nc", " ");   // "a b c"
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace text {

class Regex {
 public:
  // Throws host::ValueError naming the pattern when it does not compile.
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  // Every leftmost match replaced by `replacement` (taken literally).
  std::string replace_all(std::string_view text, std::string_view replacement) const;
  bool search(std::string_view text) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// `text` without leading and trailing white space in the full Unicode sense.
std::string strip(std::string_view text);

// `text` in lower case by the full Unicode case mapping of the root locale, as Python's
// str.lower() ("État" -> "état", "STRASSE" -> "strasse"); ASCII takes a fast path. Throws
// host::ValueError on malformed UTF-8.
std::string lower(std::string_view text);

}  // namespace text
