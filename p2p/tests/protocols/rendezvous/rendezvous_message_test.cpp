// Rendezvous messages and the small values around them: what is encoded decodes back and has
// the field numbers other implementations read, what no point could have sent is refused, the
// codec frames one message each way and takes a silent close as "no answer", and the names
// that log lines carry.

// GCC 12 pairs Asio's aligned coroutine-frame allocation with the wrong delete when it inlines
// these test bodies, and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "p2p/core/io_error.hpp"
#include "p2p/core/memory_pipe.hpp"
#include "p2p/protocols/rendezvous/error_code.hpp"
#include "p2p/protocols/rendezvous/namespace.hpp"
#include "p2p/protocols/rendezvous/rendezvous_codec.hpp"
#include "p2p/protocols/rendezvous/rendezvous_event.hpp"
#include "p2p/protocols/rendezvous/rendezvous_message.hpp"
#include "p2p/tests/transport/run_async.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quibex::p2p::rendezvous {
namespace {

namespace asio = boost::asio;
using wire::Bytes;

// Optional fields appear here both set and unset, so a field left out must decode as absent and
// not as zero or as empty bytes. Equality covers the whole message, including the text that goes
// with a refusal.
TEST(RendezvousMessage, RoundTrips) {
  const std::vector<std::pair<const char*, wire::Message>> cases = {
      {"register with ttl", wire::Register{"quibex", Bytes{1, 2, 3}, 7200}},
      {"register without ttl", wire::Register{"quibex", Bytes{9}, std::nullopt}},
      {"register response ok", wire::RegisterResponse{std::nullopt, "", 300}},
      {"register response refused", wire::RegisterResponse{ErrorCode::InvalidTtl, "ttl too short", std::nullopt}},
      {"unregister", wire::Unregister{"quibex"}},
      {"discover, nothing named", wire::Discover{}},
      {"discover, everything named", wire::Discover{"quibex", 10, Bytes{0, 0, 0, 7}}},
      {"discover response",
       wire::DiscoverResponse{{wire::Register{"quibex", Bytes{1}, 60}, wire::Register{"other", Bytes{2}, 61}},
                              Bytes{5, 6},
                              std::nullopt,
                              ""}},
      {"discover response refused", wire::DiscoverResponse{{}, std::nullopt, ErrorCode::InvalidCookie, "stale"}},
  };
  for (const auto& [name, message] : cases) {
    auto decoded = wire::decode(wire::encode(message));
    // ASSERT and not EXPECT, because the next line dereferences the result, and a failed decode
    // holds no message to compare.
    ASSERT_TRUE(decoded) << name << ": " << decoded.error();
    EXPECT_EQ(*decoded, message) << name;
  }
}

// Field numbers and types as every other implementation has them: type 1, register 2
// { ns 1, signedPeerRecord 2, ttl 3 }.
TEST(RendezvousMessage, RegisterHasTheStandardLayout) {
  const Bytes expected = {0x08, 0x00,                                      // type REGISTER
                          0x12, 0x0f,                                      // register, 15 bytes
                          0x0a, 0x06, 'q', 'u', 'i', 'b', 'e', 'x',        // ns
                          0x12, 0x02, 0x01, 0x02,                          // signedPeerRecord
                          0x18, 0xa0, 0x38};                               // ttl 7200
  // Compares the encoder with fixed bytes. The round trip above would still pass if encoder and
  // decoder agreed on the same wrong field number; this would not.
  EXPECT_EQ(wire::encode(wire::Register{"quibex", Bytes{1, 2}, 7200}), expected);
}

// The decoding half of the layout check: the bodies are written by hand, so the decoder is tested
// without help from the encoder. Fields missing from a body must come out as nullopt, or as an
// empty string for the status text.
TEST(RendezvousMessage, ReadsResponsesAsPointsWriteThem) {
  struct Case {
    const char* name;
    Bytes body;
    wire::Message expected;
  };
  const std::vector<Case> cases = {
      // proto3 writers leave a zero status out.
      {"register response, status left out", {0x08, 0x01, 0x1a, 0x03, 0x18, 0xac, 0x02},
       wire::RegisterResponse{std::nullopt, "", 300}},
      {"register response E_INVALID_TTL", {0x08, 0x01, 0x1a, 0x02, 0x08, 0x66}, wire::RegisterResponse{ErrorCode::InvalidTtl, "", std::nullopt}},
      {"discover response E_UNAVAILABLE with text",
       {0x08, 0x04, 0x32, 0x06, 0x18, 0x90, 0x03, 0x22, 0x01, 'x'},
       wire::DiscoverResponse{{}, std::nullopt, ErrorCode::Unavailable, "x"}},
      {"discover response with a cookie", {0x08, 0x04, 0x32, 0x04, 0x12, 0x02, 0xab, 0xcd},
       wire::DiscoverResponse{{}, Bytes{0xab, 0xcd}, std::nullopt, ""}},
  };
  for (const auto& c : cases) {
    auto decoded = wire::decode(c.body);
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();
    EXPECT_EQ(*decoded, c.expected) << c.name;
  }
}

// Each body must make decode fail instead of yielding a half-filled message. A response type with
// no response body is refused too, so callers never have to handle a message whose main part is
// missing.
TEST(RendezvousMessage, RefusesWhatNoPointSends) {
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"not protobuf", {0xff, 0xff, 0xff}},
      {"no type", {}},
      {"unknown type", {0x08, 0x09}},
      {"register response without its body", {0x08, 0x01}},
      {"discover response without its body", {0x08, 0x04}},
      {"unknown status", {0x08, 0x01, 0x1a, 0x03, 0x08, 0xe7, 0x07}},
      {"unknown status in a discover response", {0x08, 0x04, 0x32, 0x02, 0x18, 0x01}},
  };
  // Only the failure itself is checked, not its text, so the wording of decode errors can change
  // without touching this test.
  for (const auto& [name, body] : cases) EXPECT_FALSE(wire::decode(body)) << name;
}

