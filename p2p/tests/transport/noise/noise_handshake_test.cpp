// The Noise handshake and secure stream between two of our own endpoints over an in-memory
// pipe, with a small stream wrapper that records and spoils what one side sends.

#include "p2p/core/io_error.hpp"
#include "p2p/core/memory_pipe.hpp"
#include "p2p/proto/noise.pb.h"
#include "p2p/transport/noise/frame.hpp"
#include "p2p/transport/noise/handshake_payload.hpp"
#include "p2p/transport/noise/noise_handshake.hpp"
#include "p2p/transport/noise/noise_stream.hpp"
#include "p2p/tests/transport/run_async.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace quibex::p2p {
namespace {

using boost::asio::awaitable;
using test::Bytes;
using test::bytes_of;
using test::read_to_end;
using test::run_async;
using HandshakeResult = Result<SecureChannel, std::string>;
using namespace boost::asio::experimental::awaitable_operators;


// What the wrapped side has sent, and how to spoil its next write once armed.
struct Wiretap {
  // Grows by what is really passed on, after any spoiling, and includes the handshake messages.
  // Tests that want just the data frames note its size after the handshake and skip that many
  // bytes.
  Bytes sent;
  enum class Spoil { None, FlipLastByte, SendHalfThenClose } spoil = Spoil::None;
};

// Owns the stream it wraps but shares the tap, so a test can still arm it and read the record
// after the stream has been moved into noise_handshake().
class TappedStream final : public ByteStream {
 public:
  TappedStream(std::unique_ptr<ByteStream> inner, std::shared_ptr<Wiretap> tap)
      : inner_(std::move(inner)), tap_(std::move(tap)) {}

  awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
    co_return co_await inner_->read_some(buffer);
  }
  awaitable<void> write_all(std::span<const std::uint8_t> data) override {
    // The caller's bytes are const, so spoiling works on a copy, which lives in the coroutine
    // frame until the inner write is done.
    Bytes copy(data.begin(), data.end());
    // Taking the setting also clears it, so one arming damages one write and later writes pass
    // unchanged.
    const auto spoil = std::exchange(tap_->spoil, Wiretap::Spoil::None);
    // Needs a write that is not empty. In a sealed frame the last byte belongs to the
    // authentication tag, so a single flipped bit has to make decryption fail.
    if (spoil == Wiretap::Spoil::FlipLastByte) copy.back() ^= 0x01;
    if (spoil == Wiretap::Spoil::SendHalfThenClose) copy.resize(copy.size() / 2);
    tap_->sent.insert(tap_->sent.end(), copy.begin(), copy.end());
    co_await inner_->write_all(copy);
    // The reader has the start of a frame and would wait for the rest for ever; the close turns
    // that into an end of stream in the middle of a frame.
    if (spoil == Wiretap::Spoil::SendHalfThenClose) co_await inner_->close_write();
  }
  awaitable<void> close_write() override { co_await inner_->close_write(); }
  void reset() override { inner_->reset(); }

 private:
  std::unique_ptr<ByteStream> inner_;
  std::shared_ptr<Wiretap> tap_;
};

// Two identities and the two ends of one pipe, with a tap on what the initiator sends. The streams
// are moved out when a handshake starts, so an object serves for one handshake, but it has to live
// on while the test uses its keys or tap.
struct Endpoints {
  Keypair initiator_key = Keypair::generate_ed25519();
  Keypair responder_key = Keypair::generate_ed25519();
  std::shared_ptr<Wiretap> initiator_tap = std::make_shared<Wiretap>();
  std::unique_ptr<ByteStream> initiator_side;
  std::unique_ptr<ByteStream> responder_side;

  Endpoints() {
    auto [a, b] = make_memory_pipe();
    initiator_side = std::make_unique<TappedStream>(std::move(a), initiator_tap);
    responder_side = std::move(b);
  }

  PeerId initiator_id() const { return PeerId::from_public_key(initiator_key.public_key()); }
  PeerId responder_id() const { return PeerId::from_public_key(responder_key.public_key()); }

