#include "engine/staged_files.hpp"

#include "engine/atomic_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quibex::engine {
namespace {

EngineError staged_error(int error) { return EngineError(std::error_code(error, std::generic_category()).message()); }

// Renames without replacing: a file that reached the final name meanwhile (the same content,
// from another share) is never rewritten.
int rename_unless_present(int folder_fd, const std::string& from, const std::string& to) {
  if (::renameat2(folder_fd, from.c_str(), folder_fd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  // A file system without the flag: the closest is a check just before the rename.
  if (::faccessat(folder_fd, to.c_str(), F_OK, 0) == 0) return EEXIST;
  return ::renameat(folder_fd, from.c_str(), folder_fd, to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

StagedFiles::~StagedFiles() {
  discard();
  if (folder_fd_ >= 0) ::close(folder_fd_);
}

void StagedFiles::discard() {
  for (const auto& file : staged_) ::unlinkat(folder_fd_, file.temporary.c_str(), 0);
  staged_.clear();
}

EngineResult<void> StagedFiles::stage(const std::string& name, std::span<const std::uint8_t> bytes) {
  if (folder_fd_ < 0) {
    folder_fd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd_ < 0) return fail(staged_error(errno));
  }
  auto temporary = temporary_path_for(name).string();
  const int fd = ::openat(folder_fd_, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail(staged_error(errno));
  std::error_code error = write_all(fd, bytes);
  // The disk starts on these bytes now, while the caller prepares the next files, so that by
  // the commit most of them are written and its wait is short.
  if (!error) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  if (::close(fd) != 0 && !error) error = {errno, std::generic_category()};
  if (error) {
    ::unlinkat(folder_fd_, temporary.c_str(), 0);
    return engine_error(error.message());
  }
  staged_.push_back(Staged{std::move(temporary), name});
  return {};
}

EngineResult<void> StagedFiles::commit() {
  if (staged_.empty()) return {};
  // All durable before the first rename, so that a crash in between leaves only temporary
  // names. One syncfs for the whole batch: measured faster for 256 KiB chunk files than an
  // fdatasync of each (one journal commit in place of one per file), at the price of also
  // waiting for other writers' data on the same file system. It reports any write failure
  // on that file system since the folder was opened, ours included.
  if (::syncfs(folder_fd_) != 0) return fail(staged_error(errno));
  for (std::size_t i = 0; i < staged_.size(); ++i) {
    const int error = rename_unless_present(folder_fd_, staged_[i].temporary, staged_[i].name);
    if (error == EEXIST) {
      ::unlinkat(folder_fd_, staged_[i].temporary.c_str(), 0);
    } else if (error != 0) {
      staged_.erase(staged_.begin(), staged_.begin() + static_cast<std::ptrdiff_t>(i));
      return fail(staged_error(error));
    }
  }
  staged_.clear();
  return {};
}

}  // namespace quibex::engine
