// Known-answer tests of the Noise primitives: HKDF against RFC 5869, and the whole XX
// handshake plus transport messages against the public cacophony vector for
// Noise_XX_25519_ChaChaPoly_SHA256.

#include "p2p/transport/noise/cipher_state.hpp"
#include "p2p/transport/noise/noise_error.hpp"
#include "p2p/transport/noise/symmetric_state.hpp"
#include "p2p/transport/noise/xx_handshake.hpp"
#include "p2p/tests/core/test_fixtures.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quibex::p2p::noise {
namespace {

using p2p::test::Bytes;
using p2p::test::from_hex;

// The copy is bounded by the decoded input and not by the key, so the hex must decode to no more
// bytes than the key holds; the 64-digit constants below fill it exactly.
X25519Key key_from_hex(std::string_view hex) {
  const Bytes bytes = from_hex(hex);
  X25519Key key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// With an empty salt, HKDF keys its extract step with a block of zeros, so this also pins how
// `hkdf` treats a missing salt.
TEST(NoiseHkdf, MatchesRfc5869WithEmptySaltAndInfo) {
  // RFC 5869 test case 3: the two 32-byte outputs are the first 64 bytes of its OKM.
  const Bytes ikm(22, 0x0b);
  const auto [first, second] = hkdf({}, ikm);
  EXPECT_EQ(Bytes(first.begin(), first.end()),
            from_hex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"));
  // The published output is 42 bytes long: 32 fill the first block, which leaves 10 to compare
  // with the second.
  EXPECT_EQ(Bytes(second.begin(), second.begin() + 10), from_hex("9d201395faa4b61a96c8"));
}

// cacophony's vector for this protocol: prologue "John Galt", fixed keys, and six messages
// (three of the handshake, then transport messages alternating from the responder).
constexpr std::string_view kPrologue = "4a6f686e2047616c74";
// Noise draws a fresh ephemeral key for each handshake; fixing all four secrets makes every byte
// of the exchange reproducible.
constexpr std::string_view kInitStatic = "e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1";
constexpr std::string_view kInitEphemeral = "893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a";
constexpr std::string_view kRespStatic = "4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893";
constexpr std::string_view kRespEphemeral = "bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b";
constexpr std::string_view kHandshakeHash = "c8e5f64e846193be2a834104c2a009868d6c9f3bd3c186299888b488b2f1f58e";

// Both fields are hex. `ciphertext` is the whole message as sent, so in the handshake it also
// holds the key fields that come before the payload.
struct VectorMessage {
  std::string_view payload;
  std::string_view ciphertext;
};

// Message 0 is 32 bytes of ephemeral key and 16 of payload, still in clear because no key has been
// agreed yet. Message 1 is 32 + 48 + 15 + 16 = 111 bytes: ephemeral key, sealed static key with
// its tag, payload, payload tag.
constexpr VectorMessage kMessages[] = {
    {"4c756477696720766f6e204d69736573",
     "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c79444c756477696720766f6e204d69736573"},
    {"4d757272617920526f746862617264",
     "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f14480884381cbad1f276e038c48378ffce2b65285e08d6b68aaa"
     "3629a5a8639392490e5b9bd5269c2f1e4f488ed8831161f19b7815528f8982ffe09be9b5c412f8a0db50f8814c7194e83f23dbd8d"
     "162c9326ad"},
    {"462e20412e20486179656b",
     "c7195ffacac1307ff99046f219750fc47693e23c3cb08b89c2af808b444850a80ae475b9df0f169ae80a89be0865b57f58c9fea0d4"
     "ec82a286427402f113e4b6ae769a1d95941d49b25030"},
    {"4361726c204d656e676572", "96763ed773f8e47bb3712f0e29b3060ffc956ffc146cee53d5e1df"},
    {"4a65616e2d426170746973746520536179", "3e40f15f6f3a46ae446b253bf8b1d9ffb6ed9b174d272328ff91a7e2e5c79c07f5"},
    {"457567656e2042f6686d20766f6e2042617765726b",
     "eb3f3515110702e047a6c9da4478b6ead94873c11c0f2d710ddb3f09fce024b3a58502ae3f"},
};

// Both sides get the same prologue, since it enters the handshake hash and a difference would make
// the first sealed field fail to open. A handshake advances with each message, so each test builds
// its own pair.
struct VectorPeers {
  XxHandshake initiator{Role::Initiator, X25519Keypair::from_secret(key_from_hex(kInitStatic)), from_hex(kPrologue),
                        X25519Keypair::from_secret(key_from_hex(kInitEphemeral))};
  XxHandshake responder{Role::Responder, X25519Keypair::from_secret(key_from_hex(kRespStatic)), from_hex(kPrologue),
                        X25519Keypair::from_secret(key_from_hex(kRespEphemeral))};
};

TEST(NoiseXxVector, HandshakeAndTransportMessagesMatchByteForByte) {
  VectorPeers peers;
  // Even messages come from the initiator and odd ones from the responder, which gives the three
  // XX messages in the order 0, 1, 2.
  for (int i = 0; i < 3; ++i) {
    XxHandshake& writer = i % 2 == 0 ? peers.initiator : peers.responder;
    XxHandshake& reader = i % 2 == 0 ? peers.responder : peers.initiator;
    const Bytes message = writer.write_message(from_hex(kMessages[i].payload));
    EXPECT_EQ(message, from_hex(kMessages[i].ciphertext)) << "handshake message " << i;
    // The reader takes what the writer produced, so both states move on together; a mismatch in
    // one message will usually show in the later ones too.
    EXPECT_EQ(reader.read_message(message), from_hex(kMessages[i].payload)) << "handshake message " << i;
  }
  // These stop the test early because `split` throws on an unfinished handshake.
  ASSERT_TRUE(peers.initiator.finished());
  ASSERT_TRUE(peers.responder.finished());
  const Bytes expected_hash = from_hex(kHandshakeHash);
  EXPECT_EQ(Bytes(peers.initiator.handshake_hash().begin(), peers.initiator.handshake_hash().end()), expected_hash);
  EXPECT_EQ(Bytes(peers.responder.handshake_hash().begin(), peers.responder.handshake_hash().end()), expected_hash);
  // Neither side was given the other's static key: the initiator learns it from message 1 and the
  // responder from message 2.
  EXPECT_EQ(peers.initiator.remote_static(), X25519Keypair::from_secret(key_from_hex(kRespStatic)).public_key);
  EXPECT_EQ(peers.responder.remote_static(), X25519Keypair::from_secret(key_from_hex(kInitStatic)).public_key);

  // Two responder messages use counters 0 and 1, which pins the nonce layout.
  TransportCiphers initiator = peers.initiator.split();
  TransportCiphers responder = peers.responder.split();
  // Odd messages now come from the responder, so 3 and 5 use its sending cipher and 4 the
  // initiator's. Each sender pairs with the other side's `receive`, and the order matters because
  // both ciphers count messages.
  for (int i = 3; i < 6; ++i) {
    CipherState& sender = i % 2 == 0 ? initiator.send : responder.send;
    CipherState& receiver = i % 2 == 0 ? responder.receive : initiator.receive;
    const Bytes payload = from_hex(kMessages[i].payload);
    // `seal` writes the tag after the ciphertext, so the buffer needs room for both: the 11-byte
    // payload of message 3 becomes 27 bytes.
    Bytes message(payload.size() + CipherState::kTagSize);
    sender.seal({}, payload, message.data());
    EXPECT_EQ(message, from_hex(kMessages[i].ciphertext)) << "transport message " << i;
    Bytes opened(payload.size());
    ASSERT_TRUE(receiver.open({}, message, opened.data())) << "transport message " << i;
    EXPECT_EQ(opened, payload);
  }
}

// A failed `open` must leave the nonce alone; if it advanced, the genuine message that follows
// would be tried under the wrong nonce and refused as well.
TEST(NoiseCipherState, RefusesAlteredMessageWithoutLosingItsPlace) {
  const CipherState::Key key = key_from_hex(kInitStatic);
  CipherState sender(key);
  CipherState receiver(key);
  Bytes message = {'h', 'e', 'l', 'l', 'o'};
  message.resize(message.size() + CipherState::kTagSize);
  sender.seal({}, std::span(message).first(5), message.data());  // in place

  // The message is 5 + 16 = 21 bytes, so the flipped bytes are 0 and 20.
  for (std::size_t at : {std::size_t{0}, message.size() - 1}) {  // ciphertext and tag
    Bytes altered = message;
    altered[at] ^= 0x01;
    Bytes out(5, 0);
    EXPECT_FALSE(receiver.open({}, altered, out.data())) << "byte " << at;
    EXPECT_EQ(receiver.nonce(), 0u);
    EXPECT_EQ(out, Bytes(5, 0)) << "nothing is released from a refused message";
  }
  Bytes out(5);
  // Opens at nonce 0, the one it was sealed with, even after two refusals.
  ASSERT_TRUE(receiver.open({}, message, out.data()));
  EXPECT_EQ(out, (Bytes{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(receiver.nonce(), 1u);
}

// The responder's message 2 of the vector, spoiled in different ways, must stop the initiator.
struct SpoiledMessage {
  // Becomes part of the gtest case name, so it must be unique and hold only letters, digits and
  // underscores.
  std::string name;
  // Capped at the message length, so 1000 keeps all of it.
  std::size_t keep;        // bytes kept from the front
  std::ptrdiff_t flip_at;  // a byte to flip, or -1
  bool zero_ephemeral;     // replace the ephemeral key by a low-order point
};

class NoiseXxSpoiledSecondMessage : public ::testing::TestWithParam<SpoiledMessage> {};

// The cut comes first, so `flip_at` must lie below `keep`, and `zero_ephemeral` needs at least 32
// bytes kept.
TEST_P(NoiseXxSpoiledSecondMessage, IsRefused) {
  const SpoiledMessage& spoil = GetParam();
  VectorPeers peers;
  // The first payload is empty here, unlike the vector's, so the second message has other sealed
  // bytes than `kMessages[1]` but the same 111-byte layout.
  const Bytes first = peers.initiator.write_message({});
  peers.responder.read_message(first);
  Bytes second = peers.responder.write_message(from_hex(kMessages[1].payload));
  second.resize(std::min(second.size(), spoil.keep));
  if (spoil.flip_at >= 0) second[static_cast<std::size_t>(spoil.flip_at)] ^= 0x80;
  // An all-zero public key yields an all-zero shared secret whatever the private key, so the
  // handshake must refuse it.
  if (spoil.zero_ephemeral) std::fill(second.begin(), second.begin() + 32, 0);
  EXPECT_THROW(peers.initiator.read_message(second), NoiseError);
}

// Offsets follow the layout 32 ephemeral, 48 sealed static key, 15 payload, 16 tag. Keeping 60
// leaves 28 of the 48 static key bytes, and keeping 95 drops just the payload tag. Byte 3 lies in
// the ephemeral key, 40 in the sealed static key and 82 in the payload.
INSTANTIATE_TEST_SUITE_P(
    Cases, NoiseXxSpoiledSecondMessage,
    ::testing::Values(SpoiledMessage{"Empty", 0, -1, false}, SpoiledMessage{"NoRoomForStaticKey", 60, -1, false},
                    SpoiledMessage{"PayloadTagCut", 32 + 48 + 15, -1, false},
                    SpoiledMessage{"EphemeralAltered", 1000, 3, false},
                    SpoiledMessage{"StaticKeyAltered", 1000, 40, false},
                    SpoiledMessage{"PayloadAltered", 1000, 32 + 48 + 2, false},
                    SpoiledMessage{"LowOrderEphemeral", 1000, -1, true}),
    [](const auto& info) { return info.param.name; });

// The initiator has to write first and the responder to read first. The 32 bytes are as long as a
// first message with an empty payload, so it is the turn and not the length that is wrong.
TEST(NoiseXxHandshake, RefusesMessagesOutOfTurn) {
  VectorPeers peers;
  EXPECT_THROW(peers.responder.write_message({}), NoiseError);
  EXPECT_THROW(peers.initiator.read_message(Bytes(32)), NoiseError);
  EXPECT_THROW(peers.initiator.split(), NoiseError);
}

}  // namespace
}  // namespace quibex::p2p::noise
