// Our digest against b3sum on files of many lengths (every boundary around 1 KiB, the
// 256-chunk subtree and 256 KiB pieces, and a few large random lengths up to 64 MiB), and the
// piece-by-piece digest against both. Also the piece functions' refusals.

#include "engine/hash/blake3.hpp"
#include "engine/hash/blake3_pieces.hpp"
#include "engine/tests/hash/blake3_test_support.hpp"
#include "testing/child_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace quibex::engine::hash {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kLargest = 64 * kKiB * kKiB;

// The generator has a fixed seed, so runs with the same standard library test the same lengths.
// Some lengths occur twice: 512 chunks and 2 pieces are both 524,288 bytes. That is harmless,
// because each occurrence keeps its own place in the list.
std::vector<std::size_t> file_lengths() {
  std::vector<std::size_t> lengths = {0, 1, 64, 65};
  const auto around = [&](std::size_t n) {
    // Needs n of at least 1; for 0, n - 1 would wrap to the largest size.
    lengths.insert(lengths.end(), {n - 1, n, n + 1});
  };
  for (std::size_t chunks = 1; chunks <= 17; ++chunks) around(chunks * kKiB);
  for (const std::size_t chunks : {31u, 32u, 33u, 255u, 256u, 257u, 511u, 512u, 513u}) around(chunks * kKiB);
  for (const std::size_t pieces : {2u, 3u, 4u, 5u, 7u, 8u, 9u, 16u, 17u}) around(pieces * kBlake3PieceLength);
  lengths.insert(lengths.end(), {kLargest - 1, kLargest});
  std::mt19937_64 random(2024);
  for (int i = 0; i < 3; ++i) lengths.push_back(std::uniform_int_distribution<std::size_t>(1, kLargest)(random));
  return lengths;
}

