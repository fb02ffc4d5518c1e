/*
 * Converts between bytes and base-58 text by long multiplication. Both directions hold the number
 * read so far as digits of the target base, least significant first; each input digit multiplies
 * it by the source base and is added, and the digits are reversed at the end. Leading zeros do not
 * change the number, so they are counted apart and carried over one for one.
 */
#include "p2p/core/base58.hpp"

#include <fmt/format.h>

#include <array>

namespace quibex::p2p {

namespace {

constexpr std::string_view alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Maps a byte to its digit value, or -1 outside the alphabet; with 256 entries any byte is a valid
// index.
constexpr std::array<std::int8_t, 256> make_reverse() {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto reverse = make_reverse();

}  // namespace

std::string base58_encode(std::span<const std::uint8_t> bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;

  // Base-58 digits, least significant first; log(256)/log(58) < 1.37.
  std::vector<std::uint8_t> digits;
  digits.reserve((bytes.size() - zeros) * 137 / 100 + 1);
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    // For the bytes 1, 0 the first leaves the digit 1; the second makes 1 * 256 = 256, stored as
    // 24 with carry 4, which reads "5R".
    unsigned carry = bytes[i];
    for (auto& digit : digits) {
      carry += static_cast<unsigned>(digit) << 8;
      digit = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }

  std::string text(zeros, '1');
  text.reserve(zeros + digits.size());
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) text += alphabet[*it];
  return text;
}

Result<std::vector<std::uint8_t>, std::string> base58_decode(std::string_view text) {
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;

  // Bytes, least significant first.
  std::vector<std::uint8_t> bytes;
  // 0.733 is just above log(58)/log(256), so the buffer need not grow.
  bytes.reserve((text.size() - ones) * 733 / 1000 + 1);
  for (std::size_t i = ones; i < text.size(); ++i) {
    const int value = reverse[static_cast<unsigned char>(text[i])];
    if (value < 0) return fail(fmt::format("invalid base58 character at position {}", i));
    // The way back for "5R": 4 is stored, then 24 + 4 * 58 = 256 leaves byte 0 and carry 1, giving
    // the bytes 1, 0.
    unsigned carry = static_cast<unsigned>(value);
    for (auto& byte : bytes) {
      carry += static_cast<unsigned>(byte) * 58;
      byte = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(static_cast<std::uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }

  std::vector<std::uint8_t> out(ones, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

}  // namespace quibex::p2p
