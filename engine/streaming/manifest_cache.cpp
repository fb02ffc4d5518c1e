/*
 * Takes file stamps from stat and keeps a small list of parsed manifests, searched linearly under
 * one mutex. Each hit or store takes the next value of a shared counter, so the smallest value
 * marks the entry to evict.
 */
#include "engine/streaming/manifest_cache.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace quibex::engine {

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                   static_cast<std::uint64_t>(info.st_size),
                   static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

std::shared_ptr<const Manifest> ManifestCache::find(const std::filesystem::path& path, const FileStamp& stamp) {
  const std::lock_guard lock(mutex_);
  for (auto& entry : entries_) {
    if (entry.path != path) continue;
    // keep() holds one entry per path, so the search can stop here; the stale entry stays until
    // keep() overwrites it.
    if (entry.stamp != stamp) return nullptr;
    entry.last_used = ++uses_;
    return entry.manifest;
  }
  return nullptr;
}

void ManifestCache::keep(const std::filesystem::path& path, const FileStamp& stamp,
                         std::shared_ptr<const Manifest> manifest) {
  // Without this, a cache of capacity 0 would still gain an entry through the emplace below.
  if (capacity_ == 0) return;
  const std::lock_guard lock(mutex_);
  auto same = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) { return entry.path == path; });
  if (same == entries_.end() && entries_.size() >= capacity_) {
    same = std::min_element(entries_.begin(), entries_.end(),
                            [](const Entry& a, const Entry& b) { return a.last_used < b.last_used; });
  }
  // Still at the end only when the path is new and there is room.
  if (same == entries_.end()) same = entries_.emplace(entries_.end());
  *same = Entry{path, stamp, std::move(manifest), ++uses_};
}

}  // namespace quibex::engine
