/*
 * Turns an insecure stream into an encrypted one whose remote peer is known. Three messages are
 * exchanged in a fixed order that depends on the role, the remote's payload is verified as soon as
 * it has been read, and the finished handshake is split into one cipher per direction for the
 * NoiseStream. Failures inside are exceptions; the end of the function turns them into an error
 * text and resets the stream.
 */
#include "p2p/transport/noise/noise_handshake.hpp"

#include "p2p/core/io_error.hpp"
#include "p2p/transport/noise/frame.hpp"
#include "p2p/transport/noise/handshake_payload.hpp"
#include "p2p/transport/noise/noise_error.hpp"
#include "p2p/transport/noise/noise_stream.hpp"

// GCC 12 pairs Asio's aligned coroutine-frame allocation with the wrong delete when it inlines
// the handshake's frames, and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quibex::p2p {
namespace {

struct RemoteIdentity {
  PeerId peer;
  PublicKey key;
};

// Call it only once the message carrying the remote's static key has been read, as remote_static()
// must hold a value. Throws NoiseError when the payload or the peer id does not check out.
RemoteIdentity check_remote(const noise::XxHandshake& handshake, std::span<const std::uint8_t> payload,
                            const std::optional<PeerId>& expected) {
  auto key = noise::verify_handshake_payload(payload, handshake.remote_static().value());
  if (!key) throw noise::NoiseError(key.error());
  // The peer id is derived from the key that has just been verified, so the comparison below does
  // not rest on a mere claim.
  PeerId peer = PeerId::from_public_key(*key);
  if (expected && *expected != peer) {
    throw noise::NoiseError("noise handshake: peer id mismatch: expected " + expected->to_string() + ", remote is " +
                            peer.to_string());
  }
  return {std::move(peer), *key};
}

}  // namespace

boost::asio::awaitable<Result<SecureChannel, std::string>> noise_handshake(std::unique_ptr<ByteStream> insecure,
                                                                           Keypair identity, noise::Role role,
                                                                           std::optional<PeerId> expected_remote) {
  std::string error;
  try {
    // A fresh static key per connection: the identity signature is what makes it trusted.
    auto static_key = noise::X25519Keypair::generate();
    // Needed by both roles, but sent at different points: the responder puts it in the second
    // message, the initiator in the third.
    const auto payload = noise::encode_handshake_payload(identity, static_key.public_key);
    noise::XxHandshake handshake(role, static_key, {});
    std::optional<RemoteIdentity> remote;
    if (role == noise::Role::Initiator) {
      co_await noise::write_frame(*insecure, handshake.write_message({}));
      const auto second = co_await noise::read_frame(*insecure);
      // read_message runs while the arguments are evaluated, so the remote's static key is known
      // by the time check_remote asks for it. The initiator sends its own identity only after this
      // check has passed.
      remote = check_remote(handshake, handshake.read_message(second), expected_remote);
      co_await noise::write_frame(*insecure, handshake.write_message(payload));
    } else {
      // The first message carries no payload worth reading.
      (void)handshake.read_message(co_await noise::read_frame(*insecure));
      // The responder has to send its identity before it knows who the remote is; it learns that
      // from the third message.
      co_await noise::write_frame(*insecure, handshake.write_message(payload));
      const auto third = co_await noise::read_frame(*insecure);
      remote = check_remote(handshake, handshake.read_message(third), expected_remote);
    }
    auto ciphers = handshake.split();
    // This gives the insecure stream away, so nothing from here to the end of the try may throw
    // one of the exceptions caught below: the reset after them still goes through `insecure`.
    auto secure = std::make_unique<noise::NoiseStream>(std::move(insecure), std::move(ciphers.send),
                                                       std::move(ciphers.receive));
    co_return SecureChannel{std::move(secure), std::move(remote->peer), remote->key};
  } catch (const noise::NoiseError& e) {
    error = e.what();
  } catch (const IoException& e) {
    error = "noise handshake failed: " + e.error().display();
  }
  // Reached only from the two handlers, as success returns inside the try.
  insecure->reset();
  co_return fail(std::move(error));
}

}  // namespace quibex::p2p
