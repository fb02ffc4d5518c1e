// The official BLAKE3 test vectors (default 32-byte hash), on every backend, fed in one call
// and in uneven slices.

#include "engine/hash/blake3.hpp"
#include "engine/tests/hash/blake3_test_support.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace quibex::engine::hash {
namespace {

using test::pattern_bytes;

struct Vector {
  std::size_t length;
  const char* hex;
};

// Lengths cluster around multiples of the 1024-byte chunk, where the tree changes shape: 1024
// bytes are still one chunk, 1025 open a second. The last two are 31 and 100 chunks, neither a
// power of two, so their trees are uneven.
constexpr Vector kVectors[] = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
    {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
    {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
    {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030"},
    {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2"},
    {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3"},
    {4096, "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e969"},
    {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995"},
    {5120, "9cadc15fed8b5d854562b26a9536d9707cadeda9b143978f319ab34230535833"},
    {5121, "628bd2cb2004694adaab7bbd778a25df25c47b9d4155a55f8fbd79f2fe154cff"},
    {6144, "3e2e5b74e048f3add6d21faab3f83aa44d3b2278afb83b80b3c35164ebeca205"},
    {6145, "f1323a8631446cc50536a9f705ee5cb619424d46887f3c376c695b70e0f0507f"},
    {7168, "61da957ec2499a95d6b8023e2b0e604ec7f6b50e80a9678b89d2628e99ada77a"},
    {7169, "a003fc7a51754a9b3c7fae0367ab3d782dccf28855a03d435f8cfe74605e7817"},
    {8192, "aae792484c8efe4f19e2ca7d371d8c467ffb10748d8a5a1ae579948f718a2a63"},
    {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b"},
    {16384, "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde4"},
    {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47"},
    {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
};

// A length missing from the table fails the test and yields an empty string, so lengths used with
// this lookup must appear in kVectors.
std::string expected_for(std::size_t length) {
  for (const auto& vector : kVectors) {
    if (vector.length == length) return vector.hex;
  }
  ADD_FAILURE() << "no vector of length " << length;
  return {};
}

// The empty subclass gives the suite a name of its own to instantiate, and keeps the skip in
// PerBackend::SetUp().
class Blake3Vectors : public test::PerBackend {};

TEST_P(Blake3Vectors, OneCall) {
  for (const auto& vector : kVectors) {
    SCOPED_TRACE(vector.length);
    // One side is a std::string, so this compares the text and not the pointers.
    EXPECT_EQ(to_hex(blake3(pattern_bytes(vector.length), GetParam())), vector.hex);
  }
}

// Slices smaller than, equal to and larger than a block, a chunk and a few chunks, so that
// both the block-by-block path and the subtree path meet every boundary.
TEST_P(Blake3Vectors, UnevenSlices) {
  for (const std::size_t slice : {1u, 63u, 64u, 65u, 1023u, 1024u, 1025u, 2048u, 4103u}) {
    for (const auto& vector : kVectors) {
      SCOPED_TRACE(::testing::Message() << "length " << vector.length << " in slices of " << slice);
      const auto input = pattern_bytes(vector.length);
      Blake3Hasher hasher(GetParam());
      // The last slice takes what is left: 1025 bytes in slices of 1024 arrive as 1024 and 1.
      // Empty input never enters the loop, so finalize() must give the right hash with no update
      // at all.
      for (std::size_t offset = 0; offset < input.size(); offset += slice) {
        hasher.update(std::span(input).subspan(offset, std::min(slice, input.size() - offset)));
      }
      EXPECT_EQ(to_hex(hasher.finalize()), vector.hex);
    }
  }
}

// finalize() at a boundary (a full chunk, a whole subtree) must not disturb the state that
// the next update builds on.
TEST_P(Blake3Vectors, FinalizeThenContinue) {
  // Both lengths of a pair must be in kVectors. The pair 1023 and 1024 adds the byte that
  // completes a chunk, 1024 and 1025 starts a new one, and 8193 and 16384 resumes one byte into a
  // chunk.
  const std::pair<std::size_t, std::size_t> steps[] = {{0, 1}, {1023, 1024}, {1024, 1025}, {2048, 2049},
                                                       {4096, 5120}, {8192, 8193}, {8193, 16384}};
  for (const auto& [first, second] : steps) {
    SCOPED_TRACE(::testing::Message() << first << " then " << second);
    const auto input = pattern_bytes(second);
    Blake3Hasher hasher(GetParam());
    // A pattern byte depends only on its index, so the first bytes of the longer input are exactly
    // the input of the shorter vector.
    hasher.update(std::span(input).first(first));
    EXPECT_EQ(to_hex(hasher.finalize()), expected_for(first));
    // Only the remaining bytes are fed. The second digest comes out right only if the hasher still
    // holds everything from before the first finalize().
    hasher.update(std::span(input).subspan(first));
    EXPECT_EQ(to_hex(hasher.finalize()), expected_for(second));
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, Blake3Vectors, ::testing::ValuesIn(test::kAllBackends), test::backend_param_name);

TEST(Blake3Hex, LowerCaseTwoDigitsPerByte) {
  Blake3Digest digest{};
  // The values run from 7 to 31 * 8 + 7 = 255, so they fit a byte. The first two, 07 and 0f, show
  // that a leading zero is kept, and the later ones bring letters into both digits.
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i * 8 + 7);
  EXPECT_EQ(to_hex(digest), "070f171f272f373f474f575f676f777f878f979fa7afb7bfc7cfd7dfe7eff7ff");
}

}  // namespace
}  // namespace quibex::engine::hash
