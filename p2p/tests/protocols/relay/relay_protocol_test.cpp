// The relay client's messages against a scripted relay on an in-memory pipe: what it asks, how
// it reads the answers, the voucher checks, and when it renews.

#include "p2p/core/length_prefixed.hpp"
#include "p2p/core/memory_pipe.hpp"
#include "p2p/core/protobuf_bytes.hpp"
#include "p2p/core/signed_envelope.hpp"
#include "p2p/proto/circuit.pb.h"
#include "p2p/protocols/relay/relay_protocol.hpp"
#include "p2p/tests/transport/run_async.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace quibex::p2p::relay {
namespace {

namespace asio = boost::asio;
using test::peer_of;
using test::run_async;

// Gives the wire form of a message: its protobuf bytes behind a length prefix. The serialized
// string is a temporary that lives until the return expression is finished, so its bytes are still
// there while the frame is built.
template <class Message>
std::vector<std::uint8_t> framed(const Message& message) {
  return frame_length_prefixed(as_bytes(message.SerializeAsString()));
}

// Plays the receiving end: takes one frame off the stream and parses it as `Message`. A failed
// read and a failed parse both throw, so a test never goes on with an empty message that merely
// looks like an answer.
template <class Message>
asio::awaitable<Message> read_message(ByteStream& stream) {
  auto body = co_await read_length_prefixed(stream, 4096, "test message");
  Message message;
  if (!body || !message.ParseFromArray(body->data(), static_cast<int>(body->size()))) {
    throw std::runtime_error("the client sent no readable message");
  }
  co_return message;
}

// Sets nothing but the type and the code. Tests add the reservation or limit they need, or change
// a field to spoil the message.
pb::HopMessage status(pb::Status code) {
  pb::HopMessage message;
  message.set_type(pb::HopMessage::STATUS);
  message.set_status(code);
  return message;
}

// GoogleTest builds a new fixture for each test, so keys are not shared between tests. The keys
// are declared before the peer IDs because members are initialised in that order and the IDs are
// derived from them.
struct RelayFixture : ::testing::Test {
  Keypair relay_key = Keypair::generate_ed25519();
  Keypair local_key = Keypair::generate_ed25519();
  PeerId relay = peer_of(relay_key);
  PeerId local = peer_of(local_key);

  // Builds a relay's full acceptance: status OK, the expiry in Unix seconds, and a limit of 120
  // seconds and 131072 bytes. Without a voucher the field stays unset, which is different from
  // sending an empty one.
  pb::HopMessage accepted(std::uint64_t expire, std::optional<std::vector<std::uint8_t>> voucher) const {
    auto message = status(pb::OK);
    message.mutable_reservation()->set_expire(expire);
    if (voucher) message.mutable_reservation()->set_voucher(as_string(*voucher));
    message.mutable_limit()->set_duration(120);
    message.mutable_limit()->set_data(131072);
    return message;
  }

