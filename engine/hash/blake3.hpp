#pragma once
// BLAKE3 in its plain hashing mode with the default 32-byte output: what names a chunk or a
// file. The compression work is done by one of several kernels; the processor picks the
// fastest one it can run unless a caller (a test, a benchmark) names one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quibex::engine::hash {

namespace detail {
struct Kernels;
struct PendingNode;
struct HasherAccess;
}  // namespace detail

using Blake3Digest = std::array<std::uint8_t, 32>;

enum class Blake3Backend {
  automatic,  // the fastest one this processor supports
  portable,   // plain C++, one block at a time
  sse41,      // 4 chunks at once
  avx2,       // 8 chunks at once
  avx512,     // 16 chunks at once
};

// "portable", "sse41", ... as in the enumeration.
std::string_view to_string(Blake3Backend backend);

// Whether this processor (and operating system) can run `backend`. `automatic` and `portable`
// always can. Asking a hasher for a backend that is not supported gets the portable one.
bool blake3_backend_supported(Blake3Backend backend);

// What `automatic` resolves to here.
Blake3Backend blake3_best_backend();

class Blake3Hasher {
 public:
  explicit Blake3Hasher(Blake3Backend backend = Blake3Backend::automatic);

  Blake3Hasher& update(std::span<const std::uint8_t> bytes);
  // The digest of everything given so far; the hasher stays usable for more input.
  Blake3Digest finalize() const;

 private:
  friend struct detail::HasherAccess;

  static constexpr std::size_t kMaxStackDepth = 56;  // 2^64 bytes is 2^54 chunks, plus one unmerged pair

  // A hasher for the part of a longer input that starts at chunk `first_chunk` (a multiple of
  // the part's size in chunks, rounded up to a power of two).
  Blake3Hasher(const detail::Kernels& kernels, std::uint64_t first_chunk);

  std::size_t chunk_length() const { return std::size_t{blocks_done_} * 64 + block_length_; }
  std::uint64_t chunks_done() const { return chunk_counter_ - first_chunk_; }
  void update_chunk(std::span<const std::uint8_t> bytes);
  std::size_t hash_subtree(std::span<const std::uint8_t> bytes);
  void start_next_chunk();
  std::uint8_t* stack_entry(std::size_t i) { return stack_ + 32 * i; }
  const std::uint8_t* stack_entry(std::size_t i) const { return stack_ + 32 * i; }
  void push(const std::uint8_t* cv);
  void merge_stack();
  detail::PendingNode chunk_node() const;
  detail::PendingNode top_node() const;

  const detail::Kernels* kernels_;
  std::uint64_t first_chunk_;
  std::uint64_t chunk_counter_;
  std::uint32_t chunk_cv_[8];
  std::uint8_t block_[64];
  std::uint8_t block_length_ = 0;
  std::uint8_t blocks_done_ = 0;
  std::uint8_t stack_depth_ = 0;
  std::uint8_t stack_[kMaxStackDepth * 32];  // chaining values, oldest first
};

// The digest of `bytes` in one call.
Blake3Digest blake3(std::span<const std::uint8_t> bytes, Blake3Backend backend = Blake3Backend::automatic);

// 64 lower-case hexadecimal characters.
std::string to_hex(const Blake3Digest& digest);

}  // namespace quibex::engine::hash
