/*
 * Backend lists drive the parameterised suites, and a fixture skips a case at run time when the
 * processor cannot run its backend. Two generators make repeatable input, one a counting pattern
 * and one seeded noise, so a failure can be reproduced from the length and seed. The piecewise
 * digest cuts its input up, lets threads draw piece indices from a shared counter, and joins the
 * results in index order. The printer sits in the namespace of the enum because GoogleTest finds
 * PrintTo by argument-dependent lookup.
 */
#pragma once
// Inputs and helpers shared by the BLAKE3 tests.

#include "engine/hash/blake3.hpp"
#include "engine/hash/blake3_pieces.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace quibex::engine::hash::test {

inline constexpr Blake3Backend kVectorBackends[] = {Blake3Backend::sse41, Blake3Backend::avx2,
                                                    Blake3Backend::avx512};
inline constexpr Blake3Backend kAllBackends[] = {Blake3Backend::portable, Blake3Backend::sse41, Blake3Backend::avx2,
                                                 Blake3Backend::avx512, Blake3Backend::automatic};

// GoogleTest wants these names unique and made of letters, digits and underscores, so the text of
// to_string() must keep to that.
inline std::string backend_param_name(const ::testing::TestParamInfo<Blake3Backend>& info) {
  return std::string(to_string(info.param));
}

// A test run once per backend, skipped where the processor lacks it.
class PerBackend : public ::testing::TestWithParam<Blake3Backend> {
 protected:
  void SetUp() override {
    if (!blake3_backend_supported(GetParam())) GTEST_SKIP() << "this processor lacks " << to_string(GetParam());
  }
};

// The official test vectors' input: 0, 1, ..., 250, 0, 1, ...
inline std::vector<std::uint8_t> pattern_bytes(std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
  return bytes;
}

// Equal seeds give equal bytes on every platform, as shifting fixes the byte order. Length 11
// takes eight bytes from one draw and the last three from a draw each.
inline std::vector<std::uint8_t> random_bytes(std::size_t length, std::uint64_t seed) {
  std::vector<std::uint8_t> bytes(length);
  std::mt19937_64 random(seed);
  std::size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    const std::uint64_t word = random();
    for (int b = 0; b < 8; ++b) bytes[i + b] = static_cast<std::uint8_t>(word >> (8 * b));
  }
  for (; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(random());
  return bytes;
}

// The file digest the way a share computes it: pieces hashed on `threads` threads in any
// order, then joined.
inline Blake3Digest digest_by_pieces(std::span<const std::uint8_t> bytes, unsigned threads,
                                     Blake3Backend backend = Blake3Backend::automatic) {
  // Rounds up: one byte more than a full piece gives two pieces, and empty input gives none.
  const std::size_t count = (bytes.size() + kBlake3PieceLength - 1) / kBlake3PieceLength;
  std::vector<Blake3Piece> pieces(count);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      // The atomic increment hands each index to one worker, and an index at or past count ends
      // that worker.
      for (std::size_t i = next++; i < count; i = next++) {
        const std::size_t offset = i * kBlake3PieceLength;
        auto piece = blake3_piece(i, bytes.subspan(offset, std::min(kBlake3PieceLength, bytes.size() - offset)),
                                  backend);
        if (!piece) {
          failed = true;
          return;
        }
        // No lock is needed: each worker writes only the elements it drew, the vector never
        // changes size, and it is read only after the joins.
        pieces[i] = *piece;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_FALSE(failed) << "a piece was refused";
  auto digest = blake3_join(pieces, backend);
  EXPECT_TRUE(digest) << digest.error().message();
  return digest ? *digest : Blake3Digest{};
}

}  // namespace quibex::engine::hash::test

namespace quibex::engine::hash {

// For readable test failure messages.
inline void PrintTo(Blake3Backend backend, std::ostream* out) { *out << to_string(backend); }

}  // namespace quibex::engine::hash
