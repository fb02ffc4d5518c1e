// The BLAKE3 tree over the kernels. Input is cut into 1 KiB chunks; each chunk is hashed to
// a chaining value, and neighbours are joined by parent nodes into a binary tree whose left
// subtrees are always complete. Only the last compression (of the top node) is flagged as
// the root, so no node is finished before we know whether more input follows it.
//
// Chaining values wait on a stack, one per complete subtree; the subtree sizes are the set
// bits of the number of chunks so far. Large inputs skip the chunk-by-chunk path: whole
// aligned subtrees of up to kMaxSubtreeChunks chunks go through the kernels' wide batches.

#include "engine/hash/blake3_kernels.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace quibex::engine::hash {

using detail::Batch;
using detail::kBlockLength;
using detail::kChunkLength;
using detail::kCvLength;
using detail::PendingNode;

namespace {

constexpr std::size_t kMaxSubtreeChunks = 256;
constexpr std::size_t kMaxParentsPerBatch = 64;

}  // namespace

namespace detail {

PendingNode PendingNode::parent(const std::uint8_t* left_and_right) {
  PendingNode node;
  std::copy(std::begin(kIv), std::end(kIv), node.cv);
  std::memcpy(node.block, left_and_right, kBlockLength);
  node.counter = 0;
  node.block_length = kBlockLength;
  node.flags = kParent;
  return node;
}

void PendingNode::chaining_value(const Kernels& kernels, std::uint8_t out[kCvLength]) const {
  std::uint32_t words[8];
  std::copy(std::begin(cv), std::end(cv), words);
  kernels.compress(words, block, block_length, counter, flags);
  store_words(words, 8, out);
}

Blake3Digest PendingNode::root_digest(const Kernels& kernels) const {
  std::uint32_t words[8];
  std::copy(std::begin(cv), std::end(cv), words);
  kernels.compress(words, block, block_length, counter, static_cast<std::uint8_t>(flags | kRoot));
  return digest_from_words(words);
}

// In place: each batch of parents is read by the kernel before its results are written, and
// the results land below every input that is still to be read.
void reduce_to_two(const Kernels& kernels, std::uint8_t* cvs, std::size_t count) {
  const std::uint8_t* inputs[kMaxParentsPerBatch];
  while (count > 2) {
    const std::size_t pairs = count / 2;
    for (std::size_t done = 0; done < pairs; done += kMaxParentsPerBatch) {
      const std::size_t n = std::min(kMaxParentsPerBatch, pairs - done);
      for (std::size_t i = 0; i < n; ++i) inputs[i] = cvs + (done + i) * 2 * kCvLength;
      kernels.hash_many(inputs, n, Batch{1, 0, false, kParent, 0, 0}, cvs + done * kCvLength);
    }
    if (count % 2 == 1) std::memmove(cvs + pairs * kCvLength, cvs + (count - 1) * kCvLength, kCvLength);
    count = pairs + count % 2;
  }
}

Blake3Hasher HasherAccess::starting_at(Blake3Backend backend, std::uint64_t first_chunk) {
  return Blake3Hasher(kernels_for(backend), first_chunk);
}

PendingNode HasherAccess::top_node(const Blake3Hasher& hasher) { return hasher.top_node(); }

}  // namespace detail

Blake3Hasher::Blake3Hasher(Blake3Backend backend) : Blake3Hasher(detail::kernels_for(backend), 0) {}

Blake3Hasher::Blake3Hasher(const detail::Kernels& kernels, std::uint64_t first_chunk)
    : kernels_(&kernels), first_chunk_(first_chunk), chunk_counter_(first_chunk) {
  std::copy(std::begin(detail::kIv), std::end(detail::kIv), chunk_cv_);
}

Blake3Hasher& Blake3Hasher::update(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    if (chunk_length() == kChunkLength) {
      // More input follows, so this chunk is not the root.
      std::uint8_t cv[kCvLength];
      chunk_node().chaining_value(*kernels_, cv);
      push(cv);
      start_next_chunk();
    }
    if (chunk_length() == 0 && bytes.size() > kChunkLength) {
      if (const std::size_t used = hash_subtree(bytes); used > 0) {
        bytes = bytes.subspan(used);
        continue;
      }
    }
    // The first bytes of a new chunk: whatever waits on the stack is not the root's child pair.
    if (chunk_length() == 0) merge_stack();
    const std::size_t take = std::min(kChunkLength - chunk_length(), bytes.size());
    update_chunk(bytes.first(take));
    bytes = bytes.subspan(take);
  }
  return *this;
}

Blake3Digest Blake3Hasher::finalize() const { return top_node().root_digest(*kernels_); }

