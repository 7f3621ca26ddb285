// The safetensors reader on valid files of every float dtype and on corrupt ones: a model
// file is untrusted input, so every malformed header must be a host::ValueError.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "host/errors.hpp"
#include "models/transformer/safetensors.hpp"

namespace mt = models::transformer;

namespace {

// Builds an image in the order the reader expects: an 8-byte header length, the header text, then
// `data_bytes` bytes of `fill`. The header is copied unchecked, so malformed JSON goes in as it
// stands, but the length prefix always agrees with it; a test of a wrong prefix must patch the
// bytes afterwards.
std::vector<std::uint8_t> file_bytes(const std::string& header, std::size_t data_bytes, std::uint8_t fill = 0) {
  std::vector<std::uint8_t> out(8 + header.size() + data_bytes, fill);
  const std::uint64_t n = header.size();
  // Lowest byte first: a 300-byte header (0x12c) starts the image with 0x2c, 0x01 and six zeros.
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * i));
  for (std::size_t i = 0; i < header.size(); ++i) out[8 + i] = static_cast<std::uint8_t>(header[i]);
  return out;
}

TEST(SafeTensors, ReadsF32F16AndBf16) {
  // Offsets count from the first byte after the header. Each range equals element count times
  // element size: 2*4 = 8, then 1*2*2 = 4, then 2*2 = 4, which fills the 16 data bytes exactly.
  const std::string header =
      R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
      R"("b":{"dtype":"F16","shape":[1,2],"data_offsets":[8,12]},)"
      R"("c":{"dtype":"BF16","shape":[2],"data_offsets":[12,16]},)"
      R"("__metadata__":{"format":"pt"}})";
  auto bytes = file_bytes(header, 16);
  std::uint8_t* data = bytes.data() + 8 + header.size();
  const float a[2] = {1.5f, -2.0f};
  std::memcpy(data, a, 8);
  const std::uint16_t b[2] = {0x3c00, 0xc000};  // 1, -2
  std::memcpy(data + 8, b, 4);
  // BF16 is the upper half of a float32, so 0x4049 stands for 0x40490000, which is exactly
  // 3.140625. Every value here is representable in its dtype, so the checks below can compare with
  // ==.
  const std::uint16_t c[2] = {0x3f80, 0x4049};  // 1, 3.140625
  std::memcpy(data + 12, c, 4);
  auto f = mt::SafeTensors::from_bytes(bytes);
  EXPECT_EQ(f.to_float("a"), (std::vector<float>{1.5f, -2.0f}));
  EXPECT_EQ(f.to_float("b"), (std::vector<float>{1.0f, -2.0f}));
  EXPECT_EQ(f.to_float("c"), (std::vector<float>{1.0f, 3.140625f}));
  EXPECT_EQ(f.info("b").shape, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(f.metadata().at("format"), "pt");
  EXPECT_THROW(f.info("missing"), host::KeyError);
}

TEST(SafeTensors, HalfPrecisionConversions) {
  struct Case {
    float value;
    std::uint16_t f16, bf16;
  };
  // Some rows pin rounding to nearest rather than truncation. 65504, the largest finite half, is
  // 0x477fe000 as a float32; its low 16 bits are past the midpoint, so BF16 rounds up to 0x4780.
  // 0.333333343 is 0x3eaaaaab and becomes 0x3eab likewise.
  const Case cases[] = {
      {1.0f, 0x3c00, 0x3f80},        {-2.0f, 0xc000, 0xc000},     {65504.0f, 0x7bff, 0x4780},
      {5.9604645e-8f, 0x0001, 0x3380},  // smallest half subnormal
      {0.0f, 0x0000, 0x0000},        {0.333333343f, 0x3555, 0x3eab},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mt::float_to_f16(c.value), c.f16) << c.value;
    EXPECT_EQ(mt::float_to_bf16(c.value), c.bf16) << c.value;
    // The relative term covers half's rounding: 0x3555 is about 8e-5 below a third, within 3.3e-4.
    // The absolute term stays far below the smallest subnormal, about 6e-8, so flushing that one
    // to zero would still fail.
    EXPECT_NEAR(mt::f16_to_float(c.f16), c.value, std::fabs(c.value) * 1e-3f + 1e-9f);
  }
  EXPECT_TRUE(std::isinf(mt::f16_to_float(0x7c00)));
  EXPECT_TRUE(std::isnan(mt::f16_to_float(0x7e00)));
}

