// The request-response behaviour between two swarms over TCP on 127.0.0.1, with a small text
// codec: exchanges, dialling for requests, every failure kind, and the stream limit.

// GCC 12 pairs Asio's aligned coroutine-frame allocation with the wrong delete when it inlines
// these test bodies, and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "p2p/protocols/request_response/request_response.hpp"
#include "p2p/tests/protocols/request_response/rr_node.hpp"
#include "p2p/tests/protocols/request_response/text_codec.hpp"
#include "p2p/tests/transport/run_async.hpp"

#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace quibex::p2p::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using TextNode = RrNode<TextCodec>;
using rr::InboundFailure;
using rr::OutboundFailure;
using rr::ProtocolSupport;

const std::string kProtocol = "/test/text/1.0.0";

// Full support lets a node both ask and answer over the protocol, so most tests give the same
// entries to both ends.
std::vector<rr::ProtocolEntry> full() { return {{kProtocol, ProtocolSupport::Full}}; }

// Changes the time-out alone; the other settings keep their defaults.
rr::Config with_timeout(std::chrono::milliseconds timeout) {
  rr::Config config;
  config.request_timeout = timeout;
  return config;
}

// The limit tests set this on one end only, so it is clear which side holds a request back or
// refuses it.
rr::Config with_limit(std::size_t limit) {
  rr::Config config;
  config.max_concurrent_streams = limit;
  return config;
}

// Answers every request with its text in upper case.
TextNode::Responder upper_case() {
  return [](TextNode::Behaviour& behaviour, const PeerId&, TextNode::RequestMessage message) {
    std::string text = message.request.text;
    // The lambda takes unsigned char because toupper is undefined for negative values, which a
    // plain char may hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    // The channel is moved into the call, so a request can be answered once.
    auto sent = behaviour.send_response(std::move(message.channel), TextResponse(text));
    EXPECT_TRUE(sent.has_value());
  };
}

// Unanswered requests, held until the test lets them go.
struct HeldRequests {
  // Guards messages, which the node fills through the keeper while the test body polls size() and
  // takes entries out.
  std::mutex mutex;
  // Holding a message keeps its response channel alive. Letting it go unanswered would end the
  // request as a ResponseOmission, as a test below shows.
  std::vector<TextNode::RequestMessage> messages;

  TextNode::Responder keeper() {
    // The lambda captures this, so a HeldRequests must outlive the node that uses it. The tests
    // declare it before their nodes, which makes it the last to be destroyed.
    return [this](TextNode::Behaviour&, const PeerId&, TextNode::RequestMessage message) {
      std::lock_guard lock(mutex);
      messages.push_back(std::move(message));
    };
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return messages.size();
  }
  TextNode::RequestMessage take(std::size_t index) {
    std::lock_guard lock(mutex);
    // Moves the message out but leaves its slot in place, so indexes stay valid and size() counts
    // the requests received so far, taken or not. After take(0) on two held requests, size() is
    // still 2 and the next arrival makes it 3. An index out of range throws.
    return std::move(messages.at(index));
  }
};

// Records, for every codec call, whether it ran on the swarm's strand. The strand is learnt
// once the swarm exists; until then nothing is recorded.
struct StrandProbe {
  std::mutex mutex;
  std::optional<asio::strand<asio::any_io_executor>> swarm_strand;
  int calls = 0;
  int on_swarm_strand = 0;

  void record() {
    std::lock_guard lock(mutex);
    ++calls;
    // running_in_this_thread is true only while the calling thread is executing work of that
    // strand, so this counts codec calls made from the swarm's own turn.
    if (swarm_strand && swarm_strand->running_in_this_thread()) ++on_swarm_strand;
  }
};

// Passes each call on to TextCodec after noting where it was made. The methods are not coroutines
// themselves: record() runs at the moment of the call, and the awaitable they return is
// TextCodec's own.
class StrandProbeCodec {
 public:
  using Request = TextRequest;
  using Response = TextResponse;
  template <class T>
  using Outcome = asio::awaitable<Result<T, IoError>>;

  StrandProbeCodec() = default;
  explicit StrandProbeCodec(std::shared_ptr<StrandProbe> probe) : probe_(std::move(probe)) {}

