#pragma once
// Frame buffers, reused. A full data frame needs a buffer of 64 KiB on each side, and
// allocating (and zero-filling) one per frame costs more than the rest of the frame's path;
// buffers of the common size come back here when their frame is done and are handed out again.
// Small frames get buffers of their own size instead: a pooled block would make every few
// bytes a remote sends cost 64 KiB here.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace quibex::p2p::yamux::detail {

// Bytes with a size and a capacity, never zero-filled.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(std::size_t capacity)
      : data_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity)), capacity_(capacity) {}
  Buffer(Buffer&& other) noexcept
      : data_(std::move(other.data_)),
        capacity_(std::exchange(other.capacity_, 0)),
        size_(std::exchange(other.size_, 0)) {}
  Buffer& operator=(Buffer&& other) noexcept {
    data_ = std::move(other.data_);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  // Keeps the first `size` bytes (at most the capacity) and drops the rest.
  void resize(std::size_t size) { size_ = size; }
  std::span<std::uint8_t> span() { return {data_.get(), size_}; }
  std::span<const std::uint8_t> span() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

class BufferPool {
 public:
  // Pools buffers of `block` bytes, keeping at most `max_kept` of them idle.
  BufferPool(std::size_t block, std::size_t max_kept) : block_(block), max_kept_(max_kept) {}

  std::size_t block() const { return block_; }

  // A buffer of `size` bytes.
  Buffer take(std::size_t size) {
    Buffer buffer;
    if (size <= block_) {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        buffer = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (buffer.capacity() == 0) buffer = Buffer(size <= block_ ? block_ : size);
    buffer.resize(size);
    return buffer;
  }

  // The capacity of what take_fitting(size) hands out.
  std::size_t capacity_for(std::size_t size) const { return size * 4 >= block_ * 3 && size <= block_ ? block_ : size; }

  // A buffer of `size` bytes that costs little more than it holds: a pooled block only when
  // the size fills most of one.
  Buffer take_fitting(std::size_t size) {
    if (capacity_for(size) == block_) return take(size);
    Buffer buffer(size);
    buffer.resize(size);
    return buffer;
  }

  void give(Buffer buffer) {
    if (buffer.capacity() != block_) return;
    std::lock_guard lock(mutex_);
    if (idle_.size() < max_kept_) idle_.push_back(std::move(buffer));
  }

  // Frees the idle buffers.
  void clear() {
    std::lock_guard lock(mutex_);
    idle_.clear();
  }

 private:
  const std::size_t block_;
  const std::size_t max_kept_;
  std::mutex mutex_;
  std::vector<Buffer> idle_;
};

}  // namespace quibex::p2p::yamux::detail
