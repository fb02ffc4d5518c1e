#pragma once
// A swarm with the relay client installed as a node installs it (the transport after TCP, the
// behaviour as the first member of a composed behaviour), plus request-response over the test
// text codec, identify and ping, for relay tests. A request "size:N" is answered with N bytes,
// any other with "echo:" and the request. Events are recorded; the test body reaches the
// swarm through run() and the waiting helpers.

#include "p2p/protocols/identify/identify_behaviour.hpp"
#include "p2p/protocols/ping/ping_behaviour.hpp"
#include "p2p/protocols/relay/relay_client.hpp"
#include "p2p/protocols/request_response/request_response.hpp"
#include "p2p/swarm/composed_behaviour.hpp"
#include "p2p/tests/protocols/request_response/text_codec.hpp"
#include "p2p/tests/swarm/swarm_driver.hpp"
#include "p2p/tests/swarm/test_node.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quibex::p2p::test {

using TextRr = request_response::RequestResponse<TextCodec>;
using RelayStack = ComposedBehaviour<relay::Behaviour, TextRr, identify::Behaviour, ping::Behaviour>;

inline constexpr const char* kTextProtocol = "/quibex-test/text/1.0.0";

class RelayNode {
 public:
  using Event = Swarm<RelayStack>::Event;
  using RelayEvent = relay::Behaviour::Event;

  explicit RelayNode(boost::asio::any_io_executor pool, SwarmConfig config = fast_swarm_config())
      : RelayNode(pool, std::move(config), Keypair::generate_ed25519()) {}

  RelayNode(const RelayNode&) = delete;
  RelayNode& operator=(const RelayNode&) = delete;

  const PeerId& peer_id() const { return peer_id_; }

  // Runs `step(swarm)` on the strand and returns to the caller's executor with its result.
  template <class Step>
  auto run(Step step) -> boost::asio::awaitable<decltype(step(std::declval<Swarm<RelayStack>&>()))> {
    auto result = co_await driver_.run(std::move(step));
    auto executor = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    co_return result;
  }

  boost::asio::awaitable<Result<ListenerId, TransportError>> listen_on(Multiaddr address) {
    auto start = [address](Swarm<RelayStack>& swarm) { return swarm.listen_on(address); };
    auto started = co_await run(std::move(start));
    co_return started;
  }

  boost::asio::awaitable<Result<ConnectionId, DialError>> dial(Multiaddr address) {
    auto start = [address](Swarm<RelayStack>& swarm) { return swarm.dial(DialOpts::to_address(address)); };
    auto started = co_await run(std::move(start));
    co_return started;
  }

  // Closes the listener and waits for the swarm to report its end.
  boost::asio::awaitable<ListenerClosed> close_listener(ListenerId id) {
    auto remove = [id](Swarm<RelayStack>& swarm) { return swarm.core().remove_listener(id); };
    const bool removed = co_await run(std::move(remove));
    if (!removed) throw std::runtime_error("no listener " + id.debug());
    auto this_listener = [id](const ListenerClosed& e) { return e.listener == id; };
    auto closed = co_await wait_network<ListenerClosed>(this_listener);
    co_return closed;
  }

  // Sends `text` to `peer` and waits for the answer's text, or the failure's debug form.
  boost::asio::awaitable<Result<std::string, std::string>> ask(PeerId peer, std::string text,
                                                               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto send = [peer, text](Swarm<RelayStack>& swarm) {
      return swarm.behaviour().member<1>()->send_request(peer, TextRequest(text));
    };
    const auto id = co_await run(std::move(send));
    auto find = [this, id]() -> std::optional<Result<std::string, std::string>> {
      for (const auto& answer : answers_) {
        if (answer.id == id) return answer.outcome;
      }
      return std::nullopt;
    };
    auto outcome = co_await wait_until<Result<std::string, std::string>>(find, limit);
    co_return outcome;
  }

  // The first recorded network event of type T that `accept` likes.
  template <class T, class Accept>
  boost::asio::awaitable<T> wait_network(Accept accept, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    auto found = co_await wait_in<T>(network_, accept, limit);
    co_return found;
  }

  // The first relay event of type E that `accept` likes.
  template <class E, class Accept>
  boost::asio::awaitable<E> wait_relay(Accept accept, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    auto found = co_await wait_in<E>(relay_events_, accept, limit);
    co_return found;
  }

  template <class E>
  std::vector<E> relay_events() {
    return all_in<E>(relay_events_);
  }

