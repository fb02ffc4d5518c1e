// The portable kernel: plain C++ that any processor runs, and the yardstick the vector
// kernels are tested against.

#include "engine/hash/blake3_kernels.hpp"

namespace quibex::engine::hash::detail {
namespace {

// Compresses 64-byte blocks with plain 32-bit arithmetic, and supplies the serial batch loop and
// byte-order helpers that other kernels can share. hash_many_portable passes compress_portable to
// hash_many_serially, which chains each input's blocks through its own cv. Words are read and
// written by shifts, lowest byte first, so neither the host's byte order nor alignment matters:
// bytes 01 02 03 04 load as 0x04030201.
std::uint32_t load_word(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

// `bits` must be 1 to 31: at 0 the left shift would be by 32, which is undefined.
constexpr std::uint32_t rotate_right(std::uint32_t x, int bits) { return (x >> bits) | (x << (32 - bits)); }

// Each step reads what the one before it wrote, so the order is fixed; the additions wrap modulo
// 2^32.
inline void mix(std::uint32_t* v, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = rotate_right(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotate_right(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = rotate_right(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = rotate_right(v[b] ^ v[c], 7);
}

}  // namespace

// All 64 bytes of `block` are read whatever `block_length` says, so a short block must arrive
// already padded; the length only enters the state.
void compress_portable(std::uint32_t cv[8], const std::uint8_t* block, std::uint8_t block_length,
                       std::uint64_t counter, std::uint8_t flags) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load_word(block + 4 * i);
  std::uint32_t v[16] = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7], kIv[0], kIv[1], kIv[2], kIv[3],
                         static_cast<std::uint32_t>(counter), static_cast<std::uint32_t>(counter >> 32),
                         block_length, flags};
  // Viewing v as a 4 x 4 grid, the first four mixes take its columns and the last four its
  // diagonals, such as 0, 5, 10, 15. The diagonals need the finished columns.
  for (const auto& s : kSchedule) {
    mix(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    mix(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    mix(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    mix(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    mix(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    mix(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    mix(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    mix(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
}

void store_words(const std::uint32_t* words, std::size_t count, std::uint8_t* out) {
  for (std::size_t i = 0; i < count; ++i) {
    out[4 * i] = static_cast<std::uint8_t>(words[i]);
    out[4 * i + 1] = static_cast<std::uint8_t>(words[i] >> 8);
    out[4 * i + 2] = static_cast<std::uint8_t>(words[i] >> 16);
    out[4 * i + 3] = static_cast<std::uint8_t>(words[i] >> 24);
  }
}

Blake3Digest digest_from_words(const std::uint32_t cv[8]) {
  Blake3Digest digest;
  store_words(cv, 8, digest.data());
  return digest;
}

void hash_many_serially(CompressFn compress, const std::uint8_t* const* inputs, std::size_t count, const Batch& batch,
                        std::uint8_t* out) {
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t cv[8];
    for (int w = 0; w < 8; ++w) cv[w] = kIv[w];
    // The counter belongs to the input, not the block: with batch.counter at 5 and incrementing
    // on, all blocks of input 2 use 7.
    const std::uint64_t counter = batch.increment_counter ? batch.counter + i : batch.counter;
    for (std::size_t b = 0; b < batch.blocks; ++b) {
      std::uint8_t flags = batch.flags;
      if (b == 0) flags |= batch.flags_start;
      // Not an else: an input of one block is both first and last and takes both flags.
      if (b + 1 == batch.blocks) flags |= batch.flags_end;
      compress(cv, inputs[i] + b * kBlockLength, kBlockLength, counter, flags);
    }
    store_words(cv, 8, out + i * kCvLength);
  }
}

void hash_many_portable(const std::uint8_t* const* inputs, std::size_t count, const Batch& batch, std::uint8_t* out) {
  hash_many_serially(compress_portable, inputs, count, batch, out);
}

}  // namespace quibex::engine::hash::detail
