/*
 * Builds CBOR by appending to one buffer: head() writes an item's type and argument, and the
 * string writers put the contents right after it.
 */
#include "engine/cbor/cbor_writer.hpp"

#include "engine/cbor/cbor_error.hpp"
#include "common/utf8.hpp"

namespace quibex::engine::cbor {

// A major type of 3 and an argument of 300 give 0x79, then 0x01 and 0x2C, because the loop sends
// the highest byte first.
void CborWriter::head(std::uint8_t major, std::uint64_t argument) {
  const auto initial = static_cast<std::uint8_t>(major << 5);
  int width = 0;
  if (argument < 24) {
    out_.push_back(static_cast<std::uint8_t>(initial | argument));
    return;
  } else if (argument <= 0xFF) {
    out_.push_back(initial | 24);
    width = 1;
  } else if (argument <= 0xFFFF) {
    out_.push_back(initial | 25);
    width = 2;
  } else if (argument <= 0xFFFF'FFFF) {
    out_.push_back(initial | 26);
    width = 4;
  } else {
    out_.push_back(initial | 27);
    width = 8;
  }
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
    out_.push_back(static_cast<std::uint8_t>(argument >> shift));
  }
}

void CborWriter::map(std::uint64_t pairs) { head(5, pairs); }

void CborWriter::text(std::string_view value) {
  // Checked before the head is written, so a refused text leaves the buffer as it was.
  if (!is_valid_utf8(value)) throw CborError("text string is not valid UTF-8");
  head(3, value.size());
  out_.insert(out_.end(), value.begin(), value.end());
}

void CborWriter::bytes(std::span<const std::uint8_t> value) {
  head(2, value.size());
  out_.insert(out_.end(), value.begin(), value.end());
}

// Major type 7 with info 21 for true or 20 for false, the pair Head::is_bool() recognises.
void CborWriter::boolean(bool value) { out_.push_back(value ? 0xF5 : 0xF4); }

void CborWriter::null() { out_.push_back(0xF6); }

}  // namespace quibex::engine::cbor
