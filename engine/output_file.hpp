#pragma once
// A file opened for writing from its start, closed when this goes.

#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>

namespace quibex::engine {

class OutputFile {
 public:
  // Creates the file, or empties one of that name. `error()` tells whether that worked.
  explicit OutputFile(const std::filesystem::path& path, unsigned mode = 0644);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  std::error_code error() const { return open_error_; }
  std::error_code append(std::span<const std::uint8_t> bytes);
  // Data and metadata on stable storage.
  std::error_code sync();
  std::error_code close();

 private:
  int fd_ = -1;
  std::error_code open_error_;
};

}  // namespace quibex::engine
