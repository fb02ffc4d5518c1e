// Our BLAKE3 against b3sum on the same file in the same run: one thread (our one-pass hasher
// against `b3sum --num-threads 1`) and every thread (our 256 KiB pieces hashed on
// hardware_concurrency() threads and joined, against b3sum's default). The file is already
// in the page cache. Ours runs twice in each race: over a memory map, as b3sum reads, and
// over 256 KiB reads into a small buffer, as a share reads. The contenders take turns, and
// every run's digest is checked.
//
//   blake3_bench [--file PATH] [--runs N]
//
// Without --file, a 1 GiB file of pseudo-random bytes is written to the temporary folder and
// removed at the end.

#include "bench/random_file.hpp"
#include "engine/hash/blake3.hpp"
#include "engine/hash/blake3_pieces.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace hash = quibex::engine::hash;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDefaultLength = std::size_t{1} << 30;

// Runs b3sum on `path` and returns its digest line.
std::string run_b3sum(const fs::path& path, bool one_thread) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    const std::string file = path.string();
    if (one_thread) {
      execlp("b3sum", "b3sum", "--no-names", "--num-threads", "1", file.c_str(), static_cast<char*>(nullptr));
    } else {
      execlp("b3sum", "b3sum", "--no-names", file.c_str(), static_cast<char*>(nullptr));
    }
    _exit(127);
  }
  close(pipe_fds[1]);
  std::string output;
  char buffer[256];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("b3sum failed (is it installed?)");
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return output;
}

// A read-only memory map of a whole file, as b3sum makes.
class MappedFile {
 public:
  explicit MappedFile(const fs::path& path) {
    fd_ = open(path.c_str(), O_RDONLY);
    if (fd_ < 0) throw std::runtime_error("cannot open " + path.string());
    struct stat info {};
    fstat(fd_, &info);
    length_ = static_cast<std::size_t>(info.st_size);
    if (length_ > 0) {
      data_ = mmap(nullptr, length_, PROT_READ, MAP_SHARED, fd_, 0);
      if (data_ == MAP_FAILED) throw std::runtime_error("cannot map " + path.string());
    }
  }
  ~MappedFile() {
    if (data_ != nullptr && data_ != MAP_FAILED) munmap(data_, length_);
    if (fd_ >= 0) close(fd_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::span<const std::uint8_t> bytes() const {
    return {static_cast<const std::uint8_t*>(data_ == nullptr ? nullptr : data_), length_};
  }

 private:
  int fd_ = -1;
  void* data_ = nullptr;
  std::size_t length_ = 0;
};

class OpenFile {
 public:
  explicit OpenFile(const fs::path& path) : fd_(open(path.c_str(), O_RDONLY)) {
    if (fd_ < 0) throw std::runtime_error("cannot open " + path.string());
  }
  ~OpenFile() { close(fd_); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  // Reads up to buffer.size() bytes at `offset`; fewer only at the end of the file.
  std::span<const std::uint8_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    std::size_t done = 0;
    while (done < buffer.size()) {
      const ssize_t n = pread(fd_, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) throw std::runtime_error("read failed");
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return buffer.first(done);
  }

 private:
  int fd_;
};

std::string one_pass_mapped(const fs::path& path) {
  const MappedFile file(path);
  return hash::to_hex(hash::blake3(file.bytes()));
}

std::string one_pass_read(const fs::path& path) {
  const OpenFile file(path);
  std::vector<std::uint8_t> buffer(hash::kBlake3PieceLength);
  hash::Blake3Hasher hasher;
  std::uint64_t offset = 0;
  for (auto bytes = file.read_at(0, buffer); !bytes.empty(); bytes = file.read_at(offset, buffer)) {
    hasher.update(bytes);
    offset += bytes.size();
  }
  return hash::to_hex(hasher.finalize());
}

// Piece i's bytes: in the map, or read into the worker's own buffer.
using PieceSource = std::function<std::span<const std::uint8_t>(std::uint64_t index, std::vector<std::uint8_t>& buffer)>;

std::string by_pieces(std::size_t length, unsigned threads, const PieceSource& piece_bytes) {
  const std::size_t count = (length + hash::kBlake3PieceLength - 1) / hash::kBlake3PieceLength;
  std::vector<hash::Blake3Piece> pieces(count);
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      std::vector<std::uint8_t> buffer(hash::kBlake3PieceLength);
      for (std::size_t i = next++; i < count; i = next++) pieces[i] = *hash::blake3_piece(i, piece_bytes(i, buffer));
    });
  }
  for (auto& worker : workers) worker.join();
  const auto digest = hash::blake3_join(pieces);
  if (!digest) throw std::runtime_error(digest.error().message());
  return hash::to_hex(*digest);
}

