// The AVX2 kernel: batches eight inputs wide. Only the code between the pragmas uses AVX2;
// the dispatcher calls it only on processors that have it.

#include "engine/hash/blake3_kernels.hpp"

#if QUIBEX_BLAKE3_X86

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#pragma GCC push_options
#pragma GCC target("avx2")

#include "engine/hash/blake3_lanes.hpp"

namespace quibex::engine::hash::detail {
namespace {

struct Avx2Ops {
  using V = __m256i;
  static constexpr std::size_t kLanes = 8;

  static V splat(std::uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
  static V load(const std::uint32_t* words) { return _mm256_loadu_si256(reinterpret_cast<const V*>(words)); }
  static V add(V a, V b) { return _mm256_add_epi32(a, b); }
  static V bit_xor(V a, V b) { return _mm256_xor_si256(a, b); }
  static V rotate16(V x) {
    return _mm256_shuffle_epi8(x, _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13, 12, 15,
                                                  14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
  }
  static V rotate12(V x) { return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20)); }
  static V rotate8(V x) {
    return _mm256_shuffle_epi8(x, _mm256_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1, 12, 15, 14,
                                                  13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
  }
  static V rotate7(V x) { return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25)); }

  static V unpack_low32(V a, V b) { return _mm256_unpacklo_epi32(a, b); }
  static V unpack_high32(V a, V b) { return _mm256_unpackhi_epi32(a, b); }
  static V unpack_low64(V a, V b) { return _mm256_unpacklo_epi64(a, b); }
  static V unpack_high64(V a, V b) { return _mm256_unpackhi_epi64(a, b); }

  // An 8 x 8 transpose of 32-bit words: afterwards rows[i] holds word i of each row before.
  static void transpose(V* rows) {
    // quads[k] holds word k % 4 (low half) and word k % 4 + 4 (high half) of rows 0-3 when
    // k < 4, of rows 4-7 otherwise.
    V quads[8];
    transpose_within_128<Avx2Ops>(rows, quads);
    for (std::size_t k = 0; k < 4; ++k) {
      rows[k] = _mm256_permute2x128_si256(quads[k], quads[k + 4], 0x20);
      rows[k + 4] = _mm256_permute2x128_si256(quads[k], quads[k + 4], 0x31);
    }
  }

  static void load_message(const std::uint8_t* const* inputs, std::size_t offset, V* m) {
    for (std::size_t half = 0; half < 2; ++half) {
      V* words = m + 8 * half;
      for (std::size_t lane = 0; lane < kLanes; ++lane) {
        words[lane] = _mm256_loadu_si256(reinterpret_cast<const V*>(inputs[lane] + offset + 32 * half));
      }
      transpose(words);
    }
  }

  static void store_cvs(V* h, std::uint8_t* out) {
    transpose(h);
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      _mm256_storeu_si256(reinterpret_cast<V*>(out + lane * kCvLength), h[lane]);
    }
  }
};

}  // namespace

void hash_many_avx2(const std::uint8_t* const* inputs, std::size_t count, const Batch& batch, std::uint8_t* out) {
  hash_many_lanes<Avx2Ops>(inputs, count, batch, out, hash_many_sse41);
}

}  // namespace quibex::engine::hash::detail

#pragma GCC pop_options

#endif  // QUIBEX_BLAKE3_X86
