/*
 * Reads safetensors data: an 8-byte header length, a JSON header, then the tensors' bytes. open()
 * maps a file and from_bytes() copies a buffer; both fill a Storage and have parse() check the
 * whole header before a SafeTensors exists, so the accessors rely on its offsets without checking
 * again. open_sharded() opens the shards through open() and merges their tables into a Storage
 * that has no bytes of its own. Views point into the shared Storage and are valid only while it
 * lives. The half-precision conversions at the end serve to_float() and callers that write such
 * values.
 */
#include "models/transformer/safetensors.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <nlohmann/json.hpp>

#include "host/errors.hpp"

namespace models::transformer {

namespace {

// Larger than any real header (a 1,000-tensor model has about 100 KB) and small enough that a
// hostile length cannot make us parse gigabytes.
constexpr std::uint64_t kMaxHeaderBytes = 100u << 20;

// Ties a header's dtype spelling to its enum value and its bytes per element, which parse()
// multiplies by the shape.
struct DTypeEntry {
  const char* name;
  DType dtype;
  std::size_t size;
};

// parse() refuses a dtype that is not listed here; to_float() accepts fewer still.
constexpr DTypeEntry kDTypes[] = {
    {"F64", DType::kF64, 8}, {"F32", DType::kF32, 4}, {"F16", DType::kF16, 2},
    {"BF16", DType::kBF16, 2}, {"I64", DType::kI64, 8}, {"I32", DType::kI32, 4},
    {"I16", DType::kI16, 2}, {"I8", DType::kI8, 1}, {"U8", DType::kU8, 1},
    {"BOOL", DType::kBool, 1},
};

}  // namespace

// An empty shape is a scalar and gives 1; a zero dimension gives 0. The product is not checked
// here because parse() has already refused shapes whose byte size overflows.
std::size_t TensorInfo::element_count() const {
  std::size_t n = 1;
  for (auto d : shape) n *= static_cast<std::size_t>(d);
  return n;
}

// Holds either one file's bytes and table, or, for a sharded checkpoint, a merged table with base
// left null. It is filled while being opened and then shared as const.
struct SafeTensors::Storage {
  std::string label;
  const std::uint8_t* base = nullptr;  // the whole file
  std::size_t size = 0;
  std::size_t data_start = 0;
  void* mapping = nullptr;             // owned mmap, or null when `owned` holds the bytes
  std::vector<std::uint8_t> owned;
  // Offsets in a TensorInfo count from data_start of the file that holds the tensor, not from
  // base.
  std::map<std::string, TensorInfo> tensors;
  std::map<std::string, std::string> metadata;
  // A sharded checkpoint: the shards, and the one holding each tensor (empty for one file).
  std::vector<std::shared_ptr<const Storage>> shards;
  // Plain pointers, kept valid by the shared_ptrs in shards.
  std::map<std::string, const Storage*> owner;

  Storage() = default;
  // A copy would unmap the same range twice, or leave base pointing into another object's owned
  // bytes.
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  // Also runs when parse() throws, as open() records the mapping before parsing.
  ~Storage() {
    if (mapping != nullptr) munmap(mapping, size);
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw host::ValueError("corrupt safetensors file '" + label + "': " + what);
  }

  void parse();