std::string pieces_mapped(const fs::path& path, unsigned threads) {
  const MappedFile file(path);
  const auto bytes = file.bytes();
  return by_pieces(bytes.size(), threads, [&](std::uint64_t i, std::vector<std::uint8_t>&) {
    const std::size_t offset = i * hash::kBlake3PieceLength;
    return bytes.subspan(offset, std::min(hash::kBlake3PieceLength, bytes.size() - offset));
  });
}

std::string pieces_read(const fs::path& path, unsigned threads) {
  const OpenFile file(path);
  return by_pieces(fs::file_size(path), threads, [&](std::uint64_t i, std::vector<std::uint8_t>& buffer) {
    return file.read_at(i * hash::kBlake3PieceLength, buffer);
  });
}

struct Contender {
  std::string label;
  std::function<std::string()> run;
  double best = 1e300;
};

// Every contender's best time of `runs`, taken in turns so that all meet the same background
// load; each run's digest must be `expected`. The first contender is the reference; returns
// the fastest other contender's speed as a multiple of the reference's.
double race(const char* title, std::size_t length, int runs, const std::string& expected,
          std::vector<Contender> contenders) {
  for (int i = 0; i < runs; ++i) {
    for (auto& contender : contenders) {
      const auto start = Clock::now();
      const std::string digest = contender.run();
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      if (digest != expected) {
        throw std::runtime_error(contender.label + ": digest mismatch: " + digest + " != " + expected);
      }
      contender.best = std::min(contender.best, seconds);
    }
  }
  const double gib = static_cast<double>(length) / double(1 << 30);
  std::printf("%s\n", title);
  double fastest = 0;
  for (const auto& contender : contenders) {
    const double ratio = contenders.front().best / contender.best;
    std::printf("  %-48s %7.2f GiB/s   ratio %.2f\n", contender.label.c_str(), gib / contender.best, ratio);
    if (&contender != &contenders.front()) fastest = std::max(fastest, ratio);
  }
  return fastest;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path path;
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--file" && i + 1 < argc) {
      path = argv[++i];
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--file PATH] [--runs N]\n", argv[0]);
      return 2;
    }
  }

  try {
    const bool own_file = path.empty();
    if (own_file) {
      path = fs::temp_directory_path() / ("blake3-bench-" + std::to_string(getpid()));
      quibex::bench::write_random_file(path, kDefaultLength);
    }
    struct Cleanup {
      fs::path path;
      ~Cleanup() {
        if (!path.empty()) fs::remove(path);
      }
    } cleanup{own_file ? path : fs::path{}};

    const std::size_t length = fs::file_size(path);
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    const std::string expected = run_b3sum(path, false);  // also brings the file into the page cache
    const std::string backend(hash::to_string(hash::blake3_best_backend()));
    std::printf("%s: %zu bytes, %d runs each (best kept), %u threads, %s kernel\n", path.c_str(), length, runs,
                threads, backend.c_str());

    const std::string pieces = "ours, 256 KiB pieces on " + std::to_string(threads) + " threads";
    const double one_thread = race("one thread", length, runs, expected,
         {{"b3sum --num-threads 1", [&] { return run_b3sum(path, true); }},
          {"ours, one pass over a memory map", [&] { return one_pass_mapped(path); }},
          {"ours, one pass over 256 KiB reads", [&] { return one_pass_read(path); }}});
    const double all_threads = race("all threads", length, runs, expected,
         {{"b3sum", [&] { return run_b3sum(path, false); }},
          {pieces + ", memory map", [&] { return pieces_mapped(path, threads); }},
          {pieces + ", reads", [&] { return pieces_read(path, threads); }}});
    std::printf("RESULT blake3_one_thread_vs_b3sum %.3f ratio\n", one_thread);
    std::printf("RESULT blake3_all_threads_vs_b3sum %.3f ratio\n", all_threads);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "blake3_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
