/*
 * Wraps a write-only POSIX descriptor; a failed open is kept for error(), and append() and sync()
 * then answer bad_file_descriptor.
 */
#include "engine/output_file.hpp"

#include "engine/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quibex::engine {
namespace {

std::error_code errno_error() { return {errno, std::generic_category()}; }

}  // namespace

OutputFile::OutputFile(const std::filesystem::path& path, unsigned mode)
    : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode)) {
  if (fd_ < 0) open_error_ = errno_error();
}

// A close error is dropped here, so a caller that needs it must call close() first.
OutputFile::~OutputFile() { (void)close(); }

std::error_code OutputFile::append(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  return write_all(fd_, bytes);
}

std::error_code OutputFile::sync() {
  if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  return ::fsync(fd_) == 0 ? std::error_code() : errno_error();
}

std::error_code OutputFile::close() {
  if (fd_ < 0) return {};
  // The descriptor is forgotten before ::close runs, so a second close(), or the destructor after
  // it, does nothing even when ::close reported an error.
  const int fd = fd_;
  fd_ = -1;
  return ::close(fd) == 0 ? std::error_code() : errno_error();
}

}  // namespace quibex::engine
