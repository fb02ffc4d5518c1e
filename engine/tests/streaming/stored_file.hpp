/*
 * Makes test content and stores it in a node's folder layout. Content is cut by the same function
 * for the manifest and for the chunk files, and both use the same digest, so the names in a
 * manifest match the files on disk. Chunks and manifest are written by separate calls, so a test
 * can store one without the other.
 */
#pragma once
// Files as a node keeps them after a share: chunks named by their digest in "chunks", the
// manifest in "manifests", for the streaming server's tests.

#include "engine/hash/blake3.hpp"
#include "engine/records/manifest.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

namespace quibex::engine::test {

inline constexpr std::size_t kStreamChunk = 262'144;

inline std::string digest_of(std::span<const std::uint8_t> bytes) { return hash::to_hex(hash::blake3(bytes)); }

// `size` bytes that differ from one position to the next and from one `seed` to another.
inline std::vector<std::uint8_t> patterned(std::size_t size, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> bytes(size);
  // The i / 251 term keeps chunks apart: i * 7 alone repeats every 256 bytes, which divides the
  // chunk size, so all full chunks would share one digest.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 251 + seed) % 256);
  return bytes;
}

inline std::vector<std::uint8_t> chunk_at(const std::vector<std::uint8_t>& content, std::size_t index) {
  const auto begin = index * kStreamChunk;
  // The last chunk may be short: for 263144 bytes, index 1 gives the final 1000. `index` must not
  // start past the end of the content.
  const auto end = std::min(content.size(), begin + kStreamChunk);
  return {content.begin() + static_cast<std::ptrdiff_t>(begin), content.begin() + static_cast<std::ptrdiff_t>(end)};
}

inline Manifest manifest_for(const std::vector<std::uint8_t>& content, std::string mime = "audio/wav") {
  Manifest manifest{digest_of(content), "clip", std::move(mime), content.size(), kStreamChunk, {}};
  // A size that is an exact multiple gets no empty last chunk, and empty content gets no chunks.
  for (std::size_t i = 0; i * kStreamChunk < content.size(); ++i) manifest.chunks.push_back(digest_of(chunk_at(content, i)));
  return manifest;
}

inline void write_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// `name` is separate from the manifest's own identifier, so a test can store a manifest under
// another file's name.
inline void write_manifest(const std::filesystem::path& data_dir, const Manifest& manifest, const std::string& name) {
  const auto json = serialize_manifest(manifest, JsonForm::Indented);
  write_bytes(data_dir / "manifests" / (name + ".json"),
              {reinterpret_cast<const std::uint8_t*>(json.data()), json.size()});
}

inline void write_chunks(const std::filesystem::path& data_dir, const std::vector<std::uint8_t>& content) {
  for (std::size_t i = 0; i * kStreamChunk < content.size(); ++i) {
    const auto chunk = chunk_at(content, i);
    // Equal chunks have the same digest and end up as one file.
    write_bytes(data_dir / "chunks" / (digest_of(chunk) + ".bin"), chunk);
  }
}

}  // namespace quibex::engine::test