void Blake3Hasher::update_chunk(std::span<const std::uint8_t> bytes) {
  const auto start_flag = [this] { return blocks_done_ == 0 ? detail::kChunkStart : std::uint8_t{0}; };
  while (!bytes.empty()) {
    // A full block is compressed only once more input shows it is not the chunk's last.
    if (block_length_ == kBlockLength) {
      kernels_->compress(chunk_cv_, block_, kBlockLength, chunk_counter_, start_flag());
      ++blocks_done_;
      block_length_ = 0;
    }
    while (block_length_ == 0 && bytes.size() > kBlockLength) {
      kernels_->compress(chunk_cv_, bytes.data(), kBlockLength, chunk_counter_, start_flag());
      ++blocks_done_;
      bytes = bytes.subspan(kBlockLength);
    }
    const std::size_t take = std::min(kBlockLength - block_length_, bytes.size());
    std::memcpy(block_ + block_length_, bytes.data(), take);
    block_length_ = static_cast<std::uint8_t>(block_length_ + take);
    bytes = bytes.subspan(take);
  }
}

// Hashes the largest whole subtree that starts here and returns the bytes it took, or 0 when
// no subtree of two chunks or more fits.
std::size_t Blake3Hasher::hash_subtree(std::span<const std::uint8_t> bytes) {
  std::size_t chunks = std::bit_floor(std::min(bytes.size() / kChunkLength, kMaxSubtreeChunks));
  while (chunks > 1 && chunks_done() % chunks != 0) chunks /= 2;
  if (chunks < 2) return 0;

  const std::uint8_t* inputs[kMaxSubtreeChunks];
  std::uint8_t cvs[kMaxSubtreeChunks * kCvLength];
  for (std::size_t i = 0; i < chunks; ++i) inputs[i] = bytes.data() + i * kChunkLength;
  kernels_->hash_many(inputs, chunks,
                      Batch{detail::kBlocksPerChunk, chunk_counter_, true, 0, detail::kChunkStart, detail::kChunkEnd},
                      cvs);
  detail::reduce_to_two(*kernels_, cvs, chunks);
  // The two children stay unmerged: if the input ends here, their parent is the root.
  merge_stack();
  push(cvs);
  push(cvs + kCvLength);
  chunk_counter_ += chunks;
  return chunks * kChunkLength;
}

void Blake3Hasher::start_next_chunk() {
  ++chunk_counter_;
  std::copy(std::begin(detail::kIv), std::end(detail::kIv), chunk_cv_);
  block_length_ = 0;
  blocks_done_ = 0;
}

void Blake3Hasher::push(const std::uint8_t* cv) {
  std::memcpy(stack_entry(stack_depth_), cv, kCvLength);
  ++stack_depth_;
}

// Joins finished pairs until one entry is left per set bit of the chunk count, so that
// every entry is a complete subtree. Called only when more input is known to follow.
void Blake3Hasher::merge_stack() {
  const auto complete_subtrees = static_cast<std::size_t>(std::popcount(chunks_done()));
  while (stack_depth_ > complete_subtrees) {
    PendingNode::parent(stack_entry(stack_depth_ - 2)).chaining_value(*kernels_, stack_entry(stack_depth_ - 2));
    --stack_depth_;
  }
}

PendingNode Blake3Hasher::chunk_node() const {
  PendingNode node;
  std::copy(std::begin(chunk_cv_), std::end(chunk_cv_), node.cv);
  std::memset(node.block, 0, kBlockLength);
  std::memcpy(node.block, block_, block_length_);
  node.counter = chunk_counter_;
  node.block_length = block_length_;
  node.flags = static_cast<std::uint8_t>(detail::kChunkEnd | (blocks_done_ == 0 ? detail::kChunkStart : 0));
  return node;
}

// The top node of everything so far: the current chunk (or, if the input ended on a
// subtree, the parent of its two children) folded into the stack from the top down.
PendingNode Blake3Hasher::top_node() const {
  std::size_t depth = stack_depth_;
  PendingNode node;
  if (chunk_length() > 0 || depth == 0) {
    node = chunk_node();
  } else {
    node = PendingNode::parent(stack_entry(depth - 2));
    depth -= 2;
  }
  for (; depth > 0; --depth) {
    std::uint8_t block[kBlockLength];
    std::memcpy(block, stack_entry(depth - 1), kCvLength);
    node.chaining_value(*kernels_, block + kCvLength);
    node = PendingNode::parent(block);
  }
  return node;
}

Blake3Digest blake3(std::span<const std::uint8_t> bytes, Blake3Backend backend) {
  return Blake3Hasher(backend).update(bytes).finalize();
}

std::string to_hex(const Blake3Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(2 * digest.size(), '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
  return hex;
}

}  // namespace quibex::engine::hash
