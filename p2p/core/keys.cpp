/*
 * Reads and writes Ed25519 keys in the protobuf key encoding, and signs and verifies with them
 * through libsodium. Both decoders take the same path: split the message into type and data,
 * refuse any type but Ed25519, check the data length, then copy into fixed arrays. The private key
 * gets one more step, which rebuilds the pair from its seed. Functions that call into libsodium
 * for key or signature work run ensure_sodium() first.
 */
#include "p2p/core/keys.hpp"

#include "p2p/core/sodium.hpp"
#include "p2p/core/varint.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <optional>

namespace quibex::p2p {

namespace {

// The key and signature arrays are declared with literal sizes, and libsodium writes through bare
// pointers. The build stops here if those sizes ever disagree, before a call could overrun an
// array.
static_assert(crypto_sign_PUBLICKEYBYTES == 32 && crypto_sign_SECRETKEYBYTES == 64 && crypto_sign_BYTES == 64 &&
              crypto_sign_SEEDBYTES == 32);

// A tag is the field number shifted left by three, or'ed with the wire type: 1 << 3 | 0 is 0x08,
// and 2 << 3 | 2 is 0x12.
constexpr std::uint8_t type_tag = 0x08;  // field 1, varint
constexpr std::uint8_t data_tag = 0x12;  // field 2, length-delimited

enum WireType : std::uint64_t { Varint = 0, Fixed64 = 1, LengthDelimited = 2, Fixed32 = 5 };

// `data` is a view into the buffer that was decoded, so it must be used before that buffer goes
// away.
struct KeyFields {
  std::uint64_t type = 0;
  std::span<const std::uint8_t> data;
};

// Reads the two fields of a PublicKey/PrivateKey message. Fields may come in any order;
// other fields are skipped, but a repeated field or a wire type that the message cannot hold
// makes the whole encoding invalid.
Result<KeyFields, std::string> read_key_fields(std::span<const std::uint8_t> bytes) {
  // Optionals tell a missing field from a zero one: type 0 is a real value (Rsa), and empty data
  // is still data.
  std::optional<std::uint64_t> type;
  std::optional<std::span<const std::uint8_t>> data;
  while (!bytes.empty()) {
    auto tag = decode_varint(bytes);
    if (!tag) return fail(fmt::format("invalid key encoding: {}", to_string(tag.error())));
    bytes = bytes.subspan(tag->consumed);
    // For the byte 0x12 (18) this gives field 18 >> 3 = 2 and wire type 18 & 7 = 2.
    const std::uint64_t field = tag->value >> 3;
    const std::uint64_t wire = tag->value & 7;

    std::uint64_t varint_value = 0;
    std::span<const std::uint8_t> payload;
    switch (wire) {
      case Varint: {
        auto value = decode_varint(bytes);
        if (!value) return fail(fmt::format("invalid key encoding: {}", to_string(value.error())));
        varint_value = value->value;
        bytes = bytes.subspan(value->consumed);
        break;
      }
      case LengthDelimited: {
        auto length = decode_varint(bytes);
        if (!length) return fail(fmt::format("invalid key encoding: {}", to_string(length.error())));
        bytes = bytes.subspan(length->consumed);
        // Must come before first() and subspan(), whose behaviour is undefined for a count beyond
        // the span.
        if (bytes.size() < length->value) return fail(std::string("invalid key encoding: field truncated"));
        payload = bytes.first(length->value);
        bytes = bytes.subspan(length->value);
        break;
      }
      // The value is stepped over without being decoded. That is enough, because fields 1 and 2
      // refuse this wire type below and other fields are ignored.
      case Fixed64:
      case Fixed32: {
        const std::size_t size = wire == Fixed64 ? 8 : 4;
        if (bytes.size() < size) return fail(std::string("invalid key encoding: field truncated"));
        bytes = bytes.subspan(size);
        break;
      }
      default:
        return fail(fmt::format("invalid key encoding: unsupported wire type {}", wire));
    }

    if (field == 1) {
      if (wire != Varint) return fail(std::string("invalid key encoding: key type is not a varint"));
      if (type) return fail(std::string("invalid key encoding: duplicate key type"));
      type = varint_value;
    } else if (field == 2) {
      if (wire != LengthDelimited) return fail(std::string("invalid key encoding: key data is not bytes"));
      if (data) return fail(std::string("invalid key encoding: duplicate key data"));
      data = payload;
    }
  }
  // Empty input skips the loop and ends here, as a missing key type.
  if (!type) return fail(std::string("invalid key encoding: key type missing"));
  if (!data) return fail(std::string("invalid key encoding: key data missing"));
  return KeyFields{*type, *data};
}

// Only Ed25519 passes; the other known types are refused by name.
Result<void, std::string> require_ed25519(std::uint64_t type) {
  // The switch works on the full 64-bit value. Narrowing it to KeyType's eight bits first would
  // turn 257 into 1 and let it pass as Ed25519.
  switch (type) {
    case static_cast<std::uint64_t>(KeyType::Ed25519): return {};
    case static_cast<std::uint64_t>(KeyType::Rsa): return fail(std::string("unsupported key type RSA"));
    case static_cast<std::uint64_t>(KeyType::Secp256k1): return fail(std::string("unsupported key type Secp256k1"));
    case static_cast<std::uint64_t>(KeyType::Ecdsa): return fail(std::string("unsupported key type ECDSA"));
    default: return fail(fmt::format("unknown key type {}", type));
  }
}

// The length is written as a single byte, which is a valid varint only below 128. The two callers
// pass 32 and 64 bytes, giving 36 and 68 bytes in all.
std::vector<std::uint8_t> encode_ed25519(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out(4 + data.size());
  out[0] = type_tag;
  out[1] = static_cast<std::uint8_t>(KeyType::Ed25519);
  out[2] = data_tag;
  out[3] = static_cast<std::uint8_t>(data.size());
  std::copy(data.begin(), data.end(), out.begin() + 4);
  return out;
}

}  // namespace

Result<PublicKey, std::string> PublicKey::decode_protobuf(std::span<const std::uint8_t> bytes) {
  auto fields = read_key_fields(bytes);
  if (!fields) return fail(std::move(fields).error());
  if (auto ok = require_ed25519(fields->type); !ok) return fail(std::move(ok).error());
  // The copy below has no bound of its own, so this check is what keeps it inside the 32-byte
  // array.
  if (fields->data.size() != 32)
    return fail(fmt::format("ed25519 public key must be 32 bytes, got {}", fields->data.size()));
  std::array<std::uint8_t, 32> raw{};
  std::copy(fields->data.begin(), fields->data.end(), raw.begin());
  return PublicKey::ed25519(raw);
}

PublicKey PublicKey::ed25519(const std::array<std::uint8_t, 32>& raw) {
  PublicKey key;
  key.raw_ = raw;
  return key;
}

std::vector<std::uint8_t> PublicKey::encode_protobuf() const { return encode_ed25519(raw_); }

bool PublicKey::verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const {
  // libsodium takes the signature as a bare pointer and reads 64 bytes from it, so a span of
  // another length has to be refused first.
  if (signature.size() != crypto_sign_BYTES) return false;
  ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), raw_.data()) == 0;
}

