#pragma once
// Manifests read from this node's store, kept parsed and checked: a player asks for one file
// range after range, and a large file's manifest takes milliseconds to read and check each
// time. An entry serves only while its file is the very one it was read from, unchanged.

#include "engine/records/manifest.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quibex::engine {

// What tells one state of a file from another without reading it.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t written_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at `path`; nothing when its metadata cannot be read.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

class ManifestCache {
 public:
  // Files streamed at once are few; a large file's manifest holds thousands of identifiers.
  static constexpr std::size_t kDefaultCapacity = 8;

  explicit ManifestCache(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
  ManifestCache(const ManifestCache&) = delete;
  ManifestCache& operator=(const ManifestCache&) = delete;

  // The manifest read from `path` when the file there still has `stamp`.
  std::shared_ptr<const Manifest> find(const std::filesystem::path& path, const FileStamp& stamp);
  // Keeps what was read from `path` in the state `stamp`, in place of the entry used longest ago
  // when the cache is full.
  void keep(const std::filesystem::path& path, const FileStamp& stamp, std::shared_ptr<const Manifest> manifest);

 private:
  struct Entry {
    std::filesystem::path path;
    FileStamp stamp;
    std::shared_ptr<const Manifest> manifest;
    std::uint64_t last_used = 0;
  };

  std::mutex mutex_;
  std::vector<Entry> entries_;
  std::uint64_t uses_ = 0;
  std::size_t capacity_;
};

}  // namespace quibex::engine