  Outcome<TextRequest> read_request(std::string_view protocol, ByteStream& stream) const {
    probe_->record();
    return text_.read_request(protocol, stream);
  }
  Outcome<TextResponse> read_response(std::string_view protocol, ByteStream& stream) const {
    probe_->record();
    return text_.read_response(protocol, stream);
  }
  Outcome<void> write_request(std::string_view protocol, ByteStream& stream, TextRequest request) const {
    probe_->record();
    return text_.write_request(protocol, stream, std::move(request));
  }
  Outcome<void> write_response(std::string_view protocol, ByteStream& stream, TextResponse response) const {
    probe_->record();
    return text_.write_response(protocol, stream, std::move(response));
  }

 private:
  // Shared, so that copies of the codec write to the same probe as the one the test reads. The
  // initializer gives a default-made codec a probe of its own, which keeps record() from going
  // through a null pointer.
  std::shared_ptr<StrandProbe> probe_ = std::make_shared<StrandProbe>();
  TextCodec text_;
};

TEST(RequestResponseIds, DebugForms) {
  EXPECT_EQ(rr::OutboundRequestId{3}.debug(), "OutboundRequestId(3)");
  EXPECT_EQ(rr::InboundRequestId{3}.debug(), "InboundRequestId(3)");
}

// The texts are compared exactly because other code may look for them, so a change of format is a
// change of behaviour. An error with a message prints its kind and text, a bare one prints just
// Kind(...).
TEST(RequestResponseFailures, DebugFormsAreTheNamesRetriesLookFor) {
  const auto too_large = IoError::custom(IoErrorKind::InvalidData, "response too large: 307201 > 307200");
  const std::vector<std::pair<OutboundFailure, std::string>> outbound = {
      {OutboundFailure::of(OutboundFailure::Kind::DialFailure), "DialFailure"},
      {OutboundFailure::of(OutboundFailure::Kind::Timeout), "Timeout"},
      {OutboundFailure::of(OutboundFailure::Kind::ConnectionClosed), "ConnectionClosed"},
      {OutboundFailure::of(OutboundFailure::Kind::UnsupportedProtocols), "UnsupportedProtocols"},
      {OutboundFailure::from_io(too_large),
       R"(Io(Custom { kind: InvalidData, error: "response too large: 307201 > 307200" }))"},
      {OutboundFailure::from_io(IoError::bare(IoErrorKind::ConnectionReset)), "Io(Kind(ConnectionReset))"},
  };
  for (const auto& [failure, text] : outbound) EXPECT_EQ(failure.debug(), text);

  const std::vector<std::pair<InboundFailure, std::string>> inbound = {
      {InboundFailure::of(InboundFailure::Kind::Timeout), "Timeout"},
      {InboundFailure::of(InboundFailure::Kind::ConnectionClosed), "ConnectionClosed"},
      {InboundFailure::of(InboundFailure::Kind::UnsupportedProtocols), "UnsupportedProtocols"},
      {InboundFailure::of(InboundFailure::Kind::ResponseOmission), "ResponseOmission"},
      {InboundFailure::from_io(IoError::bare(IoErrorKind::UnexpectedEof)), "Io(Kind(UnexpectedEof))"},
  };
  for (const auto& [failure, text] : inbound) EXPECT_EQ(failure.debug(), text);
}

TEST(RequestResponseFailures, StreamsOfAnEndedSessionCountAsConnectionClosed) {
  // What a Yamux substream reports once its session is gone, with and without a message.
  for (const auto& error : {IoError::bare(IoErrorKind::ConnectionAborted),
                            IoError::custom(IoErrorKind::ConnectionAborted, "yamux session closed")}) {
    // An aborted connection is taken out of the Io kind, so callers see one ConnectionClosed
    // whether the connection or just the stream reported the end. Both directions must agree on
    // this.
    EXPECT_EQ(OutboundFailure::from_io(error).kind, OutboundFailure::Kind::ConnectionClosed);
    EXPECT_EQ(InboundFailure::from_io(error).kind, InboundFailure::Kind::ConnectionClosed);
  }
  const std::vector<std::pair<OpenStreamError::Kind, OutboundFailure::Kind>> open = {
      {OpenStreamError::Kind::ConnectionClosed, OutboundFailure::Kind::ConnectionClosed},
      {OpenStreamError::Kind::UnsupportedProtocols, OutboundFailure::Kind::UnsupportedProtocols},
      {OpenStreamError::Kind::Timeout, OutboundFailure::Kind::Timeout},
  };
  // These kinds need no I/O error beside them, hence the nullopt; each maps to the failure of the
  // same name.
  for (const auto& [from, to] : open) EXPECT_EQ(OutboundFailure::from_open({from, std::nullopt}).kind, to);
  // The Io kind keeps the error it came with. BrokenPipe also shows that an ordinary stream error
  // stays Io and is not turned into ConnectionClosed.
  const auto io = OutboundFailure::from_open({OpenStreamError::Kind::Io, IoError::bare(IoErrorKind::BrokenPipe)});
  EXPECT_EQ(io.debug(), "Io(Kind(BrokenPipe))");
}

