/*
 * Encodes and decodes unsigned varints. The encoder refuses values that would need a tenth byte,
 * which the decoder would reject.
 */
#include "p2p/core/varint.hpp"

#include <stdexcept>

namespace quibex::p2p {

std::string_view to_string(VarintError error) {
  switch (error) {
    case VarintError::Truncated: return "varint truncated";
    case VarintError::Overlong: return "varint longer than 9 bytes";
    case VarintError::NotMinimal: return "varint not minimally encoded";
  }
  return "invalid varint";
}

Result<DecodedVarint, VarintError> decode_varint(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == max_varint_bytes) return fail(VarintError::Overlong);
    const std::uint8_t byte = bytes[i];
    // The index is at most 8 here, so the shift stays within 56 bits. For 0xac 0x02 the value is
    // 44 + (2 << 7) = 300.
    value |= std::uint64_t{byte & 0x7fu} << (7 * i);
    if ((byte & 0x80u) == 0) {
      // A last byte of zero adds nothing, so it is allowed only alone, as the encoding of 0.
      if (byte == 0 && i > 0) return fail(VarintError::NotMinimal);
      return DecodedVarint{value, i + 1};
    }
  }
  // Nine continuation bytes are already too long, whatever follows.
  if (bytes.size() >= max_varint_bytes) return fail(VarintError::Overlong);
  return fail(VarintError::Truncated);
}

void append_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  if (value > max_varint) throw std::out_of_range("value too large for a varint");
  while (value >= 0x80) {
    // The cast keeps the low eight bits: 300 gives 0xac, then 300 >> 7 leaves 2 for the final
    // byte.
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

std::vector<std::uint8_t> encode_varint(std::uint64_t value) {
  std::vector<std::uint8_t> out;
  append_varint(out, value);
  return out;
}

}  // namespace quibex::p2p