  // Both handshakes at once; the initiator expects `expected` as the responder's id.
  awaitable<std::tuple<HandshakeResult, HandshakeResult>> handshake(std::optional<PeerId> expected) {
    // Both sides run together because each waits for the other's messages. The results come in the
    // order of the operands, initiator first, and failures come back as values, so one side's
    // refusal does not hide the other's result.
    co_return co_await (
        noise_handshake(std::move(initiator_side), initiator_key, noise::Role::Initiator, std::move(expected)) &&
        noise_handshake(std::move(responder_side), responder_key, noise::Role::Responder, std::nullopt));
  }
};

// The plaintext sizes of the frames in `wire`, checking that the frames tile it exactly.
std::vector<std::size_t> frame_plaintext_sizes(std::span<const std::uint8_t> wire) {
  std::vector<std::size_t> sizes;
  while (!wire.empty()) {
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_GE(wire.size(), noise::kFrameHeaderSize);
    const std::size_t length = noise::frame_length(wire.data());
    EXPECT_LE(noise::kFrameHeaderSize + length, wire.size());
    // The frame length covers the ciphertext with its 16-byte tag, so a frame of length 17 carries
    // 1 byte of plaintext and the longest, 65535, carries 65519.
    sizes.push_back(length - 16);
    // The clamp keeps a frame that claims more than is left from cutting past the end of the span;
    // the loop then stops with the failure already recorded.
    wire = wire.subspan(std::min(wire.size(), noise::kFrameHeaderSize + length));
  }
  return sizes;
}

TEST(NoiseHandshake, PeersLearnEachOthersIdentityAndTalkBothWays) {
  run_async([&]() -> awaitable<void> {
    Endpoints ends;
    auto [initiator, responder] = co_await ends.handshake(ends.responder_id());
    // Leaves before the results are dereferenced, with the initiator's error if it failed and the
    // responder's otherwise.
    if (!initiator || !responder) {
      ADD_FAILURE() << (initiator ? responder.error() : initiator.error());
      co_return;
    }
    EXPECT_EQ(initiator->remote_peer, ends.responder_id());
    EXPECT_EQ(initiator->remote_key, ends.responder_key.public_key());
    EXPECT_EQ(responder->remote_peer, ends.initiator_id());
    EXPECT_EQ(responder->remote_key, ends.initiator_key.public_key());

    Bytes got(4);
    co_await initiator->stream->write_all(bytes_of("ping"));
    co_await read_exact(*responder->stream, got);
    EXPECT_EQ(got, bytes_of("ping"));
    co_await responder->stream->write_all(bytes_of("pong"));
    co_await read_exact(*initiator->stream, got);
    EXPECT_EQ(got, bytes_of("pong"));

    // What went over the wire after the handshake is sealed: the text never shows.
    const std::string wire(ends.initiator_tap->sent.begin(), ends.initiator_tap->sent.end());
    // The tap sits on the initiator's side, so "ping" is the text to look for; "pong" travels the
    // other way and is not recorded.
    EXPECT_EQ(wire.find("ping"), std::string::npos);
  });
}

TEST(NoiseStream, WritesAreCutIntoFramesOfAtMostTheLimit) {
  run_async([&]() -> awaitable<void> {
    Endpoints ends;
    auto [initiator, responder] = co_await ends.handshake(std::nullopt);
    CO_ASSERT_TRUE(initiator && responder);
    const std::size_t handshake_bytes = ends.initiator_tap->sent.size();
    // The sizes lie around the 65519-byte limit of a frame's plaintext. 65520 becomes 65519 + 1,
    // the empty write produces no frame, and 200000 becomes 3 * 65519 + 3443.
    const std::vector<std::size_t> writes = {1, 65519, 65520, 0, 200000};
    Bytes all;
    for (std::size_t size : writes) {
      const Bytes data = test::pattern(size, static_cast<std::uint32_t>(size));
      all.insert(all.end(), data.begin(), data.end());
      // Nothing reads yet, so the pipe has to take the whole 331040 bytes and their framing before
      // the reader starts.
      co_await initiator->stream->write_all(data);
    }
    co_await initiator->stream->close_write();
    EXPECT_EQ(co_await read_to_end(*responder->stream, 1 << 20), all);

    const auto sizes = frame_plaintext_sizes(std::span(ends.initiator_tap->sent).subspan(handshake_bytes));
    // The first write's single byte keeps its own frame although the next write could have shared
    // it: writes are not merged. The close adds no frame either.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 65519, 65519, 1, 65519, 65519, 65519, 3443}));
  });
}