TEST(RequestResponse, EachRequestGetsItsOwnResponse) {
  run_async([]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    TextNode a(pool, full()), b(pool, full(), {}, upper_case());
    const auto connection = co_await a.connect(b);

    // Keyed by request id, because the responses may arrive in another order than the requests
    // were sent.
    std::map<rr::OutboundRequestId, std::string> sent;
    const std::vector<std::string> texts = {"alpha", "beta", "gamma"};
    for (const auto& text : texts) {
      const auto id = co_await a.send(b.peer_id(), TextRequest(text));
      sent[id] = text;
    }

    for (int i = 0; i < 3; ++i) {
      auto message = co_await a.next<TextNode::Message>();
      EXPECT_EQ(message.peer, b.peer_id());
      EXPECT_EQ(message.connection, connection);
      const auto* response_message = std::get_if<1>(&message.message);
      // The first check refuses an event that is no response. The second refuses an unknown id and
      // also a repeated answer, since each matched id is erased below.
      if (response_message == nullptr || sent.count(response_message->request_id) == 0) {
        ADD_FAILURE() << "not the response to an outstanding request";
        co_return;
      }
      const auto& response = *response_message;
      std::string expected = sent[response.request_id];
      std::transform(expected.begin(), expected.end(), expected.begin(), [](unsigned char c) { return std::toupper(c); });
      EXPECT_EQ(response.response.text, expected);
      sent.erase(response.request_id);
    }
    // The answering side reports each response it has sent. Awaiting these three events also lets
    // b finish its part before the nodes go away.
    for (int i = 0; i < 3; ++i) {
      auto sent_event = co_await b.next<rr::event::ResponseSent>();
      EXPECT_EQ(sent_event.peer, a.peer_id());
    }
    EXPECT_EQ(a.pending_events(), 0u);  // no failure besides the responses
  });
}

// A message's bytes are read and written on the connection's own strand; the swarm's strand,
// where the network loop runs, only hears of the request and of the outcome.
TEST(RequestResponse, StreamWorkRunsOffTheSwarmsStrand) {
  run_async([]() -> asio::awaitable<void> {
    using ProbeNode = RrNode<StrandProbeCodec>;
    auto pool = co_await asio::this_coro::executor;
    // One probe for each end, so that the two counts cannot hide each other.
    auto asker_probe = std::make_shared<StrandProbe>();
    auto answerer_probe = std::make_shared<StrandProbe>();
    auto echo = [](ProbeNode::Behaviour& behaviour, const PeerId&, ProbeNode::RequestMessage message) {
      auto text = message.request.text;
      EXPECT_TRUE(behaviour.send_response(std::move(message.channel), TextResponse(text)).has_value());
    };
    ProbeNode a(pool, full(), {}, {}, fast_swarm_config(), StrandProbeCodec(asker_probe));
    ProbeNode b(pool, full(), {}, echo, fast_swarm_config(), StrandProbeCodec(answerer_probe));
    // The strands are learnt before the nodes connect, so the codec calls made for the requests
    // below can already be compared with them.
    for (auto [node, probe] : {std::pair{&a, asker_probe}, std::pair{&b, answerer_probe}}) {
      auto strand = co_await node->run([](Swarm<ProbeNode::Behaviour>& swarm) { return swarm.executor(); });
      // target returns null unless the type-erased executor holds exactly this strand type.
      // Without the check the probe would learn no strand, and the count of zero below would prove
      // nothing.
      const auto* typed = strand.target<asio::strand<asio::any_io_executor>>();
      if (typed == nullptr) {
        ADD_FAILURE() << "the swarm's executor is not a strand of the pool";
        co_return;
      }
      // The lock lasts to the end of this turn of the loop. There must be no co_await while it is
      // held, as the coroutine could resume on another thread.
      std::lock_guard lock(probe->mutex);
      probe->swarm_strand = *typed;
    }
    co_await a.connect(b);

    for (const std::string text : {"one", "two"}) {
      co_await a.send(b.peer_id(), TextRequest(text));
      auto response = co_await a.next_response();
      EXPECT_EQ(response.response.text, text);
      // Waiting for the end of the exchange at b keeps the two rounds apart and makes sure its
      // response was written before the calls are counted.
      co_await b.next<rr::event::ResponseSent>();
    }
    for (const auto& probe : {asker_probe, answerer_probe}) {
      std::lock_guard lock(probe->mutex);
      EXPECT_EQ(probe->calls, 4);  // two requests, each written or read, and its response
      EXPECT_EQ(probe->on_swarm_strand, 0);
    }
  });
}

