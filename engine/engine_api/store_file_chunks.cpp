#include "engine/engine_api/store_file_chunks.hpp"

#include "engine/engine_api/keep_chunk.hpp"
#include "engine/hash/blake3.hpp"
#include "engine/hash/blake3_pieces.hpp"
#include "engine/read_only_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <new>
#include <span>
#include <system_error>
#include <thread>

namespace quibex::engine {
namespace {

static_assert(kChunkSize == hash::kBlake3PieceLength, "a chunk is exactly one piece of the file's hash tree");

constexpr std::string_view kChangedWhileRead = "file changed while it was being read";

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Fills `buffer` unless the file ends first; returns the bytes read, or the errno of a failure.
Result<std::size_t, int> read_up_to(int fd, std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

// What one piece contributes: its place in the file's digest and its own chunk identifier.
struct HashedPiece {
  EngineResult<hash::Blake3Piece> piece = engine_error("not hashed");
  std::string chunk_id;
};

void hash_piece(std::uint64_t index, std::span<const std::uint8_t> bytes, HashedPiece& out) {
  out.piece = hash::blake3_piece(index, bytes);
  out.chunk_id = hash::to_hex(hash::blake3(bytes));
}

// Hashes every piece of a batch, one per thread, the calling thread taking the first.
void hash_batch(std::uint64_t first_index, const std::vector<std::vector<std::uint8_t>>& buffers,
                const std::vector<std::size_t>& lengths, std::vector<HashedPiece>& hashed) {
  std::vector<std::jthread> helpers;
  helpers.reserve(lengths.size());
  for (std::size_t i = 1; i < lengths.size(); ++i) {
    helpers.emplace_back([&, i] { hash_piece(first_index + i, {buffers[i].data(), lengths[i]}, hashed[i]); });
  }
  if (!lengths.empty()) hash_piece(first_index, {buffers[0].data(), lengths[0]}, hashed[0]);
}

EngineResult<StoredChunks> store(const std::filesystem::path& file, std::uint64_t size,
                                 const std::filesystem::path& chunk_folder) {
  const ReadOnlyFile open_file(file);
  if (open_file.fd() < 0) return engine_error(system_text(errno));

  const std::uint64_t piece_count = (size + kChunkSize - 1) / kChunkSize;
  const auto threads = static_cast<std::uint64_t>(std::max(1u, std::thread::hardware_concurrency()));
  const auto batch_pieces = static_cast<std::size_t>(std::min(threads, std::max<std::uint64_t>(piece_count, 1)));
  std::vector<std::vector<std::uint8_t>> buffers(batch_pieces, std::vector<std::uint8_t>(kChunkSize));

  StoredChunks stored;
  stored.chunk_ids.reserve(static_cast<std::size_t>(piece_count));
  std::vector<hash::Blake3Piece> pieces;
  pieces.reserve(static_cast<std::size_t>(piece_count));

  for (std::uint64_t first = 0; first < piece_count; first += batch_pieces) {
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(batch_pieces, piece_count - first));
    std::vector<std::size_t> lengths(count);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t offset = (first + i) * kChunkSize;
      lengths[i] = static_cast<std::size_t>(std::min(kChunkSize, size - offset));
      auto read = read_up_to(open_file.fd(), {buffers[i].data(), lengths[i]});
      if (!read) return engine_error(system_text(read.error()));
      if (*read != lengths[i]) return engine_error(std::string(kChangedWhileRead));
    }
    std::vector<HashedPiece> hashed(count);
    hash_batch(first, buffers, lengths, hashed);
    for (std::size_t i = 0; i < count; ++i) {
      if (!hashed[i].piece) return fail(std::move(hashed[i].piece).error());
      pieces.push_back(*hashed[i].piece);
      if (auto kept = keep_chunk(chunk_folder, hashed[i].chunk_id, {buffers[i].data(), lengths[i]}); !kept) {
        return fail(std::move(kept).error());
      }
      stored.chunk_ids.push_back(std::move(hashed[i].chunk_id));
    }
  }

  // One byte past the length read from the metadata means the file grew meanwhile.
  std::uint8_t past_end = 0;
  auto extra = read_up_to(open_file.fd(), {&past_end, 1});
  if (!extra) return engine_error(system_text(extra.error()));
  if (*extra != 0) return engine_error(std::string(kChangedWhileRead));

  auto digest = hash::blake3_join(pieces);
  if (!digest) return fail(std::move(digest).error());
  stored.file_id = hash::to_hex(*digest);
  return stored;
}

}  // namespace

EngineResult<StoredChunks> store_file_chunks(const std::filesystem::path& file, std::uint64_t size,
                                             const std::filesystem::path& chunk_folder) {
  try {
    return store(file, size, chunk_folder);
  } catch (const std::bad_alloc&) {
    return engine_error("not enough memory to read the file");
  } catch (const std::system_error& error) {
    // No thread could be started for hashing.
    return engine_error(error.what());
  }
}

}  // namespace quibex::engine
