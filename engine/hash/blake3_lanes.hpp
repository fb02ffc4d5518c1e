#pragma once
// The body shared by the vector kernels: N inputs hashed side by side, word i of every
// input's state held in one vector register. A kernel file supplies the vector operations
// (`Ops`) and includes this header after switching its instruction set on with
// `#pragma GCC target`, so the templates below are compiled for that instruction set alone;
// their internal linkage keeps each kernel file's copies apart. Everything this header uses
// must already have been included above the pragma, so no library code is compiled with the
// raised instruction set.

#include "engine/hash/blake3_kernels.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>

namespace quibex::engine::hash::detail {
namespace {

// The steps every transpose here starts with: within each 128-bit lane, rows 4q to 4q + 3
// are transposed, so that out[4q + o] holds word o of those four rows (in the 128-bit lane
// where they were). With four lanes that is the whole transpose.
template <class Ops>
inline void transpose_within_128(const typename Ops::V* rows, typename Ops::V* out) {
  for (std::size_t q = 0; q < Ops::kLanes; q += 4) {
    const auto ab_low = Ops::unpack_low32(rows[q], rows[q + 1]);
    const auto ab_high = Ops::unpack_high32(rows[q], rows[q + 1]);
    const auto cd_low = Ops::unpack_low32(rows[q + 2], rows[q + 3]);
    const auto cd_high = Ops::unpack_high32(rows[q + 2], rows[q + 3]);
    out[q] = Ops::unpack_low64(ab_low, cd_low);
    out[q + 1] = Ops::unpack_high64(ab_low, cd_low);
    out[q + 2] = Ops::unpack_low64(ab_high, cd_high);
    out[q + 3] = Ops::unpack_high64(ab_high, cd_high);
  }
}

template <class Ops>
inline void mix_lanes(typename Ops::V& a, typename Ops::V& b, typename Ops::V& c, typename Ops::V& d,
                      typename Ops::V x, typename Ops::V y) {
  a = Ops::add(Ops::add(a, b), x);
  d = Ops::rotate16(Ops::bit_xor(d, a));
  c = Ops::add(c, d);
  b = Ops::rotate12(Ops::bit_xor(b, c));
  a = Ops::add(Ops::add(a, b), y);
  d = Ops::rotate8(Ops::bit_xor(d, a));
  c = Ops::add(c, d);
  b = Ops::rotate7(Ops::bit_xor(b, c));
}

template <class Ops, std::size_t Round>
inline void round_lanes(typename Ops::V* v, const typename Ops::V* m) {
  constexpr const auto& s = kSchedule[Round];
  mix_lanes<Ops>(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
  mix_lanes<Ops>(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
  mix_lanes<Ops>(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
  mix_lanes<Ops>(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
  mix_lanes<Ops>(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
  mix_lanes<Ops>(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
  mix_lanes<Ops>(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
  mix_lanes<Ops>(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
}

template <class Ops, std::size_t... Rounds>
inline void all_rounds(typename Ops::V* v, const typename Ops::V* m, std::index_sequence<Rounds...>) {
  (round_lanes<Ops, Rounds>(v, m), ...);
}

// Hashes exactly Ops::kLanes inputs; `counter` is the first input's.
template <class Ops>
void hash_lanes(const std::uint8_t* const* inputs, const Batch& batch, std::uint64_t counter, std::uint8_t* out) {
  using V = typename Ops::V;
  constexpr std::size_t lanes = Ops::kLanes;

  std::uint32_t counter_words[2][lanes];
#pragma GCC unroll 16
  for (std::size_t i = 0; i < lanes; ++i) {
    const std::uint64_t lane_counter = batch.increment_counter ? counter + i : counter;
    counter_words[0][i] = static_cast<std::uint32_t>(lane_counter);
    counter_words[1][i] = static_cast<std::uint32_t>(lane_counter >> 32);
  }
  const V counter_low = Ops::load(counter_words[0]);
  const V counter_high = Ops::load(counter_words[1]);

  V h[8];
#pragma GCC unroll 8
  for (std::size_t i = 0; i < 8; ++i) h[i] = Ops::splat(kIv[i]);

  for (std::size_t block = 0; block < batch.blocks; ++block) {
    V m[16];
    Ops::load_message(inputs, block * kBlockLength, m);
    std::uint8_t flags = batch.flags;
    if (block == 0) flags |= batch.flags_start;
    if (block + 1 == batch.blocks) flags |= batch.flags_end;

    V v[16] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7],
               Ops::splat(kIv[0]), Ops::splat(kIv[1]), Ops::splat(kIv[2]), Ops::splat(kIv[3]),
               counter_low, counter_high, Ops::splat(static_cast<std::uint32_t>(kBlockLength)), Ops::splat(flags)};
    all_rounds<Ops>(v, m, std::make_index_sequence<7>{});
#pragma GCC unroll 8
    for (std::size_t i = 0; i < 8; ++i) h[i] = Ops::bit_xor(v[i], v[i + 8]);
  }
  Ops::store_cvs(h, out);
}

// Whole groups of Ops::kLanes inputs here, the rest through `narrower`.
template <class Ops>
void hash_many_lanes(const std::uint8_t* const* inputs, std::size_t count, const Batch& batch, std::uint8_t* out,
                     HashManyFn narrower) {
  Batch rest = batch;
  while (count >= Ops::kLanes) {
    hash_lanes<Ops>(inputs, rest, rest.counter, out);
    inputs += Ops::kLanes;
    count -= Ops::kLanes;
    out += Ops::kLanes * kCvLength;
    if (rest.increment_counter) rest.counter += Ops::kLanes;
  }
  if (count > 0) narrower(inputs, count, rest, out);
}

}  // namespace
}  // namespace quibex::engine::hash::detail
