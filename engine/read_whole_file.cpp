#include "engine/read_whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quibex::engine {
namespace {

class OpenForReading {
 public:
  explicit OpenForReading(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~OpenForReading() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenForReading(const OpenForReading&) = delete;
  OpenForReading& operator=(const OpenForReading&) = delete;

  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// Read straight into a buffer of the file's size (one byte more shows whether it grew
// meanwhile), so that a chunk is neither copied nor reallocated on the way in.
Result<std::vector<std::uint8_t>, std::error_code> read_whole_file(const std::filesystem::path& path) {
  const OpenForReading file(path);
  if (file.fd() < 0) return fail(std::error_code(errno, std::generic_category()));
  struct stat info {};
  const auto expected = ::fstat(file.fd(), &info) == 0 ? static_cast<std::size_t>(info.st_size) : 0;
  std::vector<std::uint8_t> bytes(expected + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t n = ::read(file.fd(), bytes.data() + filled, bytes.size() - filled);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::error_code(errno, std::generic_category()));
    }
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace quibex::engine
