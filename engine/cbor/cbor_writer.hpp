#pragma once
// Writes CBOR items into a memory buffer, every head in its shortest form. Only the item
// kinds our records use; a text that is not UTF-8 is refused with CborError.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace quibex::engine::cbor {

class CborWriter {
 public:
  // `expected_size` only sizes the buffer up front.
  explicit CborWriter(std::size_t expected_size = 0) { out_.reserve(expected_size); }

  // The head of a definite-length map; the caller writes `pairs` keys and values after it.
  void map(std::uint64_t pairs);
  void text(std::string_view value);
  void bytes(std::span<const std::uint8_t> value);
  // Only the head of a byte string of `length` bytes, for a caller that sends the contents
  // from where they already are.
  void bytes_head(std::size_t length) { head(2, length); }
  void boolean(bool value);
  void null();

  std::vector<std::uint8_t> take() && { return std::move(out_); }

 private:
  void head(std::uint8_t major, std::uint64_t argument);

  std::vector<std::uint8_t> out_;
};

}  // namespace quibex::engine::cbor
