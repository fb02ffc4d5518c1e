#pragma once
// Files staged into one folder by a caller that must not wait for the disk: each full batch
// is committed on a thread of its own while the next one fills, one commit at a time, and
// whatever was staged is committed however the caller ends.

#include "engine/staged_files.hpp"

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <span>
#include <string>

namespace quibex::engine {

class StagedInBatches {
 public:
  explicit StagedInBatches(std::filesystem::path folder);
  // Commits what is staged and waits for every commit.
  ~StagedInBatches();
  StagedInBatches(const StagedInBatches&) = delete;
  StagedInBatches& operator=(const StagedInBatches&) = delete;

  // Stages the file, and hands the batch over to be committed once it is full. A file that
  // cannot be staged or committed is only missing from the folder afterwards.
  void stage(const std::string& name, std::span<const std::uint8_t> bytes);

  // Returns once everything staged so far has its final name (or has failed to get it).
  void finish();

 private:
  void commit_current();

  std::filesystem::path folder_;
  std::unique_ptr<StagedFiles> current_;
  std::future<void> committing_;
};

}  // namespace quibex::engine