  // The first byte of a tensor of this storage (or of the shard that holds it).
  const std::uint8_t* start_of(const std::string& name, const TensorInfo& i) const {
    // A merged Storage has no base, so the address must come from the shard, whose data_start
    // differs from file to file.
    if (owner.empty()) return base + data_start + i.begin;
    const Storage* shard = owner.at(name);
    return shard->base + shard->data_start + i.begin;
  }
  const Storage& holder(const std::string& name) const { return owner.empty() ? *this : *owner.at(name); }
};

// Fills data_start, metadata and tensors from base and size, or throws at the first broken rule.
// An empty input has a null base, so the size test must come before any read.
void SafeTensors::Storage::parse() {
  if (size < 8) fail("shorter than its 8-byte header length");
  std::uint64_t header_len = 0;
  // The length is little-endian, so the loop starts at the last byte: bytes 10 01 followed by six
  // zeros (hex) give 0x110, or 272.
  for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | base[i];
  // Written as a subtraction, which cannot wrap after the test for 8 bytes; 8 + header_len could.
  if (header_len > size - 8) {
    fail("header length " + std::to_string(header_len) + " exceeds the file size " +
         std::to_string(size));
  }
  if (header_len > kMaxHeaderBytes) fail("header length " + std::to_string(header_len) + " is too large");
  data_start = 8 + static_cast<std::size_t>(header_len);
  const std::size_t data_size = size - data_start;

  nlohmann::json header;
  try {
    header = nlohmann::json::parse(reinterpret_cast<const char*>(base + 8),
                                   reinterpret_cast<const char*>(base + data_start));
  } catch (const nlohmann::json::exception& e) {
    fail(std::string("header is not valid JSON (") + e.what() + ")");
  }
  if (!header.is_object()) fail("header is not a JSON object");

  // Byte ranges of the non-empty tensors, for the overlap test once all entries are read.
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  for (const auto& [name, entry] : header.items()) {
    if (name == "__metadata__") {
      if (!entry.is_object()) fail("__metadata__ is not an object");
      for (const auto& [k, v] : entry.items()) {
        if (!v.is_string()) fail("__metadata__ value '" + k + "' is not a string");
        metadata[k] = v.get<std::string>();
      }
      continue;
    }
    const std::string where = "tensor '" + name + "'";
    if (!entry.is_object()) fail(where + " is not an object");
    auto dt = entry.find("dtype");
    auto sh = entry.find("shape");
    auto off = entry.find("data_offsets");
    if (dt == entry.end() || !dt->is_string()) fail(where + " has no dtype string");
    if (sh == entry.end() || !sh->is_array()) fail(where + " has no shape array");
    if (off == entry.end() || !off->is_array() || off->size() != 2) {
      fail(where + " has no [begin, end] data_offsets");
    }
    TensorInfo info;
    info.name = name;
    info.dtype_name = dt->get<std::string>();
    const DTypeEntry* type = nullptr;
    for (const auto& e : kDTypes) {
      if (info.dtype_name == e.name) type = &e;
    }
    if (type == nullptr) fail(where + " has unsupported dtype '" + info.dtype_name + "'");
    info.dtype = type->dtype;

    // Element count with overflow checks: a hostile shape must not wrap to a small product.
    std::size_t bytes = type->size;
    // For F32 with shape [2, 3], bytes goes 4, 8, 24; with an empty shape it stays at 4.
    for (const auto& d : *sh) {
      // The JSON parser stores non-negative integers as unsigned, so this turns away -1 and also
      // 2.0.
      if (!d.is_number_unsigned()) fail(where + " has a shape entry that is not a non-negative integer");
      const std::uint64_t v = d.get<std::uint64_t>();
      // Shapes are stored as int64, so a larger value would turn negative in the cast below.
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        fail(where + " has a shape entry out of range");
      }
      // The test for zero guards the division; a zero dimension is allowed and makes the tensor
      // empty.
      if (v != 0 && bytes > std::numeric_limits<std::size_t>::max() / v) {
        fail(where + " has a shape whose size overflows");
      }
      bytes *= static_cast<std::size_t>(v);
      info.shape.push_back(static_cast<std::int64_t>(v));
    }
    for (const auto& o : *off) {
      if (!o.is_number_unsigned()) fail(where + " has data_offsets that are not non-negative integers");
    }
    const std::uint64_t b = (*off)[0].get<std::uint64_t>();
    const std::uint64_t e = (*off)[1].get<std::uint64_t>();
    // Must precede e - b below, which is unsigned and would wrap.
    if (b > e) fail(where + " has data_offsets with begin after end");
    if (e > data_size) {
      fail(where + " ends at byte " + std::to_string(e) + " of a data section of " +
           std::to_string(data_size) + " bytes");
    }
    // An exact match lets to_float() copy element_count() elements without a length check of its
    // own.
    if (e - b != bytes) {
      fail(where + " has " + std::to_string(e - b) + " bytes for shape and dtype needing " +
           std::to_string(bytes));
    }
    info.begin = static_cast<std::size_t>(b);
    info.end = static_cast<std::size_t>(e);
    // Empty tensors are left out since they share no bytes: [4, 4) beside [0, 8) would otherwise
    // fail the overlap test.
    if (info.end > info.begin) ranges.emplace_back(info.begin, info.end);
    tensors.emplace(name, std::move(info));
  }
  // Once sorted by begin, comparing neighbours is enough. (0, 16) and (16, 24) pass; (0, 16) and
  // (12, 20) fail because 12 < 16. Gaps between tensors are accepted.
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].first < ranges[i - 1].second) fail("two tensors share bytes of the data section");
  }
}

