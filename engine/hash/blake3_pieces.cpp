// The piece functions: each piece is a whole 256-chunk subtree hashed by a hasher whose
// chunk numbers start where the piece does; the join builds the parents above the pieces.

#include "engine/hash/blake3_pieces.hpp"

#include "engine/hash/blake3_kernels.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace quibex::engine::hash {

namespace {

// Lets the pieces of a file be hashed in separate calls that share no state and meet only in the
// join. blake3_piece stops its hasher at the top node and keeps that node's chaining value;
// blake3_join checks order and lengths, then folds those values into one root digest.
constexpr std::uint64_t kChunksPerPiece = kBlake3PieceLength / detail::kChunkLength;

}  // namespace

EngineResult<Blake3Piece> blake3_piece(std::uint64_t index, std::span<const std::uint8_t> bytes,
                                       Blake3Backend backend) {
  if (bytes.empty() || bytes.size() > kBlake3PieceLength) {
    return engine_error(fmt::format("a piece holds 1 to {} bytes, not {}", kBlake3PieceLength, bytes.size()));
  }
  // Keeps the chunk numbers within 64 bits: the largest index allowed, 2^56 - 1, starts at chunk
  // 2^64 - 256 and ends at 2^64 - 1.
  if (index > UINT64_MAX / kChunksPerPiece) return engine_error(fmt::format("piece index {} is too large", index));

  auto hasher = detail::HasherAccess::starting_at(backend, index * kChunksPerPiece);
  hasher.update(bytes);
  const detail::PendingNode top = detail::HasherAccess::top_node(hasher);
  const detail::Kernels& kernels = detail::HasherAccess::kernels(hasher);

  Blake3Piece piece;
  piece.index_ = index;
  piece.length_ = bytes.size();
  top.chaining_value(kernels, piece.chaining_value_);
  // The same top node is finished a second time, now as a root; later pieces leave this empty.
  if (index == 0) piece.digest_if_alone_ = top.root_digest(kernels);
  return piece;
}

EngineResult<Blake3Digest> blake3_join(std::span<const Blake3Piece> pieces, Blake3Backend backend) {
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const Blake3Piece& piece = pieces[i];
    if (piece.index_ != i) {
      return engine_error(fmt::format("piece {} found where piece {} belongs", piece.index_, i));
    }
    // Catches a default-constructed piece at position 0, where its index of 0 passes the check
    // above.
    if (piece.length_ == 0) return engine_error(fmt::format("piece {} of {} is empty", i, pieces.size()));
    if (i + 1 < pieces.size() && piece.length_ != kBlake3PieceLength) {
      return engine_error(fmt::format("piece {} of {} holds {} bytes; only the last may hold fewer than {}", i,
                                      pieces.size(), piece.length_, kBlake3PieceLength));
    }
  }
  if (pieces.empty()) return blake3({}, backend);
  // The optional is set here: the loop has proved index 0 and a nonzero length, which only
  // blake3_piece can give.
  if (pieces.size() == 1) return *pieces.front().digest_if_alone_;

  const detail::Kernels& kernels = detail::kernels_for(backend);
  std::vector<std::uint8_t> cvs(pieces.size() * detail::kCvLength);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::memcpy(cvs.data() + i * detail::kCvLength, pieces[i].chaining_value_, detail::kCvLength);
  }
  // Needs at least two values, which the early returns guarantee. With three pieces, 0 and 1
  // become a parent and 2 moves up unchanged, leaving 64 bytes: one parent block.
  detail::reduce_to_two(kernels, cvs.data(), pieces.size());
  return detail::PendingNode::parent(cvs.data()).root_digest(kernels);
}

}  // namespace quibex::engine::hash