// An owner that can answer without its own state answers on the connection: the swarm's
// strand neither hears of the request nor carries the response.
TEST(RequestResponse, AnInlineAnswerIsWrittenWhereTheRequestWasRead) {
  run_async([]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    TextNode a(pool, full());
    TextNode b(pool, full());
    auto strand = co_await b.run([](Swarm<TextNode::Behaviour>& swarm) { return swarm.executor(); });
    // Atomic and shared, because the answer runs on the connection's side and may overlap with the
    // test body, and copies of the lambda must count in the same place.
    auto answered_on_strand = std::make_shared<std::atomic<int>>(0);
    // An inline answer gets the request and returns the response directly; no channel is involved.
    // It captures b's executor to find out whether it is being run on the swarm's strand.
    auto answer = [strand, answered_on_strand](const PeerId&, const TextRequest& request) {
      const auto* typed = strand.target<asio::strand<asio::any_io_executor>>();
      if (typed != nullptr && typed->running_in_this_thread()) ++*answered_on_strand;
      return TextResponse("inline " + request.text);
    };
    // Named, not built inside the co_await: GCC 12 destroys such a temporary twice.
    auto install = [&answer](Swarm<TextNode::Behaviour>& swarm) {
      swarm.behaviour().answer_inline(answer);
      return true;
    };
    // Installed before the nodes connect, so that no request can arrive ahead of the answer.
    co_await b.run(install);
    co_await a.connect(b);

    for (const std::string text : {"one", "two"}) {
      co_await a.send(b.peer_id(), TextRequest(text));
      auto response = co_await a.next_response();
      EXPECT_EQ(response.response.text, "inline " + text);
      // ResponseSent is still reported for an inline answer. Taking it here is what lets the count
      // of pending events below come down to zero.
      co_await b.next<rr::event::ResponseSent>();
    }
    EXPECT_EQ(b.pending_events(), 0u);  // no request was reported
    EXPECT_EQ(*answered_on_strand, 0);
  });
}

TEST(RequestResponse, RequestsToAnUnconnectedPeerDialItOnce) {
  run_async([]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    TextNode a(pool, full()), b(pool, full(), {}, upper_case());
    const auto b_address = co_await b.listen();
    const auto b_id = b.peer_id();
    // Tells a where b can be reached without connecting, so the first request has to start the
    // dial itself.
    auto learn = [b_id, b_address](auto& swarm) {
      swarm.behaviour().add_address(b_id, b_address);
      return true;
    };
    co_await a.run(std::move(learn));

    co_await a.send(b_id, TextRequest("one"));
    // Whether the first dial is still running or has already succeeded by now, this request must
    // not start another one.
    co_await a.send(b_id, TextRequest("two"));
    std::vector<std::string> answers;
    for (int i = 0; i < 2; ++i) {
      auto response = co_await a.next_response();
      answers.push_back(response.response.text);
    }
    // Sorted because the two answers may come back in either order.
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers, (std::vector<std::string>{"ONE", "TWO"}));
    EXPECT_EQ(a.count_network<Dialing>(), 1u);
    // A second dial that was started and then refused would show up here, even if both requests
    // were answered.
    EXPECT_EQ(a.count_network<OutgoingConnectionError>(), 0u);
    EXPECT_EQ(a.count_network<ConnectionEstablished>(), 1u);
  });
}