TEST(SafeTensors, CorruptHeadersAreValueErrors) {
  struct Case {
    const char* what;
    std::string header;
    std::size_t data;
  };
  // Several rows are consistent except for one fault. "past the end" needs 4*4 = 16 bytes and
  // claims 16, but only 8 exist. The overflowing shape multiplies to 2^64, which wraps to 0 in 64
  // bits and would match its empty range, so the product itself must be checked for overflow.
  const Case cases[] = {
      {"not JSON", "{\"a\":", 4},
      {"not an object", "[1,2]", 0},
      {"unknown dtype", R"({"a":{"dtype":"F8","shape":[1],"data_offsets":[0,1]}})", 1},
      {"past the end", R"({"a":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})", 8},
      {"size mismatch", R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", 8},
      {"begin after end", R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[8,4]}})", 8},
      {"negative dim", R"({"a":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", 4},
      {"overflowing shape",
       R"({"a":{"dtype":"F32","shape":[4294967296,4294967296,4],"data_offsets":[0,0]}})", 0},
      {"overlap",
       R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})",
       12},
      {"offsets arity", R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0]}})", 4},
      {"no shape", R"({"a":{"dtype":"F32","data_offsets":[0,4]}})", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The exception type matters: a JSON library error escaping from the parser would fail this
    // check too.
    EXPECT_THROW(mt::SafeTensors::from_bytes(file_bytes(c.header, c.data)), host::ValueError);
  }
  // The length prefix itself.
  EXPECT_THROW(mt::SafeTensors::from_bytes(std::vector<std::uint8_t>{1, 2, 3}), host::ValueError);
  auto huge = file_bytes("{}", 0);
  // Byte 7 is the most significant of the length, so the prefix now claims about 2^63 bytes in a
  // 10-byte image.
  huge[7] = 0x7f;
  EXPECT_THROW(mt::SafeTensors::from_bytes(huge), host::ValueError);
  EXPECT_THROW(mt::SafeTensors::open("/nonexistent/model.safetensors"), host::ValueError);
}

// A released tensor (the loader packs a dense layer's weights, then releases the file's
// pages) reads the same afterwards, from a mapped file and from an in-memory image alike; so
// does its neighbour, which shares its edge pages.
TEST(SafeTensors, ReleasedTensorsReadTheSameAgain) {
  const int n = 5000;  // several pages, neither starting nor ending on a page boundary
  const std::string header = R"({"a":{"dtype":"F32","shape":[)" + std::to_string(n) + R"(],"data_offsets":[0,)" +
                             std::to_string(4 * n) + R"(]},"b":{"dtype":"F32","shape":[3],"data_offsets":[)" +
                             std::to_string(4 * n) + "," + std::to_string(4 * n + 12) + "]}}";
  auto bytes = file_bytes(header, 4 * static_cast<std::size_t>(n) + 12);
  // One run of values fills both tensors: the first n belong to "a", the last 3 to "b".
  std::vector<float> values(static_cast<std::size_t>(n) + 3);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) * 0.5f - 7.0f;
  std::memcpy(bytes.data() + 8 + header.size(), values.data(), values.size() * 4);
  const std::string path = testing::TempDir() + "released.safetensors";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before `open` reads it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  for (const bool mapped : {true, false}) {
    SCOPED_TRACE(mapped ? "mapped file" : "in-memory image");
    const auto f = mapped ? mt::SafeTensors::open(path) : mt::SafeTensors::from_bytes(bytes);
    // Reading before the release touches the tensor's pages, so there is something to let go of.
    ASSERT_EQ(f.to_float("a")[42], values[42]);
    f.release("a");
    EXPECT_EQ(f.to_float("a"), std::vector<float>(values.begin(), values.begin() + n));
    EXPECT_EQ(f.to_float("b"), std::vector<float>(values.begin() + n, values.end()));
  }
}

// Fuzz-style: random byte flips in the header and truncations of a real model file either
// load (and then every tensor lies inside the file) or fail with a ValueError.
TEST(SafeTensors, MutatedRealFileFailsCleanly) {
  std::ifstream in(std::string(LLM_METRICS_TEST_DATA_DIR) + "/models/tiny-bert/model.safetensors", std::ios::binary);
  std::vector<std::uint8_t> good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An unopened file leaves `good` empty; stopping here prevents the prefix read below from
  // running past its end and the modulo in the loop from dividing by zero.
  ASSERT_GT(good.size(), 1000u);
  std::uint64_t header_len = 0;
  for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | good[static_cast<std::size_t>(i)];
  std::uint32_t state = 99;
  // The fixed seed and wrapping 32-bit arithmetic give the same mutations on every run, so a
  // failing round can be reproduced.
  auto next = [&] { return state = state * 1664525u + 1013904223u; };
  int loaded = 0;
  for (int round = 0; round < 2000; ++round) {
    auto bytes = good;
    if (round % 4 == 0) {
      // One round in four truncates, to between 0 and size - 1 bytes, so the cut can fall in the
      // prefix, the header or the data.
      bytes.resize(next() % bytes.size());
    } else {
      const int flips = 1 + static_cast<int>(next() % 3);
      for (int k = 0; k < flips; ++k) {
        // Positions cover the length prefix as well as the header, but not the tensor data, where
        // a changed byte would only alter values.
        const std::size_t at = next() % (8 + header_len);
        bytes[at] = static_cast<std::uint8_t>(next());
      }
    }
    // Only ValueError is swallowed; another exception type leaves the test body and fails the
    // test.
    try {
      auto f = mt::SafeTensors::from_bytes(bytes);
      ++loaded;
      for (const auto& [name, info] : f.tensors()) {
        ASSERT_EQ(f.data(name).size(), info.end - info.begin);
        ASSERT_LE(info.end, bytes.size());
        // A mutation can change a dtype, so the conversion is tried only on the three float types.
        if (info.dtype == mt::DType::kF32 || info.dtype == mt::DType::kF16 || info.dtype == mt::DType::kBF16) {
          EXPECT_EQ(f.to_float(name).size(), info.element_count());
        }
      }
    } catch (const host::ValueError&) {
    }
  }
  // Without this, a reader that refused every input would pass, with the checks inside the loop
  // never run.
  EXPECT_GT(loaded, 0);  // some flips land in harmless places (names, white space)
}

}  // namespace
