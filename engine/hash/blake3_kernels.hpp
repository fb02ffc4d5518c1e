#pragma once
// Inside BLAKE3: the constants, the kernel table that every backend fills in, and the
// pending last compression of a node (chunk or parent) whose role, root or not, is not yet
// known. Not for use outside engine/hash.

#include "engine/hash/blake3.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#define QUIBEX_BLAKE3_X86 1
#else
#define QUIBEX_BLAKE3_X86 0
#endif

namespace quibex::engine::hash::detail {

inline constexpr std::size_t kBlockLength = 64;
inline constexpr std::size_t kChunkLength = 1024;
inline constexpr std::size_t kBlocksPerChunk = kChunkLength / kBlockLength;
inline constexpr std::size_t kCvLength = 32;

inline constexpr std::uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

inline constexpr std::uint8_t kChunkStart = 1;
inline constexpr std::uint8_t kChunkEnd = 2;
inline constexpr std::uint8_t kParent = 4;
inline constexpr std::uint8_t kRoot = 8;

// kSchedule[r][i] is the message word that round r uses where round 0 uses word i: the
// fixed permutation applied r times, so no kernel has to move message words around.
inline constexpr auto kSchedule = [] {
  constexpr std::uint8_t permutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  std::array<std::array<std::uint8_t, 16>, 7> schedule{};
  for (std::uint8_t i = 0; i < 16; ++i) schedule[0][i] = i;
  for (std::size_t round = 1; round < 7; ++round) {
    for (std::size_t i = 0; i < 16; ++i) schedule[round][i] = schedule[round - 1][permutation[i]];
  }
  return schedule;
}();

// Compresses one block into `cv` in place (the first half of the output is the next
// chaining value, or the root digest when `flags` has kRoot).
using CompressFn = void (*)(std::uint32_t cv[8], const std::uint8_t* block, std::uint8_t block_length,
                            std::uint64_t counter, std::uint8_t flags);

// How a batch of equal-sized inputs is hashed: chunks (16 blocks, counters counting up,
// start and end flags on the first and last block) or parents (1 block, counter 0).
struct Batch {
  std::size_t blocks;
  std::uint64_t counter;
  bool increment_counter;
  std::uint8_t flags;
  std::uint8_t flags_start;
  std::uint8_t flags_end;
};

// Hashes `count` inputs of `batch.blocks` whole blocks each, starting from the IV, and writes
// each one's 32-byte chaining value to `out` in order.
using HashManyFn = void (*)(const std::uint8_t* const* inputs, std::size_t count, const Batch& batch,
                            std::uint8_t* out);

struct Kernels {
  CompressFn compress;
  HashManyFn hash_many;
};

const Kernels& kernels_for(Blake3Backend backend);

// Each backend's entry points (the vector ones on x86 only). A wide hash_many handles the
// remainder of a batch with the next narrower one.
void compress_portable(std::uint32_t cv[8], const std::uint8_t* block, std::uint8_t block_length,
                       std::uint64_t counter, std::uint8_t flags);
void hash_many_portable(const std::uint8_t* const* inputs, std::size_t count, const Batch& batch, std::uint8_t* out);
void compress_sse41(std::uint32_t cv[8], const std::uint8_t* block, std::uint8_t block_length,
                    std::uint64_t counter, std::uint8_t flags);
void hash_many_sse41(const std::uint8_t* const* inputs, std::size_t count, const Batch& batch, std::uint8_t* out);
void hash_many_avx2(const std::uint8_t* const* inputs, std::size_t count, const Batch& batch, std::uint8_t* out);
void hash_many_avx512(const std::uint8_t* const* inputs, std::size_t count, const Batch& batch, std::uint8_t* out);

// Inputs, one at a time, through `compress`: the tail of every wide batch.
void hash_many_serially(CompressFn compress, const std::uint8_t* const* inputs, std::size_t count, const Batch& batch,
                        std::uint8_t* out);

void store_words(const std::uint32_t* words, std::size_t count, std::uint8_t* out);
Blake3Digest digest_from_words(const std::uint32_t cv[8]);

// The last compression of a node, held back until we know whether it is the root.
struct PendingNode {
  std::uint32_t cv[8];
  std::uint8_t block[kBlockLength];
  std::uint64_t counter;
  std::uint8_t block_length;
  std::uint8_t flags;

  static PendingNode parent(const std::uint8_t* left_and_right);

  void chaining_value(const Kernels& kernels, std::uint8_t out[kCvLength]) const;
  Blake3Digest root_digest(const Kernels& kernels) const;
};

// Reduces `count` (>= 2) chaining values laid side by side to the two children of the top
// node, pairing neighbours level by level and lifting an odd one out unchanged: that is the
// shape of the BLAKE3 tree. Works in place; the two survivors end up at `cvs`.
void reduce_to_two(const Kernels& kernels, std::uint8_t* cvs, std::size_t count);

// What the piece functions need from a hasher beyond its public face.
struct HasherAccess {
  static Blake3Hasher starting_at(Blake3Backend backend, std::uint64_t first_chunk);
  static PendingNode top_node(const Blake3Hasher& hasher);
  static const Kernels& kernels(const Blake3Hasher& hasher) { return *hasher.kernels_; }
};

}  // namespace quibex::engine::hash::detail
