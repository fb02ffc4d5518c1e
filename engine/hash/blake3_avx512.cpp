// The AVX-512 kernel: batches sixteen inputs wide. Only the code between the pragmas uses
// AVX-512; the dispatcher calls it only on processors that have it.

#include "engine/hash/blake3_kernels.hpp"

#if QUIBEX_BLAKE3_X86

// GCC 12's AVX-512 intrinsics build their don't-care operands from a self-initialised
// variable, which its own uninitialised-use checks then report at every call.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#pragma GCC push_options
#pragma GCC target("avx512f")

#include "engine/hash/blake3_lanes.hpp"

namespace quibex::engine::hash::detail {
namespace {

struct Avx512Ops {
  using V = __m512i;
  static constexpr std::size_t kLanes = 16;

  static V splat(std::uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
  static V load(const std::uint32_t* words) { return _mm512_loadu_si512(words); }
  static V add(V a, V b) { return _mm512_add_epi32(a, b); }
  static V bit_xor(V a, V b) { return _mm512_xor_si512(a, b); }
  // The variable-count rotate: GCC refuses the immediate form in unoptimised builds, and the
  // two cost the same.
  static V rotate16(V x) { return _mm512_rorv_epi32(x, _mm512_set1_epi32(16)); }
  static V rotate12(V x) { return _mm512_rorv_epi32(x, _mm512_set1_epi32(12)); }
  static V rotate8(V x) { return _mm512_rorv_epi32(x, _mm512_set1_epi32(8)); }
  static V rotate7(V x) { return _mm512_rorv_epi32(x, _mm512_set1_epi32(7)); }

  static V unpack_low32(V a, V b) { return _mm512_unpacklo_epi32(a, b); }
  static V unpack_high32(V a, V b) { return _mm512_unpackhi_epi32(a, b); }
  static V unpack_low64(V a, V b) { return _mm512_unpacklo_epi64(a, b); }
  static V unpack_high64(V a, V b) { return _mm512_unpackhi_epi64(a, b); }

  // A 16 x 16 transpose of 32-bit words: afterwards rows[i] holds word i of each row before.
  static void transpose(V* rows) {
    // quads[4q + o] holds, in its 128-bit lane L, word 4L + o of rows 4q to 4q + 3.
    V quads[16];
    transpose_within_128<Avx512Ops>(rows, quads);
    // What is left is a 4 x 4 transpose of 128-bit lanes for each o.
    for (std::size_t o = 0; o < 4; ++o) {
      const V low_ab = _mm512_shuffle_i32x4(quads[o], quads[4 + o], _MM_SHUFFLE(1, 0, 1, 0));
      const V high_ab = _mm512_shuffle_i32x4(quads[o], quads[4 + o], _MM_SHUFFLE(3, 2, 3, 2));
      const V low_cd = _mm512_shuffle_i32x4(quads[8 + o], quads[12 + o], _MM_SHUFFLE(1, 0, 1, 0));
      const V high_cd = _mm512_shuffle_i32x4(quads[8 + o], quads[12 + o], _MM_SHUFFLE(3, 2, 3, 2));
      rows[o] = _mm512_shuffle_i32x4(low_ab, low_cd, _MM_SHUFFLE(2, 0, 2, 0));
      rows[4 + o] = _mm512_shuffle_i32x4(low_ab, low_cd, _MM_SHUFFLE(3, 1, 3, 1));
      rows[8 + o] = _mm512_shuffle_i32x4(high_ab, high_cd, _MM_SHUFFLE(2, 0, 2, 0));
      rows[12 + o] = _mm512_shuffle_i32x4(high_ab, high_cd, _MM_SHUFFLE(3, 1, 3, 1));
    }
  }

  static void load_message(const std::uint8_t* const* inputs, std::size_t offset, V* m) {
    for (std::size_t lane = 0; lane < kLanes; ++lane) m[lane] = _mm512_loadu_si512(inputs[lane] + offset);
    transpose(m);
  }

  // Eight words per lane: the transpose runs over the eight state rows padded with zeros.
  static void store_cvs(V* h, std::uint8_t* out) {
    V rows[16];
    for (std::size_t i = 0; i < 8; ++i) {
      rows[i] = h[i];
      rows[8 + i] = _mm512_setzero_si512();
    }
    transpose(rows);
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + lane * kCvLength), _mm512_castsi512_si256(rows[lane]));
    }
  }
};

}  // namespace

void hash_many_avx512(const std::uint8_t* const* inputs, std::size_t count, const Batch& batch, std::uint8_t* out) {
  hash_many_lanes<Avx512Ops>(inputs, count, batch, out, hash_many_avx2);
}

}  // namespace quibex::engine::hash::detail

#pragma GCC pop_options
#pragma GCC diagnostic pop

#endif  // QUIBEX_BLAKE3_X86
