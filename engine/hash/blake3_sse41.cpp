// The SSE4.1 kernel: one block at a time with the state's four rows in four registers, and
// batches four inputs wide. Only the code between the pragmas uses SSE4.1; the dispatcher
// calls it only on processors that have it.

#include "engine/hash/blake3_kernels.hpp"

#if QUIBEX_BLAKE3_X86

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#pragma GCC push_options
#pragma GCC target("sse4.1")

#include "engine/hash/blake3_lanes.hpp"

namespace quibex::engine::hash::detail {
namespace {

struct Sse41Ops {
  using V = __m128i;
  static constexpr std::size_t kLanes = 4;

  static V splat(std::uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); }
  static V load(const std::uint32_t* words) { return _mm_loadu_si128(reinterpret_cast<const V*>(words)); }
  static V add(V a, V b) { return _mm_add_epi32(a, b); }
  static V bit_xor(V a, V b) { return _mm_xor_si128(a, b); }
  static V rotate16(V x) {
    return _mm_shuffle_epi8(x, _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
  }
  static V rotate12(V x) { return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20)); }
  static V rotate8(V x) {
    return _mm_shuffle_epi8(x, _mm_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
  }
  static V rotate7(V x) { return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)); }

  static V unpack_low32(V a, V b) { return _mm_unpacklo_epi32(a, b); }
  static V unpack_high32(V a, V b) { return _mm_unpackhi_epi32(a, b); }
  static V unpack_low64(V a, V b) { return _mm_unpacklo_epi64(a, b); }
  static V unpack_high64(V a, V b) { return _mm_unpackhi_epi64(a, b); }

  // Rows become columns: afterwards rows[i] holds word i of each of the four rows before.
  static void transpose(V* rows) {
    V columns[4];
    transpose_within_128<Sse41Ops>(rows, columns);
    for (std::size_t i = 0; i < 4; ++i) rows[i] = columns[i];
  }

  static void load_message(const std::uint8_t* const* inputs, std::size_t offset, V* m) {
    for (std::size_t quarter = 0; quarter < 4; ++quarter) {
      V* words = m + 4 * quarter;
      for (std::size_t lane = 0; lane < kLanes; ++lane) {
        words[lane] = _mm_loadu_si128(reinterpret_cast<const V*>(inputs[lane] + offset + 16 * quarter));
      }
      transpose(words);
    }
  }

  static void store_cvs(V* h, std::uint8_t* out) {
    transpose(h);
    transpose(h + 4);
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      _mm_storeu_si128(reinterpret_cast<V*>(out + lane * kCvLength), h[lane]);
      _mm_storeu_si128(reinterpret_cast<V*>(out + lane * kCvLength + 16), h[4 + lane]);
    }
  }
};

__m128i gather(const std::uint32_t* m, const std::uint8_t* s, int first) {
  return _mm_set_epi32(static_cast<int>(m[s[first + 6]]), static_cast<int>(m[s[first + 4]]),
                       static_cast<int>(m[s[first + 2]]), static_cast<int>(m[s[first]]));
}

}  // namespace

void compress_sse41(std::uint32_t cv[8], const std::uint8_t* block, std::uint8_t block_length,
                    std::uint64_t counter, std::uint8_t flags) {
  using V = __m128i;
  using Ops = Sse41Ops;
  std::uint32_t m[16];
  std::memcpy(m, block, sizeof m);  // x86 is little-endian, as the words are

  V a = Ops::load(cv);
  V b = Ops::load(cv + 4);
  V c = Ops::load(kIv);
  V d = _mm_set_epi32(flags, block_length, static_cast<int>(counter >> 32), static_cast<int>(counter));
  for (const auto& schedule : kSchedule) {
    const std::uint8_t* s = schedule.data();
    // The four column mixes, one per lane.
    mix_lanes<Ops>(a, b, c, d, gather(m, s, 0), gather(m, s + 1, 0));
    // Rows b, c and d turned by one, two and three lanes put diagonal i in lane i; then back.
    b = _mm_shuffle_epi32(b, _MM_SHUFFLE(0, 3, 2, 1));
    c = _mm_shuffle_epi32(c, _MM_SHUFFLE(1, 0, 3, 2));
    d = _mm_shuffle_epi32(d, _MM_SHUFFLE(2, 1, 0, 3));
    mix_lanes<Ops>(a, b, c, d, gather(m, s, 8), gather(m, s + 1, 8));
    b = _mm_shuffle_epi32(b, _MM_SHUFFLE(2, 1, 0, 3));
    c = _mm_shuffle_epi32(c, _MM_SHUFFLE(1, 0, 3, 2));
    d = _mm_shuffle_epi32(d, _MM_SHUFFLE(0, 3, 2, 1));
  }
  _mm_storeu_si128(reinterpret_cast<V*>(cv), _mm_xor_si128(a, c));
  _mm_storeu_si128(reinterpret_cast<V*>(cv + 4), _mm_xor_si128(b, d));
}

void hash_many_sse41(const std::uint8_t* const* inputs, std::size_t count, const Batch& batch, std::uint8_t* out) {
  hash_many_lanes<Sse41Ops>(inputs, count, batch, out, [](const std::uint8_t* const* rest, std::size_t n,
                                                          const Batch& b, std::uint8_t* o) {
    hash_many_serially(compress_sse41, rest, n, b, o);
  });
}

}  // namespace quibex::engine::hash::detail

#pragma GCC pop_options

#endif  // QUIBEX_BLAKE3_X86
