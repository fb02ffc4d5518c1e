#include "engine/staged_in_batches.hpp"

#include <utility>

namespace quibex::engine {

StagedInBatches::StagedInBatches(std::filesystem::path folder)
    : folder_(std::move(folder)), current_(std::make_unique<StagedFiles>(folder_)) {}

StagedInBatches::~StagedInBatches() { finish(); }

void StagedInBatches::stage(const std::string& name, std::span<const std::uint8_t> bytes) {
  (void)current_->stage(name, bytes);
  if (current_->size() >= kStagedChunksPerCommit) commit_current();
}

void StagedInBatches::finish() {
  commit_current();
  if (committing_.valid()) committing_.get();
}

void StagedInBatches::commit_current() {
  if (current_->size() == 0) return;
  // One commit at a time: each waits for the whole file system, so two at once gain nothing.
  if (committing_.valid()) committing_.get();
  auto batch = std::exchange(current_, std::make_unique<StagedFiles>(folder_));
  committing_ = std::async(std::launch::async, [batch = std::move(batch)] { (void)batch->commit(); });
}

}  // namespace quibex::engine
