// SHA-256 against the test vectors of FIPS 180-4 and its examples, whole and fed in pieces.
#include "host/digest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// The input is a std::string so that it can be empty or built by repetition; the digest is
// lower-case hex.
struct Vector {
  std::string input;
  const char* digest;
};

// Padding adds at least 9 bytes, a marker and the 8-byte length. 55 + 9 fills one 64-byte block
// exactly, 56 spills into a second, and 64 leaves the padding to a block of its own.
const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    // 55, 56 and 64 bytes: the padding's edge cases (digests from Python's hashlib).
    {std::string(55, 'x'), "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072"},
    {std::string(56, 'x'), "04c26261370ee7541549d16dee320c723e3fd14671e66a099afe0a377c16888e"},
    {std::string(64, 'x'), "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c"},
};

TEST(Sha256, GivesTheStandardDigests) {
  for (const Vector& v : kVectors)
    EXPECT_EQ(host::sha256_hex(v.input), v.digest) << v.input.size() << " bytes";
}

TEST(Sha256, PiecesOfAnySizeGiveTheDigestOfTheWhole) {
  // 207 bytes: three full blocks and 15 bytes left over.
  const std::string text = std::string(200, 'q') + "the end";
  const std::string whole = host::sha256_hex(text);
  for (size_t piece : {1u, 7u, 55u, 56u, 63u, 64u, 65u}) {
    host::Sha256 h;
    // substr shortens the last piece: with 65, the pieces start at 0, 65, 130 and 195, and the
    // last has 12 bytes.
    for (size_t at = 0; at < text.size(); at += piece) h.update(text.substr(at, piece));
    EXPECT_EQ(h.hex(), whole) << "pieces of " << piece;
  }
}

}  // namespace