Keypair Keypair::generate_ed25519() {
  ensure_sodium();
  Keypair keypair;
  std::array<std::uint8_t, 32> public_raw{};
  // The secret is written straight into the pair, so no second copy of it is left in a local here.
  crypto_sign_keypair(public_raw.data(), keypair.secret_.data());
  keypair.public_ = PublicKey::ed25519(public_raw);
  return keypair;
}

Result<Keypair, std::string> Keypair::decode_protobuf(std::span<const std::uint8_t> bytes) {
  auto fields = read_key_fields(bytes);
  if (!fields) return fail(std::move(fields).error());
  if (auto ok = require_ed25519(fields->type); !ok) return fail(std::move(ok).error());
  const auto data = fields->data;
  if (data.size() != 64) return fail(fmt::format("ed25519 private key must be 64 bytes, got {}", data.size()));

  // Rebuild the pair from the seed and compare: a key file whose second half is not the
  // public key of its first half would otherwise sign under one identity and claim another.
  ensure_sodium();
  Keypair keypair;
  std::array<std::uint8_t, 32> public_raw{};
  // Reads only the first 32 bytes of `data`, the seed, and fills `secret_` with the seed followed
  // by the derived public key.
  crypto_sign_seed_keypair(public_raw.data(), keypair.secret_.data(), data.data());
  // A comparison whose time does not depend on where the bytes differ. On a mismatch the pair
  // built so far is wiped by its destructor.
  if (sodium_memcmp(public_raw.data(), data.data() + 32, 32) != 0)
    return fail(std::string("ed25519 private key does not match its public key"));
  keypair.public_ = PublicKey::ed25519(public_raw);
  return keypair;
}

std::vector<std::uint8_t> Keypair::encode_protobuf() const { return encode_ed25519(secret_); }

// sodium_memzero is not optimised away as a plain memset before destruction could be. Moving a
// std::array of bytes copies it, so a moved-from Keypair still holds the secret until this runs
// for it too.
Keypair::~Keypair() { sodium_memzero(secret_.data(), secret_.size()); }

std::array<std::uint8_t, 64> Keypair::sign(std::span<const std::uint8_t> message) const {
  ensure_sodium();
  std::array<std::uint8_t, 64> signature{};
  // The null argument is the optional output for the signature length, which is 64 bytes for
  // Ed25519.
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_.data());
  return signature;
}

}  // namespace quibex::p2p
