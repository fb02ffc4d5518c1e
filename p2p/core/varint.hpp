#pragma once
// Unsigned varints as multiformats uses them (LEB128: seven bits a byte, lowest group first,
// high bit set on every byte but the last). Decoding is strict: at most nine bytes (63 bits),
// minimally encoded, so that one value has exactly one encoding.

#include "common/result.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace quibex::p2p {

// The largest value that fits in nine bytes.
inline constexpr std::uint64_t max_varint = (std::uint64_t{1} << 63) - 1;
inline constexpr std::size_t max_varint_bytes = 9;

enum class VarintError {
  Truncated,    // the input ended inside the varint; more bytes may complete it
  Overlong,     // a tenth byte would be needed
  NotMinimal,   // trailing zero group, e.g. 0x81 0x00
};

std::string_view to_string(VarintError error);

struct DecodedVarint {
  std::uint64_t value = 0;
  std::size_t consumed = 0;  // bytes taken from the front of the input
};

// Reads one varint from the front of `bytes`.
Result<DecodedVarint, VarintError> decode_varint(std::span<const std::uint8_t> bytes);

// Appends the encoding of `value`. Throws std::out_of_range above max_varint.
void append_varint(std::vector<std::uint8_t>& out, std::uint64_t value);
std::vector<std::uint8_t> encode_varint(std::uint64_t value);

}  // namespace quibex::p2p