TEST(RequestResponse, ARequestRidesOnADialAlreadyUnderWay) {
  run_async([]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    TextNode a(pool, full()), b(pool, full(), {}, upper_case());
    const auto b_address = co_await b.listen();
    const auto b_id = b.peer_id();
    // The owner's dial is still under way when the request asks for one of its own, which the
    // peer condition refuses: the request must wait for the first dial, not fail.
    auto dial_then_send = [b_id, b_address](auto& swarm) {
      (void)swarm.dial(DialOpts::to_address(b_address));
      // Dial and request share one turn of the swarm, so the connection cannot be established
      // between the two calls.
      return swarm.behaviour().send_request(b_id, TextRequest("early"));
    };
    co_await a.run(std::move(dial_then_send));
    auto response = co_await a.next_response();
    EXPECT_EQ(response.response.text, "EARLY");
    EXPECT_EQ(a.count_network<ConnectionEstablished>(), 1u);
  });
}

TEST(RequestResponse, RequestsToAnUnreachablePeerFailWithDialFailure) {
  struct Case {
    const char* name;
    std::optional<std::string> address;  // the one known address, if any
    std::size_t dials;                   // dials that get under way
  };
  const std::vector<Case> cases = {
      {"no address", std::nullopt, 0},
      {"nothing listening", "/ip4/127.0.0.1/tcp/1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_async([&c]() -> asio::awaitable<void> {
      auto pool = co_await asio::this_coro::executor;
      TextNode a(pool, full());
      // A freshly made key gives a peer that no node in the test has, so nothing can answer for
      // it.
      const auto stranger = PeerId::from_public_key(Keypair::generate_ed25519().public_key());
      if (c.address) {
        // Dereferenced unchecked: an address added to the table has to parse.
        const auto address = *Multiaddr::parse(*c.address);
        auto learn = [stranger, address](auto& swarm) {
          swarm.behaviour().add_address(stranger, address);
          return true;
        };
        co_await a.run(std::move(learn));
      }
      // Both in one turn of the swarm, so that the second is asked before the dial can fail.
      auto send_both = [stranger](auto& swarm) {
        const auto first = swarm.behaviour().send_request(stranger, TextRequest("x"));
        const auto second = swarm.behaviour().send_request(stranger, TextRequest("y"));
        return std::vector<rr::OutboundRequestId>{first, second};
      };
      const auto ids = co_await a.run(std::move(send_both));
      for (const auto id : ids) {
        // Each request must get a failure of its own, even though both depend on the same dial, or
        // one caller would wait for ever.
        auto failure = co_await a.next_outbound_failure(id);
        EXPECT_EQ(failure.peer, stranger);
        // No connection was ever made, so the event has none to name.
        EXPECT_FALSE(failure.connection.has_value());
        EXPECT_EQ(failure.error.debug(), "DialFailure");
      }
      // Both requests rode on one dial (a second one would have been refused).
      EXPECT_EQ(a.count_network<Dialing>(), c.dials);
    });
  }
}

TEST(RequestResponse, UnansweredRequestsTimeOutAtBothEnds) {
  run_async([]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    HeldRequests held;
    // The answering side waits longer: with equal limits a loaded machine could let its reset
    // reach the asking side before that side's own time-out fired.
    TextNode a(pool, full(), with_timeout(300ms)), b(pool, full(), with_timeout(600ms), held.keeper());
    const auto connection = co_await a.connect(b);
    // Taken before the request is sent, so the measured time includes the whole time-out.
    const auto started = std::chrono::steady_clock::now();
    const auto id = co_await a.send(b.peer_id(), TextRequest("anyone?"));

    auto failure = co_await a.next_outbound_failure(id);
    // Only a lower limit is checked. An upper one would fail on a slow machine without showing a
    // fault in the code.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_EQ(failure.error.debug(), "Timeout");
    EXPECT_EQ(failure.connection, connection);
    auto inbound = co_await b.next<rr::event::InboundFailure>();
    EXPECT_EQ(inbound.error.debug(), "Timeout");
    EXPECT_EQ(inbound.peer, a.peer_id());

    // The stream task has given up, so the response comes back to whoever sent it.
    if (held.size() != 1) {
      ADD_FAILURE() << held.size() << " requests held";
      co_return;
    }
    auto message = held.take(0);
    // Makes sure that the held message and the reported failure belong to the same request before
    // its channel is used.
    EXPECT_EQ(message.request_id, inbound.request_id);
    // Sending into a channel whose stream has ended fails and hands the response back as the
    // error, so its owner does not lose it.
    auto returned = co_await b.respond(std::move(message.channel), TextResponse("too late"));
    EXPECT_FALSE(returned.has_value());
    if (!returned) {
      EXPECT_EQ(returned.error().text, "too late");
    }
  });
}