class TempFolder {
 public:
  // The process id keeps test processes running at the same time apart. Ids are reused, so
  // leftovers under the same name are removed first.
  TempFolder() : path_(fs::temp_directory_path() / ("quibex-blake3-" + std::to_string(::getpid()))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  // Uses the overload that reports through an error code, since an exception leaving a destructor
  // would end the process.
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// b3sum's digest of each file, in order, from one run bounded in time.
std::vector<std::string> b3sum_of(const std::vector<fs::path>& files) {
  // Makes each output line a bare digest, which can be compared directly with to_hex().
  std::vector<std::string> args = {"--no-names"};
  for (const auto& file : files) args.push_back(file.string());
  quibex::testing::ChildProcess b3sum("b3sum", args);
  std::vector<std::string> digests;
  while (auto line = b3sum.read_line(30s)) digests.push_back(*line);
  // An ASSERT would not compile here, as it needs a function returning void. The caller notices
  // missing digests by their count.
  EXPECT_EQ(b3sum.wait(10s), 0);
  return digests;
}

TEST(Blake3Files, MatchB3sumInOnePassInSlicesAndByPieces) {
  // One buffer serves all lengths: each file holds its first bytes, so the same prefix can be
  // hashed in memory without reading the file back.
  const auto content = test::random_bytes(kLargest, 99);
  const auto lengths = file_lengths();
  TempFolder folder;
  std::vector<fs::path> files;
  for (const std::size_t length : lengths) {
    files.push_back(folder.path() / ("input-" + std::to_string(length)));
    // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
    // closed before b3sum opens it.
    std::ofstream(files.back(), std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                                       static_cast<std::streamsize>(length));
  }
  const auto expected = b3sum_of(files);
  // Must hold before the loop, which pairs digests with lengths by index and would otherwise read
  // past the end.
  ASSERT_EQ(expected.size(), lengths.size()) << "b3sum did not hash every file";

  for (std::size_t i = 0; i < lengths.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "length " << lengths[i]);
    const auto bytes = std::span(content).first(lengths[i]);
    // Both ways of hashing are held against b3sum rather than each other, so a mistake they share
    // is still caught.
    EXPECT_EQ(to_hex(blake3(bytes)), expected[i]);
    EXPECT_EQ(to_hex(test::digest_by_pieces(bytes, 4)), expected[i]);
  }
}

// A reader that feeds whatever its reads return: slices that cut pieces, chunks and blocks
// anywhere.
TEST(Blake3Files, OddSlicesOfALargeInputMatchOnePass) {
  const auto content = test::random_bytes(9 * kBlake3PieceLength + 12345, 7);
  const Blake3Digest one_pass = blake3(content);
  // The first size cuts exactly at pieces. 4,097 is one byte more than four chunks, so each cut
  // falls one byte further into a chunk than the last.
  for (const std::size_t slice : {kBlake3PieceLength, std::size_t{100003}, std::size_t{4097}}) {
    SCOPED_TRACE(slice);
    Blake3Hasher hasher;
    for (std::size_t offset = 0; offset < content.size(); offset += slice) {
      // The last slice is shorter: with 100,003 bytes, 23 full slices cover 2,300,069 of the
      // 2,371,641 bytes, and the last brings 71,572.
      hasher.update(std::span(content).subspan(offset, std::min(slice, content.size() - offset)));
    }
    EXPECT_EQ(hasher.finalize(), one_pass);
  }
}

TEST(Blake3Pieces, EveryBackendJoinsToTheSameDigest) {
  // Five full pieces and a sixth of 3,000 bytes, so the join also has to deal with a short last
  // piece.
  const auto content = test::random_bytes(5 * kBlake3PieceLength + 3000, 8);
  const Blake3Digest one_pass = blake3(content, Blake3Backend::portable);
  for (const Blake3Backend backend : test::kAllBackends) {
    // Running a backend the processor lacks could stop the test with an illegal instruction.
    if (!blake3_backend_supported(backend)) continue;
    SCOPED_TRACE(to_string(backend));
    EXPECT_EQ(test::digest_by_pieces(content, 3, backend), one_pass);
  }
}

TEST(Blake3Pieces, NoPiecesIsTheEmptyDigestAndOnePieceIsItsOwnDigest) {
  const auto empty = blake3_join({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(to_hex(*empty), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");

  const auto content = test::random_bytes(kBlake3PieceLength, 5);
  // Less than a chunk, exactly one chunk, one byte into a second chunk, and a full piece. A lone
  // piece is the root of the hash tree, and BLAKE3 finalizes the root differently from an inner
  // node, so the join has to handle it specially.
  for (const std::size_t length : {std::size_t{1}, std::size_t{1024}, std::size_t{1025}, kBlake3PieceLength}) {
    SCOPED_TRACE(length);
    const auto bytes = std::span(content).first(length);
    auto piece = blake3_piece(0, bytes);
    ASSERT_TRUE(piece) << piece.error().message();
    const auto joined = blake3_join(std::span(&*piece, 1));
    ASSERT_TRUE(joined) << joined.error().message();
    EXPECT_EQ(*joined, blake3(bytes));
  }
}

TEST(Blake3Pieces, RefusesPiecesOfTheWrongSize) {
  const std::vector<std::uint8_t> too_long(kBlake3PieceLength + 1);
  EXPECT_EQ(blake3_piece(0, {}).error().message(), "a piece holds 1 to 262144 bytes, not 0");
  EXPECT_EQ(blake3_piece(3, too_long).error().message(), "a piece holds 1 to 262144 bytes, not 262145");
  // Ten bytes is a valid length, so the index is what gets refused. A piece spans 256 chunks, so
  // piece 2^56 would start at chunk 2^64, one more than a 64-bit chunk counter can hold.
  EXPECT_FALSE(blake3_piece(std::uint64_t{1} << 56, std::span(too_long).first(10)));
}

TEST(Blake3Pieces, JoinRefusesPiecesOutOfOrderOrShortBeforeTheEnd) {
  const auto content = test::random_bytes(3 * kBlake3PieceLength, 6);
  // The index sets both the piece's number and where its bytes start, so each piece is valid by
  // itself and only the order or mix given to the join can be wrong.
  const auto piece = [&](std::uint64_t index, std::size_t length) {
    auto result = blake3_piece(index, std::span(content).subspan(index * kBlake3PieceLength, length));
    EXPECT_TRUE(result);
    return *result;
  };
  const Blake3Piece full0 = piece(0, kBlake3PieceLength);
  const Blake3Piece full1 = piece(1, kBlake3PieceLength);
  const Blake3Piece short1 = piece(1, 1000);
  const Blake3Piece full2 = piece(2, kBlake3PieceLength);

  struct Case {
    std::vector<Blake3Piece> pieces;
    const char* error;
  };
  // The third list has its indexes in order, so only the short middle piece is wrong. A default
  // piece passes as number 0 and is refused for holding no bytes.
  const Case cases[] = {
      {{full1, full0}, "piece 1 found where piece 0 belongs"},
      {{full0, full2}, "piece 2 found where piece 1 belongs"},
      {{full0, short1, full2}, "piece 1 of 3 holds 1000 bytes; only the last may hold fewer than 262144"},
      {{Blake3Piece{}}, "piece 0 of 1 is empty"},
  };
  for (const auto& c : cases) {
    const auto joined = blake3_join(c.pieces);
    ASSERT_FALSE(joined) << c.error;
    EXPECT_EQ(joined.error().message(), c.error);
  }
  // The same short piece that was refused in the middle is accepted at the end, giving the digest
  // of the first 263,144 bytes.
  const auto good = blake3_join(std::vector{full0, short1});
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, blake3(std::span(content).first(kBlake3PieceLength + 1000)));
}

}  // namespace
}  // namespace quibex::engine::hash
