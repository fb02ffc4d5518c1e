/*
 * Collects a file in blocks of up to 8192 bytes until read returns zero, with a guard object that
 * closes the descriptor on every way out.
 */
#include "engine/engine_api/read_whole_file.hpp"

#include <fcntl.h>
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

Result<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  const OpenForReading file(path);
  if (file.fd() < 0) return fail(std::error_code(errno, std::generic_category()));
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(file.fd(), buffer, sizeof buffer);
    if (n == 0) return bytes;
    if (n < 0) {
      // A signal interrupted the call before it delivered any bytes, so repeating it loses
      // nothing.
      if (errno == EINTR) continue;
      // The error is built from errno before the guard's close can change it.
      return fail(std::error_code(errno, std::generic_category()));
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace quibex::engine
