// SHA-256 (FIPS 180-4), for identifying files and runs by content: a model's weights header,
// a fingerprint of settings.
//
//   host::Sha256 h;
//   h.update(bytes);
//   std::string hex = h.hex();   // 64 lower-case hex digits
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/errors.hpp"  // LLM_METRICS_EXPORT

namespace host {

class LLM_METRICS_EXPORT Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  // The digest of everything given so far, as lower-case hex; the object is then spent.
  std::string hex();

 private:
  void block(const unsigned char* p);
  std::array<uint32_t, 8> h_;
  std::array<unsigned char, 64> buffer_{};
  size_t buffered_ = 0;
  uint64_t length_ = 0;
};

// The lower-case hex SHA-256 of `bytes`.
LLM_METRICS_EXPORT std::string sha256_hex(std::string_view bytes);

}  // namespace host