// Checks the mapping in both directions: a code gives its status, and that status must give the
// same code back. A new code needs a row here, or neither direction is tested for it.
TEST(RendezvousMessage, StatusCodesAndNames) {
  struct Case {
    ErrorCode code;
    std::uint32_t status;
    const char* name;
  };
  const std::vector<Case> cases = {
      {ErrorCode::InvalidNamespace, 100, "InvalidNamespace"},
      {ErrorCode::InvalidSignedPeerRecord, 101, "InvalidSignedPeerRecord"},
      {ErrorCode::InvalidTtl, 102, "InvalidTtl"},
      {ErrorCode::InvalidCookie, 103, "InvalidCookie"},
      {ErrorCode::NotAuthorized, 200, "NotAuthorized"},
      {ErrorCode::InternalError, 300, "InternalError"},
      {ErrorCode::Unavailable, 400, "Unavailable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug(c.code), c.name);
    EXPECT_EQ(status_of(c.code), c.status) << c.name;
    // The result has two layers. The outer one says whether the status is known at all; the inner
    // optional holds the error code and is empty when the status means success.
    auto back = error_of_status(c.status);
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(*back, c.code) << c.name;
  }
  // Status 0 is known but is no error, so the outer layer is present and the inner one empty.
  // Status 104, just past the last code of the 100 group, fails in the outer layer instead.
  auto ok = error_of_status(0);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->has_value());
  EXPECT_FALSE(error_of_status(104));
  EXPECT_EQ(debug(RegisterError::NoExternalAddresses), "NoExternalAddresses");
  EXPECT_EQ(debug(RegisterError::FailedToMakeRecord), "FailedToMakeRecord");
}

// Tests both sides of the limit: 255 bytes are accepted and handed back unchanged, 256 are
// refused.
TEST(RendezvousNamespace, TakesAtMost255Bytes) {
  auto longest = Namespace::make(std::string(255, 'n'));
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->text(), std::string(255, 'n'));
  // Bytes, not characters: 128 two-byte characters are 256 bytes.
  std::string wide;
  for (int i = 0; i < 128; ++i) wide += "\xc3\xa9";
  // Both texts are 256 bytes long, one over the limit. The second has only 128 characters, so a
  // check that counted characters would wrongly accept it.
  for (const auto& text : {std::string(256, 'n'), wide}) {
    auto refused = Namespace::make(text);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Namespace is too long");
  }
  // Two namespaces made separately from the same text must compare equal, so equality goes by
  // content and not by object.
  EXPECT_EQ(Namespace::make("quibex").value(), Namespace::make("quibex").value());
  EXPECT_NE(Namespace::make("quibex").value(), Namespace::make("quibex2").value());
}

