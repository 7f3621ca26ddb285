// SHA-256 digests, for fingerprints of runs (an input file, a model's configuration and
// weights header) that must tell two inputs apart, not merely notice a change.
//
//   host::Sha256 h;
//   h.update("abc");
//   h.hex();                               // "ba7816bf8f01cfea..."
//   host::sha256_file("records.csv");      // the file's bytes, read in blocks
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/errors.hpp"

namespace host {

class LLM_METRICS_EXPORT Sha256 {
 public:
  Sha256();
  void update(std::string_view data);
  // The digest as 64 lower-case hex digits; the object is spent afterwards.
  std::string hex();

 private:
  void block(const unsigned char* p);

  std::array<uint32_t, 8> state_;
  std::array<unsigned char, 64> buffer_{};
  size_t buffered_ = 0;
  uint64_t length_ = 0;
};

LLM_METRICS_EXPORT std::string sha256_hex(std::string_view data);
// host::GeneralError "cannot read '<path>': <reason>" when the file cannot be read.
LLM_METRICS_EXPORT std::string sha256_file(const std::string& path);

}  // namespace host