// Large data read back with buffers smaller, equal to and larger than a frame, ending in
// the writer's close.
class NoiseStreamReads : public ::testing::TestWithParam<std::size_t> {};

TEST_P(NoiseStreamReads, ReassembleTheDataAndEndAtTheWritersClose) {
  const std::size_t buffer_size = GetParam();
  run_async([&]() -> awaitable<void> {
    Endpoints ends;
    auto [initiator, responder] = co_await ends.handshake(std::nullopt);
    CO_ASSERT_TRUE(initiator && responder);
    // 300001 bytes fill four whole frames and leave 37925 for a fifth. With a 7-byte buffer the
    // reader must therefore keep the unread part of a decrypted frame between calls.
    const Bytes data = test::pattern(300001, 7);
    co_await responder->stream->write_all(data);
    co_await responder->stream->close_write();
    EXPECT_EQ(co_await read_to_end(*initiator->stream, buffer_size), data);

    // The close is one-directional: the other way still carries data.
    co_await initiator->stream->write_all(bytes_of("after close"));
    Bytes got(11);
    co_await read_exact(*responder->stream, got);
    EXPECT_EQ(got, bytes_of("after close"));
  });
}

// 100000 takes one frame straight into the buffer and only part of the next.
INSTANTIATE_TEST_SUITE_P(BufferSizes, NoiseStreamReads, ::testing::Values(7, 4096, 65519, 100000, 1 << 20));

struct DamagedFrame {
  std::string name;
  Wiretap::Spoil spoil;
  IoErrorKind expected;
};

class NoiseStreamDamage : public ::testing::TestWithParam<DamagedFrame> {};

// A damaged stream must fail on the next read too, and with the same kind of error, rather than go
// on with whatever follows the bad frame.
TEST_P(NoiseStreamDamage, FailsTheReaderForGood) {
  const DamagedFrame damage = GetParam();
  run_async([&]() -> awaitable<void> {
    Endpoints ends;
    auto [initiator, responder] = co_await ends.handshake(std::nullopt);
    CO_ASSERT_TRUE(initiator && responder);
    // Armed after the handshake, so the damage hits the first data frame and not a handshake
    // message.
    ends.initiator_tap->spoil = damage.spoil;
    co_await initiator->stream->write_all(bytes_of("secret"));
    Bytes buffer(64);
    // In the AlteredTag case the writer is still open and sends nothing more, so a second read
    // that forgot the failure would wait for a new frame instead of throwing.
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::optional<IoErrorKind> failure;
      try {
        const std::size_t n = co_await responder->stream->read_some(buffer);
        ADD_FAILURE() << "read " << n << " bytes from a damaged stream";
      } catch (const IoException& e) {
        failure = e.error().kind;
      }
      EXPECT_EQ(failure, damage.expected) << "attempt " << attempt;
    }
  });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoiseStreamDamage,
    ::testing::Values(DamagedFrame{"AlteredTag", Wiretap::Spoil::FlipLastByte, IoErrorKind::InvalidData},
                    DamagedFrame{"CutShort", Wiretap::Spoil::SendHalfThenClose, IoErrorKind::UnexpectedEof}),
    [](const auto& info) { return info.param.name; });

