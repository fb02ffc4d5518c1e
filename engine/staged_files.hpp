#pragma once
// Files written under temporary names in one folder and made durable together before any is
// renamed into place: the guarantee of write_file_atomically (no torn file under a final name
// after a crash) without waiting for the disk once per file.

#include "engine/engine_error.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace quibex::engine {

// Chunk files (128 MiB) written between two waits for the disk. Each wait is a syncfs, which
// costs far more than its share of the bytes: for 1 GiB on an ext4 disk, 64 files a wait took
// 1.0 s and 512 took 0.75 s, the disk's own pace. A crash leaves at most this many temporary
// files per writer.
inline constexpr std::size_t kStagedChunksPerCommit = 512;

class StagedFiles {
 public:
  // The folder is opened by the first stage, so that staging nothing needs no folder.
  explicit StagedFiles(std::filesystem::path folder) : folder_(std::move(folder)) {}
  // Removes the temporary files of whatever was staged and not committed.
  ~StagedFiles();
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;

  // Writes `bytes` under a temporary name beside `name` in the folder and starts writing them
  // to the disk, without waiting. A failure gives the system's text and stages nothing.
  EngineResult<void> stage(const std::string& name, std::span<const std::uint8_t> bytes);

  // Waits until every staged file is on the disk, then renames each to its final name unless
  // a file of that name is there by then, which is left as it is (the temporary copy goes).
  // On failure no staged file has its final name unless it was renamed before the failure.
  EngineResult<void> commit();

  std::size_t size() const { return staged_.size(); }

 private:
  struct Staged {
    std::string temporary;
    std::string name;
  };
  void discard();

  std::filesystem::path folder_;
  int folder_fd_ = -1;
  std::vector<Staged> staged_;
};

}  // namespace quibex::engine
