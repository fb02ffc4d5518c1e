/*
 * Reads CBOR items from a byte span, front to back. decode_head parses the major type, info bits
 * and argument of one item; peek runs it on a copy of the position, so that typed reads can check
 * an item before consuming it. Arrays and maps are returned as a Sequence holding a Nesting, which
 * counts towards a shared depth limit until it is destroyed. Faults are thrown by fail with the
 * current offset, and the destructors restore the depth as the stack unwinds.
 */
#include "engine/cbor/cbor_reader.hpp"

#include "engine/cbor/cbor_error.hpp"
#include "common/utf8.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <utility>

namespace quibex::engine::cbor {

std::string describe(const Head& head) {
  switch (head.major) {
    case Major::Unsigned: return fmt::format("integer `{}`", head.argument);
    case Major::Negative:
      // The value is -1 - argument: 0 stands for -1, and 2^63 - 1 for -2^63, the least int64. A
      // larger argument has no int64 value, so the text leaves the number out.
      if (head.argument <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fmt::format("integer `{}`", -1 - static_cast<std::int64_t>(head.argument));
      }
      return "negative integer";
    case Major::Bytes: return "byte string";
    case Major::Text: return "text string";
    case Major::Array: return "array";
    case Major::Map: return "map";
    case Major::Tag: return "tag";
    case Major::Simple: break;
  }
  switch (head.info) {
    case 20: return "boolean `false`";
    case 21: return "boolean `true`";
    case 22: return "null";
    case 23: return "undefined";
    case 25:
    case 26:
    case 27: return "floating point";
    case 31: return "break";
    default: return "simple value";
  }
}

// The moved-from guard keeps no reader, so its destructor does not subtract the same levels a
// second time.
CborReader::Nesting::Nesting(Nesting&& other) noexcept
    : reader_(std::exchange(other.reader_, nullptr)), levels_(other.levels_) {}

CborReader::Nesting::~Nesting() {
  if (reader_) reader_->depth_ -= levels_;
}

bool CborReader::Sequence::next() {
  // Without this, another call after the break of an indefinite sequence would peek at bytes that
  // belong to the item after it.
  if (ended_) return false;
  if (remaining_) {
    if (*remaining_ == 0) {
      ended_ = true;
      return false;
    }
    --*remaining_;
    return true;
  }
  // The caller must have read the previous element whole, as the break is looked for at the
  // current position.
  if (reader_->peek().is_break()) {
    ++reader_->pos_;
    ended_ = true;
    return false;
  }
  return true;
}

void CborReader::fail(std::string_view description) const {
  throw CborError(fmt::format("{} at offset {}", description, pos_));
}

Head CborReader::decode_head(std::size_t& pos) const {
  if (pos >= input_.size()) fail("unexpected end of input");
  const std::uint8_t initial = input_[pos];
  Head head{static_cast<Major>(initial >> 5), static_cast<std::uint8_t>(initial & 0x1F), 0};
  if (head.info < 24) {
    head.argument = head.info;
  } else if (head.info <= 27) {
    // Info 24 to 27 mean 1, 2, 4 or 8 big-endian bytes. For 19 01 00, info is 25, width is 2 and
    // the argument is 0x0100 = 256.
    const std::size_t width = std::size_t{1} << (head.info - 24);
    if (input_.size() - pos - 1 < width) fail("unexpected end of input");
    for (std::size_t k = 1; k <= width; ++k) head.argument = (head.argument << 8) | input_[pos + k];
    if (head.major == Major::Simple && head.info == 24 && head.argument < 32) fail("malformed simple value");
    pos += width;
  } else if (head.info < 31) {
    fail(fmt::format("reserved additional information {}", head.info));
  } else if (head.major == Major::Unsigned || head.major == Major::Negative || head.major == Major::Tag) {
    // Info 31 remains valid for strings, arrays and maps, as an indefinite length, and for Simple,
    // as the break.
    fail(fmt::format("indefinite length on {}", describe(head)));
  }
  ++pos;
  return head;
}

Head CborReader::peek() const {
  std::size_t pos = pos_;
  return decode_head(pos);
}

CborReader::Nesting CborReader::enter(unsigned levels) {
  if (depth_ + levels > kMaxNesting) fail(fmt::format("nesting deeper than {} levels", kMaxNesting));
  depth_ += levels;
  return Nesting(*this, levels);
}

// The caller must keep the returned guard while it reads the tagged value, or the tags stop
// counting towards the depth. If a later head is faulty, the guard gives back the levels taken so
// far.
CborReader::Nesting CborReader::skip_tags() {
  Nesting tags(*this, 0);
  while (peek().major == Major::Tag) {
    if (depth_ >= kMaxNesting) fail(fmt::format("nesting deeper than {} levels", kMaxNesting));
    read_head();
    ++depth_;
    ++tags.levels_;
  }
  return tags;
}

CborReader::Sequence CborReader::sequence_after(const Head& head) {
  Nesting level = enter();
  return Sequence(*this, std::move(level),
                  head.indefinite() ? std::nullopt : std::optional<std::uint64_t>(head.argument));
}

// Checks before consuming, so a wrong type is reported at the offset of its own head.
Head CborReader::expect(Major major, std::string_view expected) {
  const Head head = peek();
  if (head.major != major) fail(fmt::format("invalid type: {}, expected {}", describe(head), expected));
  return read_head();
}

CborReader::Sequence CborReader::open_array() { return sequence_after(expect(Major::Array, "array")); }

// A map head counts pairs, so each successful next() stands for a key and a value.
CborReader::Sequence CborReader::open_map() { return sequence_after(expect(Major::Map, "map")); }

std::uint64_t CborReader::read_unsigned() { return expect(Major::Unsigned, "unsigned integer").argument; }

bool CborReader::read_bool() {
  const Head head = peek();
  if (!head.is_bool()) fail(fmt::format("invalid type: {}, expected a boolean", describe(head)));
  read_head();
  return head.info == 21;
}

void CborReader::read_null() {
  const Head head = peek();
  if (!head.is_null()) fail(fmt::format("invalid type: {}, expected null", describe(head)));
  read_head();
}

// The count is compared at 64 bits before it is narrowed, so an oversized length is refused, not
// truncated. The result is a view into the input, not a copy.
std::span<const std::uint8_t> CborReader::take(std::uint64_t count) {
  if (count > input_.size() - pos_) fail("unexpected end of input");
  const auto out = input_.subspan(pos_, static_cast<std::size_t>(count));
  pos_ += static_cast<std::size_t>(count);
  return out;
}

// With a null out the string is checked in the same way but not stored, which is what skip needs.
void CborReader::read_string(const Head& head, std::vector<std::uint8_t>* out) {
  // A definite string is one piece; an indefinite one is a run of definite pieces of the
  // same major type up to a break, each of which must be well-formed on its own.
  const auto piece = [&](const Head& piece_head) {
    const auto start = pos_;
    const auto bytes = take(piece_head.argument);
    if (head.major == Major::Text && !is_valid_utf8(as_chars(bytes))) {
      // Goes back so that the error gives the start of the piece, not its end.
      pos_ = start;
      fail("invalid UTF-8 in text string");
    }
    if (out) out->insert(out->end(), bytes.begin(), bytes.end());
  };
  if (!head.indefinite()) {
    piece(head);
    return;
  }
  for (;;) {
    const Head next = read_head();
    if (next.is_break()) return;
    // For 5F 41 01 FF, the piece 41 01 adds one byte and FF ends the string.
    if (next.major != head.major || next.indefinite()) fail("invalid piece in indefinite-length string");
    piece(next);
  }
}

std::vector<std::uint8_t> CborReader::read_bytes() {
  std::vector<std::uint8_t> out;
  read_string(expect(Major::Bytes, "byte string"), &out);
  return out;
}

std::string CborReader::read_text() {
  std::vector<std::uint8_t> out;
  read_string(expect(Major::Text, "text string"), &out);
  return std::string(out.begin(), out.end());
}

void CborReader::skip() {
  // Sequence::next consumes the break that ends an indefinite item, so one met here is misplaced.
  // In BF 01 FF the key 1 is skipped, then the break stands where its value is due.
  if (peek().is_break()) fail("unexpected break");
  const Head head = read_head();
  switch (head.major) {
    case Major::Unsigned:
    case Major::Negative:
    // Nothing follows the head: the bits of a float were already consumed as its argument.
    case Major::Simple: return;
    case Major::Bytes:
    case Major::Text: read_string(head, nullptr); return;
    case Major::Array: {
      Sequence elements = sequence_after(head);
      while (elements.next()) skip();
      return;
    }
    case Major::Map: {
      Sequence pairs = sequence_after(head);
      while (pairs.next()) {
        skip();
        skip();
      }
      return;
    }
    case Major::Tag: {
      // Tags recurse like containers, so a long chain of them must count towards the limit too, or
      // it could exhaust the stack.
      Nesting level = enter();
      skip();
      return;
    }
  }
}

}  // namespace quibex::engine::cbor
