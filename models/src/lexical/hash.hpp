// FNV-1a 64, the checksum of the shipped tables and the hash that names the weights.
#pragma once

#include <cstdint>
#include <string_view>

namespace models::lexical {

inline uint64_t fnv1a64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace models::lexical
