// libFuzzer target: any byte string handed to the safetensors reader loads or fails with a
// host::ValueError, and every tensor of a file that loads can be read.
#include <cstddef>
#include <cstdint>

#include "host/errors.hpp"
#include "models/transformer/safetensors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using models::transformer::DType;
  try {
    auto file = models::transformer::SafeTensors::from_bytes({data, size}, "fuzz");
    for (const auto& [name, info] : file.tensors()) {
      if (info.dtype == DType::kF32 || info.dtype == DType::kF16 || info.dtype == DType::kBF16) {
        (void)file.to_float(name);
      } else {
        (void)file.data(name);
      }
    }
  } catch (const host::ValueError&) {
  }
  return 0;
}