// Each block makes its own pipe, so an end closed in one exchange cannot affect the next one.
TEST(RendezvousCodec, CarriesOneMessageEachWayAndAnAbsentAnswer) {
  // The body is a coroutine, where gtest's ASSERT macros do not compile because they use a plain
  // return. CO_ASSERT_TRUE takes their place wherever later lines depend on the value.
  test::run_async([]() -> asio::awaitable<void> {
    const Codec codec;
    {
      auto [client, point] = make_memory_pipe();
      const wire::Message request = wire::Discover{"quibex", 5, std::nullopt};
      // The write is awaited to its end before the reading starts, so the pipe has to take the
      // whole frame with nobody reading yet.
      auto written = co_await codec.write_request(kProtocol, *client, request);
      CO_ASSERT_TRUE(written.has_value());
      auto read = co_await codec.read_request(kProtocol, *point);
      CO_ASSERT_TRUE(read.has_value());
      EXPECT_EQ(*read, request);

      // The answer goes back over the same pipe in the other direction, so writing the request
      // must leave the client's end readable.
      const Codec::Response response = wire::Message(wire::DiscoverResponse{{}, Bytes{1}, std::nullopt, ""});
      auto answered = co_await codec.write_response(kProtocol, *point, response);
      CO_ASSERT_TRUE(answered.has_value());
      auto got = co_await codec.read_response(kProtocol, *client);
      CO_ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, response);
    }
    {
      // A point that takes an UNREGISTER closes without a word.
      auto [client, point] = make_memory_pipe();
      // A default-made Response holds no message, which stands for "no answer".
      Codec::Response silence;
      auto closed = co_await codec.write_response(kProtocol, *point, std::move(silence));
      CO_ASSERT_TRUE(closed.has_value());
      // Nothing else in this block closes the point's end, so this read depends on write_response
      // having closed it. Success with an empty optional is the expected result: silence is not an
      // error here.
      auto got = co_await codec.read_response(kProtocol, *client);
      CO_ASSERT_TRUE(got.has_value());
      EXPECT_FALSE(got->has_value());
    }
    {
      // But a request must be there.
      auto [client, point] = make_memory_pipe();
      co_await client->close_write();
      auto read = co_await codec.read_request(kProtocol, *point);
      CO_ASSERT_TRUE(!read.has_value());
      // The same early end of stream that read_response takes as "no answer" is an error for
      // read_request.
      EXPECT_EQ(read.error().kind, IoErrorKind::UnexpectedEof);
    }
  });
}

TEST(RendezvousCodec, RefusesGarbageAndOversizedFrames) {
  test::run_async([]() -> asio::awaitable<void> {
    const Codec codec;
    {
      auto [client, point] = make_memory_pipe();
      // The first byte gives the length, 3, and three bytes follow, so the frame itself is
      // complete. They are the bytes of the "not protobuf" case above, so the refusal must come
      // from decoding the body.
      const Bytes garbage = {0x03, 0xff, 0xff, 0xff};
      co_await point->write_all(garbage);
      co_await point->close_write();
      auto got = co_await codec.read_response(kProtocol, *client);
      CO_ASSERT_TRUE(!got.has_value());
      EXPECT_EQ(got.error().kind, IoErrorKind::InvalidData);
    }
    {
      auto [client, point] = make_memory_pipe();
      // A length of 1 MiB + 1, as a varint: refused before any body is read.
      const Bytes too_long = {0x81, 0x80, 0x40};
      // No body follows and the point's end stays open, so a codec that waited for the body before
      // checking the length would hang here.
      co_await point->write_all(too_long);
      auto got = co_await codec.read_response(kProtocol, *client);
      CO_ASSERT_TRUE(!got.has_value());
      EXPECT_EQ(got.error().kind, IoErrorKind::InvalidData);
    }
  });
}

}  // namespace
}  // namespace quibex::p2p::rendezvous
