// A reader of the safetensors format: an 8-byte little-endian header length, a JSON header
// mapping tensor names to {dtype, shape, data_offsets}, then the raw little-endian data.
//
//   auto file = models::transformer::SafeTensors::open("model.safetensors");
//   const auto& info = file.info("embeddings.word_embeddings.weight");   // shape {256, 32}
//   std::vector<float> w = file.to_float(info.name);
//
// A model file is untrusted input: the header length, every dtype, shape and offset pair are
// checked against the file size (shape product times element size must equal the byte
// range, ranges must not overlap) before any tensor is handed out, and every failure is a
// host::ValueError naming the file and the tensor. The file is memory-mapped read-only;
// data() views point into the mapping, which lives as long as any copy of the SafeTensors.
// An object is immutable after open() and safe to share between threads.
//
// A checkpoint split into shards (model.safetensors.index.json: {"weight_map": {tensor:
// shard file}}) opens as one SafeTensors over all its shards with open_sharded(); each shard
// is checked as above, and so is the index against them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace models::transformer {

enum class DType { kF64, kF32, kF16, kBF16, kI64, kI32, kI16, kI8, kU8, kBool };

struct TensorInfo {
  std::string name;
  DType dtype = DType::kF32;
  std::string dtype_name;          // as written in the header: "F32", "BF16", ...
  std::vector<std::int64_t> shape;
  std::size_t begin = 0;           // byte range inside the data section
  std::size_t end = 0;

  std::size_t element_count() const;
};

class SafeTensors {
 public:
  // Maps and validates the file. Throws host::ValueError for a missing, truncated or
  // malformed file.
  static SafeTensors open(const std::string& path);

  // Maps every shard an index file names (plain file names in the index's folder) and joins
  // their tensors. Throws host::ValueError for a malformed index, a shard name that is not a
  // plain file name, a tensor the index places in a shard that lacks it, and a tensor held by
  // two shards. label() is the index's path; metadata() the first shard's.
  static SafeTensors open_sharded(const std::string& index_path);

  // Validates an in-memory image of a file (the bytes are copied); `label` names it in
  // errors. For tests and fuzzing.
  static SafeTensors from_bytes(std::span<const std::uint8_t> bytes,
                                const std::string& label = "<memory>");

  bool contains(const std::string& name) const;
  // Throws host::KeyError naming the file when the tensor is absent.
  const TensorInfo& info(const std::string& name) const;
  const std::map<std::string, TensorInfo>& tensors() const;
  const std::map<std::string, std::string>& metadata() const;

  // The raw bytes of a tensor.
  std::span<const std::uint8_t> data(const std::string& name) const;

  // The tensor converted to float32 (F32, F16 and BF16 only; other dtypes are a
  // host::TypeError).
  std::vector<float> to_float(const std::string& name) const;

  // The tensor in place when it is F32 and 4-byte aligned in the mapping, else nullptr.
  const float* f32_view(const std::string& name) const;

  // Tells the system that the tensor's pages of a mapped file are not needed for now (a
  // caller that keeps its own copy, packed or converted): they leave the process's resident
  // memory but stay readable, read from the file again on the next access. Nothing for an
  // in-memory image.
  void release(const std::string& name) const;

  const std::string& label() const;

 private:
  struct Storage;
  explicit SafeTensors(std::shared_ptr<const Storage> storage);
  std::shared_ptr<const Storage> storage_;
};

// Half-precision conversions, exact (round-to-nearest-even towards the narrow types).
float f16_to_float(std::uint16_t h);
float bf16_to_float(std::uint16_t b);
std::uint16_t float_to_f16(float f);
std::uint16_t float_to_bf16(float f);

}  // namespace models::transformer
