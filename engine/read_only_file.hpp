#pragma once
// A file opened for reading, closed when this goes; fd() is negative (with errno set) when
// it could not be opened.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

namespace quibex::engine {

class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace quibex::engine