SafeTensors::SafeTensors(std::shared_ptr<const Storage> storage) : storage_(std::move(storage)) {}

SafeTensors SafeTensors::open(const std::string& path) {
  auto s = std::make_shared<Storage>();
  s->label = path;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw host::ValueError("cannot open safetensors file '" + path + "': " + std::strerror(errno));
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw host::ValueError("cannot open safetensors file '" + path + "': not a regular file");
  }
  s->size = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file keeps a null base and is reported by parse()
  // as too short.
  if (s->size > 0) {
    void* m = mmap(nullptr, s->size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (m == MAP_FAILED) {
      ::close(fd);
      throw host::ValueError("cannot map safetensors file '" + path + "': " + std::strerror(errno));
    }
    // From here the Storage's destructor does the unmapping. The mapping outlives the descriptor,
    // which can be closed at once.
    s->mapping = m;
    s->base = static_cast<const std::uint8_t*>(m);
  }
  ::close(fd);
  s->parse();
  return SafeTensors(std::move(s));
}

// The result answers for all shards as if they were one file. Tensors found in a shard are merged
// even if the index does not list them; a listed tensor missing from its shard is an error.
SafeTensors SafeTensors::open_sharded(const std::string& index_path) {
  namespace fs = std::filesystem;
  // Returns the exception instead of throwing it, so that each use is a visible throw.
  auto bad = [&](const std::string& what) {
    return host::ValueError("safetensors index '" + index_path + "': " + what);
  };
  std::ifstream in(index_path, std::ios::binary);
  if (!in) throw host::ValueError("cannot open safetensors index '" + index_path + "'");
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json index;
  try {
    index = nlohmann::json::parse(text.str());
  } catch (const nlohmann::json::exception& e) {
    throw bad(std::string("not valid JSON (") + e.what() + ")");
  }
  const auto map = index.is_object() ? index.find("weight_map") : index.end();
  if (!index.is_object() || map == index.end() || !map->is_object() || map->empty()) {
    throw bad("no \"weight_map\" object naming the shard of each tensor");
  }
  // Shard names come from an untrusted file: only plain names in the index's own folder, so
  // an index cannot make us map a file elsewhere.
  std::map<std::string, std::vector<std::string>> wanted;  // shard -> tensors it must hold
  // Grouped by shard, so that each file is opened once however many tensors it holds.
  for (const auto& [tensor, shard] : map->items()) {
    if (!shard.is_string()) throw bad("the shard of tensor '" + tensor + "' is not a file name");
    const std::string name = shard.get<std::string>();
    // A NUL would end the path early at c_str() in open(), which would then open a different file
    // from the one named.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\\') != std::string::npos || name.find('\0') != std::string::npos) {
      throw bad("shard '" + name + "' of tensor '" + tensor + "' is not a plain file name");
    }
    wanted[name].push_back(tensor);
  }
  auto s = std::make_shared<Storage>();
  s->label = index_path;
  const fs::path folder = fs::path(index_path).parent_path();
  // The map yields shards in name order, whatever their order in the index.
  for (const auto& [name, names] : wanted) {
    std::shared_ptr<const Storage> shard = SafeTensors::open((folder / name).string()).storage_;
    for (const auto& tensor : names) {
      if (shard->tensors.count(tensor) == 0) {
        throw bad("tensor '" + tensor + "' is not in its shard '" + name + "'");
      }
    }
    for (const auto& [tensor, info] : shard->tensors) {
      // A failed emplace leaves the earlier entry in place, so owner still names the first shard
      // for the message.
      if (!s->tensors.emplace(tensor, info).second) {
        throw bad("tensor '" + tensor + "' is in two shards ('" + s->owner.at(tensor)->label + "' and '" +
                  shard->label + "')");
      }
      s->owner.emplace(tensor, shard.get());
    }
    // Metadata comes from the first shard in name order; that of the others is not merged.
    if (s->shards.empty()) s->metadata = shard->metadata;
    // Moving the shared_ptr leaves the shard where it is, so the pointers just put into owner stay
    // valid.
    s->shards.push_back(std::move(shard));
  }
  return SafeTensors(std::move(s));
}