TEST(NoiseHandshake, DialerRefusesAPeerOtherThanTheOneItExpected) {
  run_async([&]() -> awaitable<void> {
    Endpoints ends;
    // The id of a fresh key that nobody in this test holds. The responder itself behaves correctly
    // and is refused just for being someone else.
    const PeerId expected = PeerId::from_public_key(Keypair::generate_ed25519().public_key());
    auto [initiator, responder] = co_await ends.handshake(expected);
    CO_ASSERT_TRUE(!initiator);
    EXPECT_EQ(initiator.error(), "noise handshake: peer id mismatch: expected " + expected.to_string() +
                                     ", remote is " + ends.responder_id().to_string());
    // The dialer never sends its identity; the listener is left with a closed stream.
    CO_ASSERT_TRUE(!responder);
    // The responder was waiting for the third message when the dialer gave up. Its text is
    // searched for the cause, not compared as a whole.
    EXPECT_NE(responder.error().find("unexpected end of file"), std::string::npos) << responder.error();
  });
}

// A peer that speaks Noise correctly but vouches for its static key with a bad payload.
using PayloadMaker = std::function<Bytes(const Keypair& identity, const noise::X25519Key& static_public)>;

struct BadPayload {
  std::string name;
  PayloadMaker make;
  // How the error has to begin; the test compares that many characters and lets further detail
  // follow.
  std::string error;
};

Bytes serialize(const pb::NoiseHandshakePayload& payload) {
  const std::string encoded = payload.SerializeAsString();
  return Bytes(encoded.begin(), encoded.end());
}

// Starts from what the real encoder produces, so that a case can change one field and leave the
// others valid. The error then points at that one change.
pb::NoiseHandshakePayload good_payload(const Keypair& identity, const noise::X25519Key& static_public) {
  pb::NoiseHandshakePayload payload;
  const Bytes encoded = noise::encode_handshake_payload(identity, static_public);
  EXPECT_TRUE(payload.ParseFromArray(encoded.data(), static_cast<int>(encoded.size())));
  return payload;
}

const BadPayload kBadPayloads[] = {
    {"SignsAnotherStaticKey",
     [](const Keypair& identity, const noise::X25519Key&) {
       // The signature itself is genuine, but it covers a newly generated static key and not the
       // one used in the handshake. Accepting it would let a payload be tied to a key its owner
       // never signed.
       return noise::encode_handshake_payload(identity, noise::X25519Keypair::generate().public_key);
     },
     "noise handshake: invalid signature of the remote's static key"},
    {"SignatureAltered",
     [](const Keypair& identity, const noise::X25519Key& static_public) {
       auto payload = good_payload(identity, static_public);
       payload.mutable_identity_sig()->back() ^= 0x01;
       return serialize(payload);
     },
     "noise handshake: invalid signature of the remote's static key"},
    {"NoSignature",
     [](const Keypair& identity, const noise::X25519Key& static_public) {
       auto payload = good_payload(identity, static_public);
       payload.clear_identity_sig();
       return serialize(payload);
     },
     "noise handshake: payload lacks the identity key or its signature"},
    {"RsaIdentityKey",
     [](const Keypair& identity, const noise::X25519Key& static_public) {
       auto payload = good_payload(identity, static_public);
       // The length is given because the bytes contain a zero, at which a plain C string would
       // end. The signature stays as it was, so the expected error also shows that the key is
       // rejected before the signature is checked.
       payload.set_identity_key(std::string("\x08\x00\x12\x04\x01\x02\x03\x04", 8));
       return serialize(payload);
     },
     "noise handshake: unusable identity key"},
    {"NotProtobuf", [](const Keypair&, const noise::X25519Key&) { return Bytes{0x0a, 0xff, 0xff, 0xff}; },
     "noise handshake: malformed handshake payload"},
};

class NoiseHandshakeBadPayload : public ::testing::TestWithParam<BadPayload> {};

// The listener side played by hand: reads message 1, answers with the bad payload, and
// reports whether a third message ever came.
awaitable<bool> forged_responder(std::unique_ptr<ByteStream> stream, const PayloadMaker& make) {
  // Owns its stream, so the pipe end goes away when it returns. `make` is held by reference and
  // has to outlive the coroutine.
  const Keypair identity = Keypair::generate_ed25519();
  const auto static_key = noise::X25519Keypair::generate();
  noise::XxHandshake handshake(noise::Role::Responder, static_key, {});
  // The order is fixed by the XX pattern: the handshake state must take in message 1 before it can
  // produce message 2, which carries the responder's static key and payload.
  handshake.read_message(co_await noise::read_frame(*stream));
  co_await noise::write_frame(*stream, handshake.write_message(make(identity, static_key.public_key)));
  // Just the third read is guarded. A failure in the first two messages is a fault in the test's
  // own setup and is passed on.
  try {
    co_await noise::read_frame(*stream);
    co_return true;
  } catch (const IoException&) {
    co_return false;
  }
}

