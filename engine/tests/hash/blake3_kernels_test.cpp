// Every vector kernel against the portable one: the batch kernels directly (lane counts
// that leave every kind of remainder, counters whose low word wraps inside a batch, parent
// batches) and the whole hash over lengths around every chunk boundary.

#include "engine/hash/blake3.hpp"
#include "engine/hash/blake3_kernels.hpp"
#include "engine/tests/hash/blake3_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace quibex::engine::hash {
namespace {

using detail::Batch;
using detail::kChunkLength;
using detail::kCvLength;

class Blake3Kernels : public test::PerBackend {};

// Input i starts i * blocks * block length into the buffer, so the caller must supply count times
// that many bytes. The chaining values come out one after another, and comparing the whole buffer
// also shows results written in the wrong order.
std::vector<std::uint8_t> run_batch(Blake3Backend backend, const std::vector<std::uint8_t>& input, std::size_t count,
                                    const Batch& batch) {
  std::vector<const std::uint8_t*> inputs(count);
  for (std::size_t i = 0; i < count; ++i) inputs[i] = input.data() + i * batch.blocks * detail::kBlockLength;
  std::vector<std::uint8_t> out(count * kCvLength);
  detail::kernels_for(backend).hash_many(inputs.data(), count, batch, out.data());
  return out;
}

TEST_P(Blake3Kernels, ChunkBatchesMatchPortable) {
  struct Case {
    std::size_t count;
    std::uint64_t counter;
  };
  // In the wrapping case, six inputs have low words 0xFFFFFFFA to 0xFFFFFFFF; the seventh wraps to
  // 0 and must carry into the high word. The last case has a high word that is not zero from the
  // start, so a kernel that ignores it fails.
  const Case cases[] = {
      {1, 0},           {3, 7},  {4, 0}, {5, 1}, {8, 0}, {15, 3}, {16, 0}, {17, 100}, {31, 0}, {37, 0},
      {37, 0xFFFFFFFFull - 5},  // the low counter word wraps in the middle of a batch
      {16, 0x1234567800000000ull},
  };
  const auto input = test::random_bytes(37 * kChunkLength, 11);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.count << " chunks from counter " << c.counter);
    // The flag true makes the counter grow by one for each input, as chunks are numbered by their
    // place in the file.
    const Batch batch{detail::kBlocksPerChunk, c.counter, true, 0, detail::kChunkStart, detail::kChunkEnd};
    EXPECT_EQ(run_batch(GetParam(), input, c.count, batch), run_batch(Blake3Backend::portable, input, c.count, batch));
  }
}

TEST_P(Blake3Kernels, ParentBatchesMatchPortable) {
  // A parent's input is two chaining values, which fill exactly one block.
  const auto input = test::random_bytes(37 * 2 * kCvLength, 12);
  for (const std::size_t count : {1u, 2u, 4u, 7u, 8u, 16u, 23u, 37u}) {
    SCOPED_TRACE(count);
    // Parents have no position: their counter is 0 and stays 0 across the batch, and the parent
    // flag applies to their single block.
    const Batch batch{1, 0, false, detail::kParent, 0, 0};
    EXPECT_EQ(run_batch(GetParam(), input, count, batch), run_batch(Blake3Backend::portable, input, count, batch));
  }
}

TEST_P(Blake3Kernels, SingleBlockCompressionMatchesPortable) {
  const auto block = test::random_bytes(detail::kBlockLength, 13);
  for (const std::uint8_t length : {0, 1, 33, 64}) {
    // The single bits 1, 2, 4 and 8, none at all, and two combinations: 3 is 1 and 2, 11 is 1, 2
    // and 8.
    for (const std::uint8_t flags : {0, 1, 2, 3, 4, 8, 11}) {
      // Compression overwrites the chaining value in place, so each side needs its own copy of the
      // same start.
      std::uint32_t expected[8] = {1, 2, 3, 4, 5, 6, 7, 8};
      std::uint32_t actual[8] = {1, 2, 3, 4, 5, 6, 7, 8};
      // The counter has high word 1 and low word 7, so swapping the two words or dropping the high
      // one changes the result.
      detail::compress_portable(expected, block.data(), length, 0x100000007ull, flags);
      detail::kernels_for(GetParam()).compress(actual, block.data(), length, 0x100000007ull, flags);
      EXPECT_EQ(std::vector(actual, actual + 8), std::vector(expected, expected + 8))
          << "length " << int{length} << " flags " << int{flags};
    }
  }
}

// Lengths on both sides of every chunk count up to 40 (past two 16-wide batches) and of the
// 256-chunk subtree, plus odd lengths inside blocks.
TEST_P(Blake3Kernels, WholeHashMatchesPortable) {
  std::vector<std::size_t> lengths = {0, 1, 63, 64, 65, 127, 129, 1000};
  for (std::size_t chunks = 1; chunks <= 40; ++chunks) {
    for (const std::size_t length : {chunks * kChunkLength - 1, chunks * kChunkLength, chunks * kChunkLength + 1}) {
      lengths.push_back(length);
    }
  }
  for (const std::size_t chunks : {255u, 256u, 257u, 511u, 512u, 513u, 1027u}) {
    lengths.push_back(chunks * kChunkLength);
    // 517 bytes are eight full blocks and 5 bytes, so the input ends inside the ninth block of its
    // last chunk.
    lengths.push_back(chunks * kChunkLength + 517);
  }
  // Large enough for the longest case, 1,027 chunks and 517 bytes; first() must not ask for more
  // than the buffer holds.
  const auto input = test::random_bytes(1028 * kChunkLength, 14);
  for (const std::size_t length : lengths) {
    SCOPED_TRACE(length);
    const auto bytes = std::span(input).first(length);
    EXPECT_EQ(to_hex(blake3(bytes, GetParam())), to_hex(blake3(bytes, Blake3Backend::portable)));
  }
}

// Only the vector backends are parameters; the portable one is the reference they are compared
// with.
INSTANTIATE_TEST_SUITE_P(Backends, Blake3Kernels, ::testing::ValuesIn(test::kVectorBackends), test::backend_param_name);

TEST(Blake3Dispatch, BestBackendIsSupportedAndAtLeastAsWideAsAnyOther) {
  const Blake3Backend best = blake3_best_backend();
  EXPECT_NE(best, Blake3Backend::automatic);
  EXPECT_TRUE(blake3_backend_supported(best));
  EXPECT_TRUE(blake3_backend_supported(Blake3Backend::portable));
  for (const Blake3Backend backend : test::kVectorBackends) {
    if (blake3_backend_supported(backend)) {
      // Compares the enum's numeric values, so wider backends must keep the higher values for this
      // to mean anything.
      EXPECT_GE(static_cast<int>(best), static_cast<int>(backend));
    }
  }
}

}  // namespace
}  // namespace quibex::engine::hash