SafeTensors SafeTensors::from_bytes(std::span<const std::uint8_t> bytes, const std::string& label) {
  auto s = std::make_shared<Storage>();
  s->label = label;
  // The copy frees the caller to drop its buffer. base is taken after it, and owned must not be
  // resized from then on.
  s->owned.assign(bytes.begin(), bytes.end());
  s->base = s->owned.data();
  s->size = s->owned.size();
  s->parse();
  return SafeTensors(std::move(s));
}

bool SafeTensors::contains(const std::string& name) const { return storage_->tensors.count(name) != 0; }

const TensorInfo& SafeTensors::info(const std::string& name) const {
  auto it = storage_->tensors.find(name);
  if (it == storage_->tensors.end()) {
    throw host::KeyError("tensor '" + name + "' not in safetensors file '" + storage_->label + "'");
  }
  return it->second;
}

const std::map<std::string, TensorInfo>& SafeTensors::tensors() const { return storage_->tensors; }
const std::map<std::string, std::string>& SafeTensors::metadata() const { return storage_->metadata; }
const std::string& SafeTensors::label() const { return storage_->label; }

// A view without a copy; for a mapped file the pages are read when first touched.
std::span<const std::uint8_t> SafeTensors::data(const std::string& name) const {
  const auto& i = info(name);
  return {storage_->start_of(name, i), i.end - i.begin};
}

