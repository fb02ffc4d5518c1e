#include "engine/read_whole_file.hpp"

#include "engine/read_only_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quibex::engine {

// Read straight into a buffer of the file's size (one byte more shows whether it grew
// meanwhile), so that a chunk is neither copied nor reallocated on the way in.
Result<std::vector<std::uint8_t>, std::error_code> read_whole_file(const std::filesystem::path& path) {
  const ReadOnlyFile file(path);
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