TEST_P(NoiseHandshakeBadPayload, DialerRefusesTheListener) {
  const BadPayload& bad = GetParam();
  run_async([&]() -> awaitable<void> {
    Endpoints ends;
    // The forged side returns once the dialer sends a third message or drops the stream, so
    // noise_handshake() has to let go of its stream when it refuses; otherwise this would wait for
    // ever.
    auto [initiator, got_third_message] = co_await (
        noise_handshake(std::move(ends.initiator_side), ends.initiator_key, noise::Role::Initiator, std::nullopt) &&
        forged_responder(std::move(ends.responder_side), bad.make));
    CO_ASSERT_TRUE(!initiator);
    EXPECT_EQ(initiator.error().substr(0, bad.error.size()), bad.error) << initiator.error();
    // The dialer's third message would carry its own identity, so it must not go out to a listener
    // that failed the check.
    EXPECT_FALSE(got_third_message);
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, NoiseHandshakeBadPayload, ::testing::ValuesIn(kBadPayloads),
                         [](const auto& info) { return info.param.name; });

// The dialer played by hand, signing a static key other than the one it uses; true if the
// listener kept the stream open after the third message.
awaitable<bool> forged_initiator(std::unique_ptr<ByteStream> stream) {
  const Keypair identity = Keypair::generate_ed25519();
  const auto static_key = noise::X25519Keypair::generate();
  noise::XxHandshake handshake(noise::Role::Initiator, static_key, {});
  // The first message is sent with an empty payload; the identity follows in the third, once the
  // keys to encrypt it have been agreed.
  co_await noise::write_frame(*stream, handshake.write_message({}));
  // Needed to advance the handshake state; the listener's payload is not checked here.
  handshake.read_message(co_await noise::read_frame(*stream));
  const auto other_static = noise::X25519Keypair::generate().public_key;
  // Noise itself accepts this message, since it is sealed with the right keys. Only the check of
  // the signature against the static key can reveal the mismatch.
  co_await noise::write_frame(*stream, handshake.write_message(noise::encode_handshake_payload(identity, other_static)));
  Bytes byte(1);
  try {
    // An orderly close reads as 0 bytes and a broken stream throws; both mean that the listener
    // let go.
    co_return co_await stream->read_some(byte) != 0;
  } catch (const IoException&) {
    co_return false;
  }
}

TEST(NoiseHandshake, ListenerRefusesADialerWithABadSignature) {
  run_async([&]() -> awaitable<void> {
    Endpoints ends;
    auto [listener_kept_open, responder] = co_await (
        forged_initiator(std::move(ends.initiator_side)) &&
        noise_handshake(std::move(ends.responder_side), ends.responder_key, noise::Role::Responder, std::nullopt));
    CO_ASSERT_TRUE(!responder);
    EXPECT_EQ(responder.error(), "noise handshake: invalid signature of the remote's static key");
    EXPECT_FALSE(listener_kept_open);
  });
}

TEST(NoiseHandshake, StreamEndingMidHandshakeIsAnError) {
  run_async([&]() -> awaitable<void> {
    Endpoints ends;
    // Closes just the sending direction and keeps the object alive, so the initiator can still
    // send message 1 and fails while waiting for message 2.
    co_await ends.responder_side->close_write();
    auto result = co_await noise_handshake(std::move(ends.initiator_side), ends.initiator_key,
                                           noise::Role::Initiator, std::nullopt);
    CO_ASSERT_TRUE(!result);
    // Stream failures read "noise handshake failed: ", whereas a peer that is refused gives "noise
    // handshake: " followed by the reason.
    EXPECT_EQ(result.error(), "noise handshake failed: unexpected end of file");
  });
}

}  // namespace
}  // namespace quibex::p2p