// Frees memory without invalidating views: a released tensor can still be read, at the cost of
// loading its pages again.
void SafeTensors::release(const std::string& name) const {
  const auto& i = info(name);
  // Only a read-only private file mapping: there MADV_DONTNEED drops clean pages, which the
  // next access reads from the file again (on owned bytes it would zero them).
  if (storage_->holder(name).mapping == nullptr) return;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(storage_->start_of(name, i));
  // The whole pages inside the tensor only: its neighbours' bytes may share its end pages.
  const std::uintptr_t first = (begin + page - 1) / page * page, last = (begin + (i.end - i.begin)) / page * page;
  // With 4096-byte pages, a tensor at 5000 to 13000 gives first 8192 and last 12288, one page to
  // drop. One at 5000 to 8000 gives 8192 and 4096: no whole page, and a length that would wrap
  // without this test.
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

// Null means that the bytes cannot be used in place, and to_float() can copy them instead. An F32
// tensor may be misaligned: a 101-byte header puts the data section at byte 109.
const float* SafeTensors::f32_view(const std::string& name) const {
  const auto& i = info(name);
  if (i.dtype != DType::kF32) return nullptr;
  const std::uint8_t* p = storage_->start_of(name, i);
  if (reinterpret_cast<std::uintptr_t>(p) % alignof(float) != 0) return nullptr;
  static_assert(std::endian::native == std::endian::little, "safetensors data is little-endian");
  return reinterpret_cast<const float*>(p);
}

std::vector<float> SafeTensors::to_float(const std::string& name) const {
  const auto& i = info(name);
  auto bytes = data(name);
  const std::size_t n = i.element_count();
  std::vector<float> out(n);
  switch (i.dtype) {
    case DType::kF32:
      // memcpy has no alignment requirement, so this also reads tensors that f32_view() turns
      // down.
      std::memcpy(out.data(), bytes.data(), n * 4);
      break;
    case DType::kF16:
    case DType::kBF16:
      for (std::size_t k = 0; k < n; ++k) {
        // Built from single bytes, low one first, so alignment does not matter: 00 3C (hex) gives
        // 0x3C00, which is 1.0 in F16.
        std::uint16_t h = static_cast<std::uint16_t>(bytes[2 * k] | (bytes[2 * k + 1] << 8));
        out[k] = i.dtype == DType::kF16 ? f16_to_float(h) : bf16_to_float(h);
      }
      break;
    default:
      throw host::TypeError("tensor '" + name + "' of '" + storage_->label + "' has dtype " +
                            i.dtype_name + "; only F32, F16 and BF16 can be read as float");
  }
  return out;
}

// Exact for finite values, as float has more exponent and mantissa bits. The exponent bias moves
// from 15 to 127 and the mantissa up by 13 bits.
float f16_to_float(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t exp = (h >> 10) & 0x1fu;
  std::uint32_t mant = h & 0x3ffu;
  std::uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {  // subnormal: renormalise
      // Shifts until the leading one reaches bit 10, counting in e. For mant 1 that takes ten
      // shifts, e ends at 9 and the exponent field is 103, which is 2^-24, the smallest half.
      int e = -1;
      do {
        ++e;
        mant <<= 1;
      } while ((mant & 0x400u) == 0);
      bits = sign | (static_cast<std::uint32_t>(127 - 15 - e) << 23) | ((mant & 0x3ffu) << 13);
    }
  } else if (exp == 0x1f) {
    // Infinity has a zero mantissa and stays infinity; a NaN keeps its payload in the upper bits.
    bits = sign | 0x7f800000u | (mant << 13);
  } else {
    bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  return std::bit_cast<float>(bits);
}

// A bf16 is the upper half of a float's bits, so widening is exact.
float bf16_to_float(std::uint16_t b) { return std::bit_cast<float>(static_cast<std::uint32_t>(b) << 16); }

std::uint16_t float_to_bf16(float f) {
  std::uint32_t u = std::bit_cast<std::uint32_t>(f);
  // Handled first because dropping the low half could clear a NaN's whole payload and leave
  // infinity; the bit set here keeps it a NaN.
  if ((u & 0x7fffffffu) > 0x7f800000u) return static_cast<std::uint16_t>((u >> 16) | 0x40u);  // NaN
  // Rounds to nearest, ties to even, by adding the lowest kept bit: 0x3F808000 becomes 0x3F80, but
  // 0x3F818000 becomes 0x3F82. A carry may run into the exponent, and the largest floats correctly
  // reach infinity.
  u += 0x7fffu + ((u >> 16) & 1u);
  return static_cast<std::uint16_t>(u >> 16);
}

// Rounds to nearest even in the default rounding mode. The magnitude ranges are tested from the
// top down, so each branch can assume that the earlier ones did not apply.
std::uint16_t float_to_f16(float f) {
  const std::uint32_t u = std::bit_cast<std::uint32_t>(f);
  const std::uint16_t sign = static_cast<std::uint16_t>((u >> 16) & 0x8000u);
  const std::uint32_t a = u & 0x7fffffffu;
  if (a > 0x7f800000u) return sign | 0x7e00u;
  // The bound is 65520, halfway between the largest half, 65504, and 65536; the tie goes to
  // infinity.
  if (a >= 0x477ff000u) return sign | 0x7c00u;  // rounds to infinity
  if (a < 0x38800000u) {                       // subnormal or zero in half
    const float v = std::bit_cast<float>(a) * 16777216.0f;  // scale by 2^24: half subnormal units
    // v is below 1024 here. If it rounds up to 1024, the bits are 0x400, the smallest normal half,
    // so the carry needs no special case.
    return sign | static_cast<std::uint16_t>(std::nearbyint(v));
  }
  // The same tie-to-even step for 13 dropped bits, after which the exponent bias falls by 112: 1.0
  // is 0x3F800000 and comes out as 0x3C00.
  std::uint32_t r = a + 0xfffu + ((a >> 13) & 1u);
  return sign | static_cast<std::uint16_t>((r - (112u << 23)) >> 13);
}

}  // namespace models::transformer