  template <class T>
  std::vector<T> network_events() {
    return all_in<T>(network_);
  }

 private:
  struct Answer {
    request_response::OutboundRequestId id;
    Result<std::string, std::string> outcome;
  };

  RelayNode(boost::asio::any_io_executor pool, SwarmConfig config, Keypair key)
      : peer_id_(PeerId::from_public_key(key.public_key())),
        driver_(make_swarm(pool, std::move(config), std::move(key)),
                [this](Swarm<RelayStack>& swarm, Event event) { record(swarm, std::move(event)); }) {}

  static std::unique_ptr<Swarm<RelayStack>> make_swarm(boost::asio::any_io_executor pool, SwarmConfig config,
                                                      Keypair key) {
    auto client = relay::make_client(PeerId::from_public_key(key.public_key()));
    std::vector<request_response::ProtocolEntry> protocols{{kTextProtocol, request_response::ProtocolSupport::Full}};
    request_response::Config rr_config;
    rr_config.request_timeout = std::chrono::seconds(20);
    auto behaviour = std::make_unique<RelayStack>(std::move(client.behaviour),
                                                  std::make_unique<TextRr>(std::move(protocols), rr_config),
                                                  std::make_unique<identify::Behaviour>(),
                                                  std::make_unique<ping::Behaviour>());
    auto swarm = std::make_unique<Swarm<RelayStack>>(std::move(key), pool, std::move(config), std::move(behaviour));
    // Nothing drives the swarm yet, so this may happen off its strand.
    swarm->core().add_transport(std::move(client.transport));
    return swarm;
  }

  // On the strand: answers requests at once and keeps the rest.
  void record(Swarm<RelayStack>& swarm, Event event) {
    std::lock_guard lock(mutex_);
    auto* ours = std::get_if<BehaviourEvent<RelayStack::Event>>(&event);
    if (ours == nullptr) {
      network_.push_back(std::move(event));
      return;
    }
    if (auto* relay_event = std::get_if<0>(&ours->event)) {
      relay_events_.push_back(*relay_event);
      return;
    }
    auto* rr_event = std::get_if<1>(&ours->event);
    if (rr_event == nullptr) return;
    if (auto* message = std::get_if<std::variant_alternative_t<0, TextRr::Event>>(rr_event)) {
      if (auto* request = std::get_if<0>(&message->message)) {
        (void)swarm.behaviour().member<1>()->send_response(std::move(request->channel), answer_to(request->request.text));
      } else {
        auto& response = std::get<1>(message->message);
        answers_.push_back(Answer{response.request_id, std::move(response.response.text)});
      }
    } else if (auto* failure = std::get_if<request_response::event::OutboundFailure>(rr_event)) {
      answers_.push_back(Answer{failure->request_id, fail(failure->error.debug())});
    }
  }

  static TextResponse answer_to(const std::string& text) {
    if (text.rfind("size:", 0) == 0) return TextResponse(std::string(std::stoul(text.substr(5)), 'x'));
    return TextResponse("echo:" + text);
  }

  template <class T, class V, class Accept>
  boost::asio::awaitable<T> wait_in(const std::vector<V>& list, Accept accept, std::chrono::milliseconds limit) {
    auto find = [&list, accept]() -> std::optional<T> {
      for (const auto& item : list) {
        if (const auto* typed = std::get_if<T>(&item); typed && accept(*typed)) return *typed;
      }
      return std::nullopt;
    };
    auto found = co_await wait_until<T>(find, limit);
    co_return found;
  }

  template <class T, class V>
  std::vector<T> all_in(const std::vector<V>& list) {
    std::lock_guard lock(mutex_);
    std::vector<T> out;
    for (const auto& item : list) {
      if (const auto* typed = std::get_if<T>(&item)) out.push_back(*typed);
    }
    return out;
  }

  // Calls `find` under the lock until it yields something, for up to `limit`.
  template <class R, class Find>
  boost::asio::awaitable<R> wait_until(Find find, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        std::optional<R> found = find();
        if (found) co_return std::move(*found);
      }
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("event did not arrive in time");
      co_await async::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::mutex mutex_;
  std::vector<Event> network_;  // every event but the behaviour's
  std::vector<RelayEvent> relay_events_;
  std::vector<Answer> answers_;
  const PeerId peer_id_;
  // Last, so that it stops before what it records into goes.
  SwarmDriver<RelayStack> driver_;
};

}  // namespace quibex::p2p::test
