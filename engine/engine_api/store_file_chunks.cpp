#include "engine/engine_api/store_file_chunks.hpp"

#include "engine/hash/blake3.hpp"
#include "engine/hash/blake3_pieces.hpp"
#include "engine/read_only_file.hpp"
#include "engine/staged_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <system_error>
#include <thread>

namespace quibex::engine {
namespace {

static_assert(kChunkSize == hash::kBlake3PieceLength, "a chunk is exactly one piece of the file's hash tree");

constexpr std::string_view kChangedWhileRead = "file changed while it was being read";

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Fills `buffer` from `offset` unless the file ends first; returns the bytes read, or the
// errno of a failure.
Result<std::size_t, int> read_up_to(int fd, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t n = ::pread(fd, buffer.data() + filled, buffer.size() - filled, static_cast<off_t>(offset + filled));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

struct HashedPiece {
  hash::Blake3Piece piece;
  std::string chunk_id;
};

// What the workers share: the file, where each piece's result goes, the next piece to take
// and the first failure, which stops them all.
class SharedWork {
 public:
  SharedWork(int fd, std::uint64_t size, const std::filesystem::path& chunk_folder)
      : fd_(fd), size_(size), chunk_folder_(chunk_folder), hashed_((size + kChunkSize - 1) / kChunkSize) {}

  // Takes pieces until none is left or a worker failed.
  void work() {
    try {
      work_on_pieces();
    } catch (const std::bad_alloc&) {
      record(EngineError("not enough memory to read the file"));
    }
  }

  std::optional<EngineError> failure() const { return failure_; }
  std::vector<HashedPiece>& hashed() { return hashed_; }

 private:
  // Only this worker's buffer and staged chunk files belong to it.
  void work_on_pieces() {
    std::vector<std::uint8_t> buffer(kChunkSize);
    StagedFiles staged(chunk_folder_);
    for (std::size_t index = next_++; index < hashed_.size() && !failed_; index = next_++) {
      auto stored = store_piece(index, buffer, staged);
      if (stored && staged.size() >= kStagedChunksPerCommit) stored = staged.commit();
      if (!stored) return record(std::move(stored).error());
    }
    if (auto committed = staged.commit(); !committed) record(std::move(committed).error());
  }

  EngineResult<void> store_piece(std::size_t index, std::vector<std::uint8_t>& buffer, StagedFiles& staged) {
    const std::uint64_t offset = index * kChunkSize;
    const auto length = static_cast<std::size_t>(std::min(kChunkSize, size_ - offset));
    const std::span<std::uint8_t> bytes(buffer.data(), length);
    auto read = read_up_to(fd_, offset, bytes);
    if (!read) return engine_error(system_text(read.error()));
    if (*read != length) return engine_error(std::string(kChangedWhileRead));

    auto piece = hash::blake3_piece(index, bytes);
    if (!piece) return fail(std::move(piece).error());
    hashed_[index] = HashedPiece{*piece, hash::to_hex(hash::blake3(bytes))};

    const auto name = hashed_[index].chunk_id + ".bin";
    struct stat info {};
    if (::stat((chunk_folder_ / name).c_str(), &info) == 0) return {};
    return staged.stage(name, bytes);
  }

  void record(EngineError error) {
    std::lock_guard lock(failure_lock_);
    if (!failure_) failure_ = std::move(error);
    failed_ = true;
  }

  const int fd_;
  const std::uint64_t size_;
  const std::filesystem::path& chunk_folder_;
  std::vector<HashedPiece> hashed_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> failed_{false};
  std::mutex failure_lock_;
  std::optional<EngineError> failure_;
};

// Every core reads, hashes and writes pieces of its own, so that reading, hashing and writing
// overlap; the calling thread is one of the workers.
void run_workers(SharedWork& work) {
  const auto helpers = std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()) - 1,
                                             work.hashed().size() > 1 ? work.hashed().size() - 1 : 0);
  std::vector<std::jthread> threads;
  threads.reserve(helpers);
  for (std::size_t i = 0; i < helpers; ++i) threads.emplace_back([&work] { work.work(); });
  work.work();
}

EngineResult<StoredChunks> store(const std::filesystem::path& file, std::uint64_t size,
                                 const std::filesystem::path& chunk_folder) {
  const ReadOnlyFile open_file(file);
  if (open_file.fd() < 0) return engine_error(system_text(errno));

  SharedWork work(open_file.fd(), size, chunk_folder);
  run_workers(work);
  if (auto failure = work.failure()) return fail(std::move(*failure));

  // One byte past the length read from the metadata means the file grew meanwhile.
  std::uint8_t past_end = 0;
  auto extra = read_up_to(open_file.fd(), size, {&past_end, 1});
  if (!extra) return engine_error(system_text(extra.error()));
  if (*extra != 0) return engine_error(std::string(kChangedWhileRead));

  StoredChunks stored;
  std::vector<hash::Blake3Piece> pieces;
  pieces.reserve(work.hashed().size());
  stored.chunk_ids.reserve(work.hashed().size());
  for (auto& hashed : work.hashed()) {
    pieces.push_back(hashed.piece);
    stored.chunk_ids.push_back(std::move(hashed.chunk_id));
  }
  auto digest = hash::blake3_join(pieces);
  if (!digest) return fail(std::move(digest).error());
  stored.file_id = hash::to_hex(*digest);
  return stored;
}

}  // namespace

EngineResult<StoredChunks> store_file_chunks(const std::filesystem::path& file, std::uint64_t size,
                                             const std::filesystem::path& chunk_folder) {
  try {
    return store(file, size, chunk_folder);
  } catch (const std::bad_alloc&) {
    return engine_error("not enough memory to read the file");
  } catch (const std::system_error& error) {
    // No thread could be started for the work.
    return engine_error(error.what());
  }
}

}  // namespace quibex::engine
