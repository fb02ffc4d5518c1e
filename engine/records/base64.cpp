/*
 * Turns bytes into Base64 text and back. Both directions share one alphabet: the encoder indexes
 * it, and the decoder uses a reverse table built from it at compile time. Decoding checks symbols,
 * length and padding before it produces a byte, and tests for stray bits after the last symbol.
 */
#include "engine/records/base64.hpp"

#include <fmt/format.h>

#include <array>

namespace quibex::engine {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

// Each byte value gets an entry, so any input byte can index the table; those outside the alphabet
// hold kInvalid, which no symbol's value (0 to 63) can equal.
constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}

constexpr std::array<std::uint8_t, 256> kDecode = make_decode_table();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[group >> 18];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += kAlphabet[(group >> 6) & 0x3F];
    out += kAlphabet[group & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Absent bytes count as zero: the single byte 0x4D gives group 0x4D0000, whose top sextets 19
    // and 16 become "TQ" before the padding.
    const std::uint32_t group = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += kAlphabet[group >> 18];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

Result<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  // Symbols are everything before the trailing run of "="; an "=" earlier is a bad symbol.
  std::size_t symbols = text.size();
  while (symbols > 0 && text[symbols - 1] == '=') --symbols;
  for (std::size_t offset = 0; offset < symbols; ++offset) {
    const auto byte = static_cast<unsigned char>(text[offset]);
    if (kDecode[byte] == kInvalid) return fail(fmt::format("Invalid symbol {}, offset {}.", byte, offset));
  }
  // One symbol alone carries only six bits: no whole byte.
  if (symbols % 4 == 1) return fail(fmt::format("Invalid input length: {}", text.size()));
  const std::size_t padding = text.size() - symbols;
  // Two symbols in the last group need two "=", three need one; the outer modulo turns 4 into 0
  // for complete groups.
  if (padding != (4 - symbols % 4) % 4) return fail(std::string("Invalid padding"));

  std::vector<std::uint8_t> out;
  out.reserve(symbols / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int pending = 0;
  for (std::size_t offset = 0; offset < symbols; ++offset) {
    bits = (bits << 6) | kDecode[static_cast<unsigned char>(text[offset])];
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      // For "TQ==" the 12 bits hold 1232 with four pending: 1232 >> 4 is 77, or 0x4D, and zero
      // remains. "TR==" would leave 1 and fail below.
      out.push_back(static_cast<std::uint8_t>(bits >> pending));
      bits &= (1u << pending) - 1;
    }
  }
  // Bits of the last symbol that belong to no byte must be zero, so each byte string has
  // exactly one encoding.
  if (bits != 0) {
    const std::size_t last = symbols - 1;
    return fail(fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[last]), last));
  }
  return out;
}

}  // namespace quibex::engine
