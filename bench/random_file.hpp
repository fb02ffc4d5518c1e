#pragma once
// A file of pseudo-random bytes for the benchmarks that read a large file: random, so that no
// layer below (compression, deduplication) makes it cheaper than a real one.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace quibex::bench {

inline void write_random_file(const std::filesystem::path& path, std::size_t length) {
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> buffer(1 << 17);
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (std::size_t written = 0; written < length;) {
    for (auto& word : buffer) {  // splitmix64
      state += 0x9E3779B97F4A7C15ull;
      std::uint64_t z = state;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      word = z ^ (z >> 31);
    }
    const std::size_t n = std::min(length - written, buffer.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(n));
    written += n;
  }
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace quibex::bench