  // reserve() against a relay whose answer is `answer`; `asked` gets what the client sent.
  Result<Reservation, std::string> reserve_with(const pb::HopMessage& answer, pb::HopMessage* asked = nullptr) {
    // Starts empty because the result only exists once the coroutine has run; it is moved out
    // after run_async() returns.
    std::optional<Result<Reservation, std::string>> outcome;
    run_async([&]() -> asio::awaitable<void> {
      auto pipe = make_memory_pipe();
      const auto reply = framed(answer);
      // The answer is put into the pipe before reserve() starts, so one coroutine can play both
      // sides in turn. This relies on the pipe holding the bytes until they are read.
      co_await pipe.second->write_all(reply);
      auto got = co_await reserve(*pipe.first, relay, local);
      outcome.emplace(std::move(got));
      // The request waits in the pipe until now. It is read even when the caller passed no
      // `asked`, so a client that sent nothing readable makes read_message() throw in those tests
      // too.
      auto request = co_await read_message<pb::HopMessage>(*pipe.second);
      if (asked != nullptr) *asked = request;
    });
    return std::move(*outcome);
  }
};

TEST_F(RelayFixture, AReservationSendsReserveAndReadsItsTerms) {
  const std::uint64_t expire = 1'900'000'000;
  pb::HopMessage asked;
  // The voucher is signed with the relay's key and names the relay, this node and the same expiry
  // as the reservation, so all its parts agree.
  const auto voucher = seal_voucher(Voucher{relay, local, expire}, relay_key);
  auto reservation = reserve_with(accepted(expire, voucher), &asked);
  // The streamed error() is evaluated only when the assertion fails, so it is not called on a
  // successful result.
  ASSERT_TRUE(reservation) << reservation.error();
  EXPECT_EQ(asked.type(), pb::HopMessage::RESERVE);
  // A reservation is for the node that asks, so the request names no peer; connect() does fill
  // that field, with the destination.
  EXPECT_FALSE(asked.has_peer());
  EXPECT_EQ(reservation->expire, expire);
  ASSERT_TRUE(reservation->limit.has_value());
  EXPECT_EQ(reservation->limit->duration_seconds, 120u);
  EXPECT_EQ(reservation->limit->data_bytes, 131072u);
}

TEST_F(RelayFixture, VouchersAreCheckedAgainstTheRelayAndThisNode) {
  const auto stranger = Keypair::generate_ed25519();
  const std::uint64_t expire = 1'900'000'000;
  struct Case {
    const char* name;
    std::optional<std::vector<std::uint8_t>> voucher;
    std::optional<std::string> error;  // absent: accepted
  };
  // The first two rows are accepted: a voucher may be missing, but one that is present must pass.
  // A wrong signer is told apart from a damaged signature. The last two rows use the same foreign
  // domain, yet the first of them fails on its payload type, so the type is compared before the
  // signature is verified. With the expected type, the foreign domain shows up as a bad signature,
  // because the domain is part of what is signed.
  const std::vector<Case> cases = {
      {"good", seal_voucher(Voucher{relay, local, expire}, relay_key), std::nullopt},
      {"no voucher", std::nullopt, std::nullopt},
      {"wrong relay named", seal_voucher(Voucher{peer_of(stranger), local, expire}, relay_key),
       "invalid reservation voucher: voucher names another relay"},
      {"wrong peer named", seal_voucher(Voucher{relay, peer_of(stranger), expire}, relay_key),
       "invalid reservation voucher: voucher names another peer"},
      {"signed by another key", seal_voucher(Voucher{relay, local, expire}, stranger),
       "invalid reservation voucher: voucher not signed by the relay"},
      {"bad signature", [&] {
         auto bytes = seal_voucher(Voucher{relay, local, expire}, relay_key);
         // XOR with 1 flips the lowest bit, so the byte changes whatever its value was.
         bytes.back() ^= 1;  // the envelope ends with the signature
         return bytes;
       }(),
       "invalid reservation voucher: bad envelope signature"},
      {"another kind of envelope", seal_envelope(relay_key, "libp2p-routing-state", std::vector<std::uint8_t>{0x03, 0x01},
                                                std::vector<std::uint8_t>{1, 2, 3}),
       "invalid reservation voucher: unexpected payload type"},
      {"right type under another domain", seal_envelope(relay_key, "libp2p-routing-state",
                                                        std::vector<std::uint8_t>{0x03, 0x02},
                                                        std::vector<std::uint8_t>{1, 2, 3}),
       "invalid reservation voucher: bad envelope signature"},
  };
  for (const auto& c : cases) {
    auto reservation = reserve_with(accepted(expire, c.voucher));
    if (!c.error) {
      EXPECT_TRUE(reservation) << c.name << ": " << reservation.error();
    } else {
      ASSERT_FALSE(reservation) << c.name;
      EXPECT_EQ(reservation.error(), *c.error) << c.name;
    }
  }
}

// Protobuf's own check of required fields would log every such message to stderr, which a
// remote could use to flood our output.
TEST_F(RelayFixture, AVoucherWithoutItsExpirationIsRefusedSilently) {
  // The payload is written by hand so that the expiration can be left out. Each field is a tag, a
  // length and the ID's bytes; 0x0a is field 1 with wire type 2 (1 * 8 + 2), and 0x12 is field 2
  // (2 * 8 + 2).
  std::vector<std::uint8_t> payload;
  for (const auto& [tag, id] : {std::pair{std::uint8_t{0x0a}, relay}, std::pair{std::uint8_t{0x12}, local}}) {
    payload.push_back(tag);
    // One byte is enough for the length only below 128; a longer ID would need a multi-byte
    // varint.
    payload.push_back(static_cast<std::uint8_t>(id.bytes().size()));
    payload.insert(payload.end(), id.bytes().begin(), id.bytes().end());
  }
  // Key, domain and payload type are all the right ones, so the refusal can come only from the
  // payload.
  const auto envelope = seal_envelope(relay_key, "libp2p-relay-rsvp", std::vector<std::uint8_t>{0x03, 0x02}, payload);
  ::testing::internal::CaptureStderr();
  const auto checked = check_voucher(envelope, relay, local);
  // Ends the capture before the first assertion: a failing ASSERT leaves the test at once, and
  // stderr would stay redirected.
  const auto written = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(checked);
  // Called directly, check_voucher() gives the bare reason; reserve() puts "invalid reservation
  // voucher: " in front of it.
  EXPECT_EQ(checked.error(), "undecodable voucher");
  EXPECT_EQ(written, "");
}

TEST_F(RelayFixture, RefusedOrMalformedReservationsAreErrors) {
  // Both spoiled messages start from an OK status and differ from it in one field, so each error
  // has a single cause.
  auto wrong_type = status(pb::OK);
  wrong_type.set_type(pb::HopMessage::CONNECT);
  auto no_status = status(pb::OK);
  no_status.clear_status();
  struct Case {
    const char* name;
    pb::HopMessage answer;
    std::string error;
  };
  // A refusal carries the wire name of its code. OK by itself is not enough: without the
  // reservation part there is no expiry to work with, so it is an error as well.
  const std::vector<Case> cases = {
      {"refused", status(pb::RESERVATION_REFUSED), "reservation refused: RESERVATION_REFUSED"},
      {"denied", status(pb::PERMISSION_DENIED), "reservation refused: PERMISSION_DENIED"},
      {"ok without terms", status(pb::OK), "reservation accepted without its terms"},
      {"not a status", wrong_type, "unexpected relay message: not a STATUS"},
      {"no status", no_status, "relay answer without a status"},
  };
  for (const auto& c : cases) {
    auto reservation = reserve_with(c.answer);
    ASSERT_FALSE(reservation) << c.name;
    EXPECT_EQ(reservation.error(), c.error) << c.name;
  }
}

TEST_F(RelayFixture, ARelayThatHangsUpGivesAnErrorNotAnException) {
  std::optional<Result<Reservation, std::string>> outcome;
  run_async([&]() -> asio::awaitable<void> {
    auto pipe = make_memory_pipe();
    const std::vector<std::uint8_t> partial = {0x10, 0x08};  // 16 bytes announced, 1 sent
    co_await pipe.second->write_all(partial);
    // Ends the stream in the middle of the frame. Without it the reader would keep waiting for the
    // other 15 bytes.
    co_await pipe.second->close_write();
    auto got = co_await reserve(*pipe.first, relay, local);
    outcome.emplace(std::move(got));
  });
  // Checks first that reserve() returned at all, then that what it returned is an error; the order
  // keeps an empty optional from being dereferenced.
  ASSERT_TRUE(outcome && !*outcome);
  // rfind() with position 0 can match only at the start, so this tests the prefix and leaves the
  // stream's own wording after it open.
  EXPECT_EQ(outcome->error().rfind("relay stream failed: ", 0), 0u) << outcome->error();
}

TEST_F(RelayFixture, ACircuitRequestNamesTheDestinationAndReportsRefusalsByName) {
  const auto destination = peer_of(Keypair::generate_ed25519());
  // Only the data limit is set, so the duration has to come back as absent and not as zero.
  auto ok = status(pb::OK);
  ok.mutable_limit()->set_data(4096);
  struct Case {
    pb::HopMessage answer;
    std::optional<std::string> error;
  };
  // The last row gives its code as a number; the client must still report it by its wire name.
  const std::vector<Case> cases = {
      {ok, std::nullopt},
      {status(pb::NO_RESERVATION), "relay refused the circuit: NO_RESERVATION"},
      {status(pb::CONNECTION_FAILED), "relay refused the circuit: CONNECTION_FAILED"},
      {status(static_cast<pb::Status>(201)), "relay refused the circuit: RESOURCE_LIMIT_EXCEEDED"},
  };
  for (const auto& c : cases) {
    std::optional<Result<std::optional<Limit>, std::string>> outcome;
    pb::HopMessage asked;
    std::vector<std::uint8_t> after;
    run_async([&]() -> asio::awaitable<void> {
      auto pipe = make_memory_pipe();
      // Bytes right behind the answer belong to the circuit and must be left in the stream.
      auto reply = framed(c.answer);
      // The extra byte goes out in the same write as the answer, so it is already available when
      // connect() reads. A client that read past the end of the frame would swallow it.
      reply.push_back(0x42);
      co_await pipe.second->write_all(reply);
      auto got = co_await connect(*pipe.first, destination);
      outcome.emplace(std::move(got));
      asked = co_await read_message<pb::HopMessage>(*pipe.second);
      // The size sets how much read_exact() takes. The new byte is zero, so it cannot pass for
      // 0x42 if nothing was read.
      after.resize(1);
      co_await read_exact(*pipe.first, after);
    });
    ASSERT_TRUE(outcome);
    EXPECT_EQ(asked.type(), pb::HopMessage::CONNECT);
    EXPECT_EQ(PeerId::from_bytes(as_bytes(asked.peer().id())).value(), destination);
    // Checked for refusals as well as for success: connect() stops at the end of the frame either
    // way.
    EXPECT_EQ(after, std::vector<std::uint8_t>{0x42});
    if (c.error) {
      ASSERT_FALSE(*outcome);
      EXPECT_EQ(outcome->error(), *c.error);
    } else {
      ASSERT_TRUE(*outcome) << outcome->error();
      // There are two layers: the outer result says whether the circuit was opened, the inner
      // optional whether the relay set a limit on it.
      ASSERT_TRUE(outcome->value().has_value());
      EXPECT_EQ(outcome->value()->data_bytes, 4096u);
      EXPECT_FALSE(outcome->value()->duration_seconds.has_value());
    }
  }
}

TEST(RelayStop, TheRelaysConnectIsReadAndMalformedOnesGetTheirStatus) {
  const auto source = peer_of(Keypair::generate_ed25519());
  // The valid message; the spoiled ones are copies of it with one change each.
  pb::StopMessage good;
  good.set_type(pb::StopMessage::CONNECT);
  good.mutable_peer()->set_id(as_string(source.bytes()));
  good.mutable_limit()->set_duration(60);
  auto no_peer = good;
  no_peer.clear_peer();
  auto bad_id = good;
  bad_id.mutable_peer()->set_id("not a peer id");
  auto status_message = good;
  status_message.set_type(pb::StopMessage::STATUS);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    // This is the client's own Status, not the generated pb::Status: read_stop_connect() hands
    // back the code that fits the fault, and write_stop_status() is the separate step that sends
    // one.
    std::optional<Status> error;
  };
  // A message that parses but has the wrong type is Unexpected. A missing or undecodable peer, or
  // bytes that do not parse, is Malformed. The last row has a correct length prefix, so it fails
  // in parsing and not in reading the frame.
  const std::vector<Case> cases = {
      {"connect", framed(good), std::nullopt},
      {"no peer", framed(no_peer), Status::MalformedMessage},
      {"undecodable peer", framed(bad_id), Status::MalformedMessage},
      {"status instead of connect", framed(status_message), Status::UnexpectedMessage},
      {"not protobuf", frame_length_prefixed(std::vector<std::uint8_t>{0xff, 0xff}), Status::MalformedMessage},
  };
  for (const auto& c : cases) {
    std::optional<Result<StopConnect, Status>> outcome;
    run_async([&]() -> asio::awaitable<void> {
      auto pipe = make_memory_pipe();
      co_await pipe.second->write_all(c.bytes);
      auto got = co_await read_stop_connect(*pipe.first);
      outcome.emplace(std::move(got));
    });
    ASSERT_TRUE(outcome) << c.name;
    if (c.error) {
      ASSERT_FALSE(*outcome) << c.name;
      EXPECT_EQ(outcome->error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(*outcome) << c.name;
      EXPECT_EQ((*outcome)->source, source);
      ASSERT_TRUE((*outcome)->limit.has_value());
      EXPECT_EQ((*outcome)->limit->duration_seconds, 60u);
    }
  }
}

TEST(RelayStop, TheAnswerIsAStopStatus) {
  pb::StopMessage answer;
  run_async([&]() -> asio::awaitable<void> {
    auto pipe = make_memory_pipe();
    // Written on one end and read back on the other, which shows that the client's enum value
    // arrives as the matching protobuf code.
    co_await write_stop_status(*pipe.first, Status::NoReservation);
    answer = co_await read_message<pb::StopMessage>(*pipe.second);
  });
  EXPECT_EQ(answer.type(), pb::StopMessage::STATUS);
  EXPECT_EQ(answer.status(), pb::NO_RESERVATION);
}

// status_name() takes the raw number, so a code the client does not know still gets a readable
// text that keeps the number.
TEST(RelayStatus, NamesAreTheWireNames) {
  EXPECT_EQ(status_name(100), "OK");
  EXPECT_EQ(status_name(204), "NO_RESERVATION");
  EXPECT_EQ(status_name(401), "UNEXPECTED_MESSAGE");
  EXPECT_EQ(status_name(7), "UNKNOWN(7)");
}

TEST(RelayRenewal, ARenewalComesAtThreeQuartersOfTheTimeLeft) {
  using namespace std::chrono;
  // The extra 250 ms show that the time left is worked out in milliseconds although `expire`
  // counts whole seconds: with an expiry 4 seconds after the base, 3750 ms are left, not 4000.
  const auto now = system_clock::time_point(seconds(1'700'000'000)) + milliseconds(250);
  struct Case {
    std::uint64_t expire;
    std::optional<milliseconds> delay;
  };
  // Multiplying before dividing keeps the integer arithmetic exact until the last step, which
  // drops the fraction: 3750 * 3 / 4 is 2812, and 750 * 3 / 4 is 562. An expiry that has already
  // passed gives no delay at all, neither a zero nor a negative one.
  const std::vector<Case> cases = {
      {1'700'000'000 + 7200, milliseconds((7'200'000 - 250) * 3 / 4)},  // two hours
      {1'700'000'004, milliseconds(3750 * 3 / 4)},                     // a short grant
      {1'700'000'001, milliseconds(750 * 3 / 4)},
      {1'700'000'000, std::nullopt},  // expired 250 ms ago
      {0, std::nullopt},              // no expiry given
  };
  for (const auto& c : cases) EXPECT_EQ(renewal_delay(now, c.expire), c.delay) << c.expire;
}

}  // namespace
}  // namespace quibex::p2p::relay