// The first server speaks a different protocol. The second knows the right one but uses it only
// for asking, so it must not accept it on inbound streams.
TEST(RequestResponse, PeersWithoutAMatchingInboundProtocolAreUnsupported) {
  struct Case {
    const char* name;
    std::vector<rr::ProtocolEntry> server;
  };
  const std::vector<Case> cases = {
      {"other protocol", {{"/test/other/1.0.0", ProtocolSupport::Full}}},
      {"outbound only", {{kProtocol, ProtocolSupport::Outbound}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_async([&c]() -> asio::awaitable<void> {
      auto pool = co_await asio::this_coro::executor;
      TextNode a(pool, full()), b(pool, c.server, {}, upper_case());
      co_await a.connect(b);
      const auto id = co_await a.send(b.peer_id(), TextRequest("hello"));
      auto failure = co_await a.next_outbound_failure(id);
      EXPECT_EQ(failure.error.debug(), "UnsupportedProtocols");
      // The refusal happens while the protocol is being agreed, so the answering side reports
      // neither a request nor a failure.
      EXPECT_EQ(b.pending_events(), 0u);
    });
  }
}

TEST(RequestResponse, ADroppedChannelIsAResponseOmission) {
  run_async([]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    // The message is taken by value and destroyed when the lambda returns, and its channel goes
    // with it.
    TextNode::Responder drop = [](TextNode::Behaviour&, const PeerId&, TextNode::RequestMessage) {};
    TextNode a(pool, full()), b(pool, full(), {}, drop);
    co_await a.connect(b);
    const auto id = co_await a.send(b.peer_id(), TextRequest("hello"));

    auto inbound = co_await b.next<rr::event::InboundFailure>();
    EXPECT_EQ(inbound.error.debug(), "ResponseOmission");
    // The requester sees its stream end without a response.
    auto failure = co_await a.next_outbound_failure(id);
    // The failure is checked by kind, not by text, because which I/O error the requester sees is
    // not what this test is about.
    EXPECT_EQ(failure.error.kind, OutboundFailure::Kind::Io) << failure.error.debug();
  });
}

TEST(RequestResponse, AConnectionClosedMidRequestFailsItAtBothEnds) {
  run_async([]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    HeldRequests held;
    TextNode a(pool, full()), b(pool, full(), {}, held.keeper());
    const auto connection = co_await a.connect(b);
    const auto id = co_await a.send(b.peer_id(), TextRequest("hello"));
    auto one_held = [&] { return held.size() == 1; };
    // Waits until b holds the request. Disconnecting earlier could catch it before it arrived, and
    // b would then have no inbound failure to report.
    co_await eventually(one_held);

    const auto a_id = a.peer_id();
    // The answering side closes the connection, so a learns of the end from its peer and b from
    // its own action.
    auto disconnect = [a_id](auto& swarm) { return swarm.core().disconnect_peer(a_id); };
    auto closed = co_await b.run(std::move(disconnect));
    EXPECT_TRUE(closed);

    auto failure = co_await a.next_outbound_failure(id);
    EXPECT_EQ(failure.error.debug(), "ConnectionClosed");
    // Unlike a failed dial, this failure names a connection, the one the request was sent on.
    EXPECT_EQ(failure.connection, connection);
    auto inbound = co_await b.next<rr::event::InboundFailure>();
    EXPECT_EQ(inbound.error.debug(), "ConnectionClosed");

    // The requester is gone: the response is handed back.
    auto returned = co_await b.respond(held.take(0).channel, TextResponse("nobody listens"));
    EXPECT_FALSE(returned.has_value());
    if (!returned) {
      EXPECT_EQ(returned.error().text, "nobody listens");
    }
    EXPECT_EQ(b.pending_events(), 0u);  // no ResponseSent
  });
}

