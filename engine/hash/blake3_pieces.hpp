#pragma once
// A file's BLAKE3 digest from its 256 KiB pieces hashed independently, on any threads, and
// joined in order: the same digest as hashing the whole file in one pass. A piece is a whole
// subtree of the file's tree (256 chunks), so each piece yields one chaining value and the
// join only builds the parents above them.
//
// A piece's own digest (the digest of its bytes alone, what names it) is a different hash
// for every piece but the first: the file's tree numbers its chunks from the start of the
// file. Get it with blake3() on the same bytes.

#include "engine/engine_error.hpp"
#include "engine/hash/blake3.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quibex::engine::hash {

inline constexpr std::size_t kBlake3PieceLength = 262144;

class Blake3Piece;

// Hashes piece `index` of a file: bytes [index * kBlake3PieceLength, ...) of it, 1 to
// kBlake3PieceLength of them (fewer only for the last piece).
EngineResult<Blake3Piece> blake3_piece(std::uint64_t index, std::span<const std::uint8_t> bytes,
                                       Blake3Backend backend = Blake3Backend::automatic);

// The digest of the whole file from all its pieces in order (none for an empty file).
EngineResult<Blake3Digest> blake3_join(std::span<const Blake3Piece> pieces,
                                       Blake3Backend backend = Blake3Backend::automatic);

class Blake3Piece {
 public:
  Blake3Piece() = default;  // a placeholder: the join refuses it

  std::uint64_t index() const { return index_; }
  std::size_t length() const { return length_; }

 private:
  friend EngineResult<Blake3Piece> blake3_piece(std::uint64_t, std::span<const std::uint8_t>, Blake3Backend);
  friend EngineResult<Blake3Digest> blake3_join(std::span<const Blake3Piece>, Blake3Backend);

  std::uint64_t index_ = 0;
  std::size_t length_ = 0;
  std::uint8_t chaining_value_[32] = {};
  // The first piece alone is also the root when the file has no other piece.
  std::optional<Blake3Digest> digest_if_alone_;
};

}  // namespace quibex::engine::hash
