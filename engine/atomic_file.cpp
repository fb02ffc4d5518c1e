/*
 * Replaces a file by writing a sibling under a temporary name, then syncing, closing and renaming
 * it over the final path, in that order. The first error is the one returned, and once the
 * temporary file has been created an error also removes it.
 */
#include "engine/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <string>

namespace quibex::engine {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

static_assert(std::numeric_limits<pid_t>::digits10 + 1 <= 10 && std::numeric_limits<unsigned>::digits10 + 1 <= 10,
              "kTemporaryNameExtraBytes counts ten digits for the process id and the counter");

}  // namespace

std::error_code write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::filesystem::path temporary_path_for(const std::filesystem::path& path) {
  static std::atomic<unsigned> counter{0};
  auto name = path;
  name += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  return name;
}

std::error_code write_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                      unsigned mode) {
  // For "dir/" the suffix would otherwise name a new file inside that folder.
  if (!path.has_filename()) return std::make_error_code(std::errc::no_such_file_or_directory);
  const auto temporary = temporary_path_for(path);
  // O_EXCL makes an existing file of that name an error instead of writing into it.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return last_error();
  std::error_code error = write_all(fd, bytes);
  // Must come before the rename, or a crash could leave the final name on incomplete data.
  if (!error && ::fsync(fd) != 0) error = last_error();
  if (::close(fd) != 0 && !error) error = last_error();
  if (!error && ::rename(temporary.c_str(), path.c_str()) != 0) error = last_error();
  if (error) ::unlink(temporary.c_str());
  return error;
}

}  // namespace quibex::engine
