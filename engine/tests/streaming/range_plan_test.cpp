// The Range parser and the chunk planner on their own.
#include "engine/streaming/parse_range_header.hpp"
#include "engine/streaming/plan_chunk_pieces.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quibex::engine::test {
namespace {

TEST(ParseRangeHeader, FormsAndLimits) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    const char* value;
    std::uint64_t size;
    std::optional<ByteRange> range;
  } cases[] = {
      {"bytes=0-", 1000, ByteRange{0, 999}},
      {"bytes=-0", 1000, ByteRange{1000, 999}},  // refused by the route: first after last
      {"bytes=500-100", 1000, ByteRange{500, 100}},
      {"bytes=18446744073709551615-", 1000, ByteRange{kMax, 999}},
      {"bytes=0-18446744073709551615", 1000, ByteRange{0, 999}},
      {"bytes=-18446744073709551615", 1000, ByteRange{0, 999}},
      {"bytes=18446744073709551616-", 1000, std::nullopt},
      {"bytes=-+5", 1000, ByteRange{995, 999}},
      {"bytes=+-5", 1000, std::nullopt},
      {"bytes=0 -5", 1000, std::nullopt},
      {"bytes=0-5 ", 1000, ByteRange{0, 5}},
      {"bytes =0-5", 1000, std::nullopt},
      {"bytes=", 1000, std::nullopt},
      // An empty file gives positions the route refuses, never a wrapped last position.
      {"bytes=0-", 0, ByteRange{0, 0}},
      {"bytes=-5", 0, ByteRange{0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_range_header(c.value, c.size), c.range) << c.value;
}

TEST(PlanChunkPieces, PiecesCoverTheRangeChunkByChunk) {
  constexpr std::uint64_t kChunk = 262'144;
  EXPECT_EQ(plan_chunk_pieces(262000, 262300, kChunk, 2),
            (std::vector<ChunkPiece>{{0, 262000, 144}, {1, 0, 157}}));
  EXPECT_EQ(plan_chunk_pieces(10, 20, kChunk, 1), (std::vector<ChunkPiece>{{0, 10, 11}}));
  EXPECT_EQ(plan_chunk_pieces(0, 3 * kChunk - 1, kChunk, 3),
            (std::vector<ChunkPiece>{{0, 0, kChunk}, {1, 0, kChunk}, {2, 0, kChunk}}));
  // The list ends where the manifest's chunks end, whatever the range says.
  EXPECT_EQ(plan_chunk_pieces(0, 10 * kChunk, kChunk, 2), (std::vector<ChunkPiece>{{0, 0, kChunk}, {1, 0, kChunk}}));
  EXPECT_TRUE(plan_chunk_pieces(5 * kChunk, 6 * kChunk, kChunk, 2).empty());
  EXPECT_EQ(plan_chunk_pieces(0, 999, kChunk, 0), (std::vector<ChunkPiece>{{0, 0, 1000}}));
}

}  // namespace
}  // namespace quibex::engine::test