TEST(RequestResponse, OutboundRequestsBeyondTheStreamLimitWaitForRoom) {
  run_async([]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    HeldRequests held;
    TextNode a(pool, full(), with_limit(2)), b(pool, full(), {}, held.keeper());
    const auto connection = co_await a.connect(b);
    const std::vector<std::string> texts = {"1", "2", "3"};
    for (const auto& text : texts) co_await a.send(b.peer_id(), TextRequest(text));

    // Named lambdas are passed to eventually, which waits until the condition holds; the same
    // shape serves for three_held and all_sent below.
    auto two_held = [&] { return held.size() == 2; };
    co_await eventually(two_held);
    // Two held requests alone do not prove the limit, as the third might just be slow. The pause
    // gives it time to arrive if nothing holds it back.
    co_await async::sleep_for(200ms);
    EXPECT_EQ(held.size(), 2u);  // the third waits for a free stream
    // Asked twice: it must be true while requests are open or waiting, and false once they are all
    // answered. Otherwise an idle connection would be kept, or a busy one given up.
    auto keep_alive = [connection](auto& swarm) { return swarm.behaviour().keep_alive(connection); };
    auto busy = co_await a.run(keep_alive);
    EXPECT_TRUE(busy);

    auto first = held.take(0);
    auto answered = co_await b.respond(std::move(first.channel), TextResponse("r" + first.request.text));
    EXPECT_TRUE(answered.has_value());
    // Answering one request frees a stream, and that alone must let the third one go out. The
    // count goes from 2 to 3 because take() leaves its slot behind.
    auto three_held = [&] { return held.size() == 3; };
    co_await eventually(three_held);
    // Index 0 has been taken already, so the two remaining requests are at 1 and 2.
    for (std::size_t i = 1; i < 3; ++i) {
      auto message = held.take(i);
      auto sent = co_await b.respond(std::move(message.channel), TextResponse("r" + message.request.text));
      EXPECT_TRUE(sent.has_value());
    }
    std::vector<std::string> answers;
    for (int i = 0; i < 3; ++i) {
      auto response = co_await a.next_response();
      answers.push_back(response.response.text);
    }
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers, (std::vector<std::string>{"r1", "r2", "r3"}));

    auto all_sent = [&] { return b.pending_events() == 3; };
    co_await eventually(all_sent);  // three ResponseSent
    auto idle = co_await a.run(keep_alive);
    EXPECT_FALSE(idle);
  });
}

TEST(RequestResponse, InboundStreamsBeyondTheLimitAreReset) {
  run_async([]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    HeldRequests held;
    // Only b is limited here, so a opens all three streams at once and the refusal has to come
    // from the receiving side.
    TextNode a(pool, full()), b(pool, full(), with_limit(2), held.keeper());
    co_await a.connect(b);
    const std::vector<std::string> texts = {"1", "2", "3"};
    for (const auto& text : texts) co_await a.send(b.peer_id(), TextRequest(text));

    // Which of the three requests is refused is not fixed, so the test takes whichever failure
    // comes and compares ids later.
    auto refused = co_await a.next<rr::event::OutboundFailure>();
    EXPECT_EQ(refused.error.kind, OutboundFailure::Kind::Io) << refused.error.debug();
    // Leaves time for a third request to turn up at b if the limit did not hold.
    co_await async::sleep_for(100ms);
    EXPECT_EQ(held.size(), 2u);
    EXPECT_EQ(b.pending_events(), 0u);  // a refused stream is not a request

    for (std::size_t i = 0; i < 2; ++i) {
      auto message = held.take(i);
      auto sent = co_await b.respond(std::move(message.channel), TextResponse("ok"));
      EXPECT_TRUE(sent.has_value());
    }
    for (int i = 0; i < 2; ++i) {
      auto response = co_await a.next_response();
      // The two answers must belong to the other two requests: one that was refused may not be
      // answered as well.
      EXPECT_NE(response.request_id, refused.request_id);
      EXPECT_EQ(response.response.text, "ok");
    }
  });
}

}  // namespace
}  // namespace quibex::p2p::test
