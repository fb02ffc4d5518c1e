#pragma once
// A swarm with one request-response behaviour, for tests. A driver task on the swarm's strand
// records every event; inbound requests go to a responder (on the strand) when one is set, and
// are kept with their response channels otherwise. The test body runs on the run time's other
// threads and reaches the swarm through run() and the waiting helpers.

#include "common/async/time.hpp"
#include "p2p/protocols/request_response/request_response.hpp"
#include "p2p/swarm/swarm.hpp"
#include "p2p/tests/swarm/swarm_driver.hpp"
#include "p2p/tests/swarm/test_node.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace quibex::p2p::test {

namespace rr = request_response;

template <class Codec>
class RrNode {
 public:
  using Behaviour = rr::RequestResponse<Codec>;
  using Request = typename Codec::Request;
  using Response = typename Codec::Response;
  using Event = typename Behaviour::Event;
  using Message = rr::event::Message<Request, Response>;
  using RequestMessage = rr::event::RequestMessage<Request, Response>;
  using ResponseMessage = rr::event::ResponseMessage<Response>;
  // Called on the strand with every inbound request; it answers, keeps or drops the channel.
  using Responder = std::function<void(Behaviour&, const PeerId&, RequestMessage)>;

  RrNode(boost::asio::any_io_executor pool, std::vector<rr::ProtocolEntry> protocols, rr::Config config = {},
         Responder responder = {}, SwarmConfig swarm_config = fast_swarm_config(), Codec codec = Codec())
      : responder_(std::move(responder)),
        driver_(std::make_unique<Swarm<Behaviour>>(
                    Keypair::generate_ed25519(), pool, std::move(swarm_config),
                    std::make_unique<Behaviour>(std::move(protocols), config, std::move(codec))),
                [this](Swarm<Behaviour>& swarm, typename Swarm<Behaviour>::Event event) {
                  record(swarm, std::move(event));
                }),
        peer_id_(driver_.local_peer_id()) {}

  RrNode(const RrNode&) = delete;
  RrNode& operator=(const RrNode&) = delete;

  const PeerId& peer_id() const { return peer_id_; }

  // Runs `step(swarm)` on the strand and returns its (non-void) result.
  template <class Step>
  auto run(Step step) {
    return driver_.run(std::move(step));
  }

  // Listens on 127.0.0.1 and returns the address with this node's /p2p/ part.
  boost::asio::awaitable<Multiaddr> listen() {
    const auto any_port = *Multiaddr::parse("/ip4/127.0.0.1/tcp/0");
    auto start = [any_port](Swarm<Behaviour>& swarm) { return swarm.listen_on(any_port).has_value(); };
    auto listening = co_await run(std::move(start));
    if (!listening) throw std::runtime_error("cannot listen on 127.0.0.1");
    auto heard = co_await wait_network<NewListenAddr>();
    co_return heard.address.with(Component::p2p(peer_id_));
  }

  // Dials `other` and waits until both ends have the connection; its id at this end.
  boost::asio::awaitable<ConnectionId> connect(RrNode& other) {
    auto address = co_await other.listen();
    auto opts = DialOpts::to_address(address);
    auto start = [opts](Swarm<Behaviour>& swarm) { return swarm.dial(opts).has_value(); };
    auto dialled = co_await run(std::move(start));
    if (!dialled) throw std::runtime_error("dial refused");
    const PeerId remote = other.peer_id();
    auto to_remote = [remote](const ConnectionEstablished& e) { return e.peer == remote; };
    auto here = co_await wait_network<ConnectionEstablished>(std::move(to_remote));
    const PeerId local = peer_id_;
    auto to_local = [local](const ConnectionEstablished& e) { return e.peer == local; };
    co_await other.wait_network<ConnectionEstablished>(std::move(to_local));
    co_return here.connection;
  }

  boost::asio::awaitable<rr::OutboundRequestId> send(PeerId peer, Request request) {
    auto step = [peer, request = std::move(request)](Swarm<Behaviour>& swarm) mutable {
      return swarm.behaviour().send_request(peer, std::move(request));
    };
    auto id = co_await run(std::move(step));
    co_return id;
  }

  // Answers a kept request; the response comes back when nobody waits for it any more.
  boost::asio::awaitable<Result<void, Response>> respond(rr::ResponseChannel<Response> channel, Response response) {
    auto holder = std::make_shared<std::pair<rr::ResponseChannel<Response>, Response>>(std::move(channel),
                                                                                       std::move(response));
    auto step = [holder](Swarm<Behaviour>& swarm) {
      return swarm.behaviour().send_response(std::move(holder->first), std::move(holder->second));
    };
    auto sent = co_await run(std::move(step));
    co_return sent;
  }

  // Takes the first behaviour event of type T that `accept` likes, waiting up to `limit`.
  template <class T, class Accept = bool (*)(const T&)>
  boost::asio::awaitable<T> next(Accept accept = [](const T&) { return true; },
                                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto take = [this, &accept]() -> std::optional<T> {
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (auto* event = std::get_if<T>(&*it); event && accept(*event)) {
          T taken = std::move(*event);
          events_.erase(it);
          return taken;
        }
      }
      return std::nullopt;
    };
    auto taken = co_await wait_until<T>(take, limit, "behaviour event did not arrive");
    co_return taken;
  }

  // The next response message, or the failure of the request `id`.
  boost::asio::awaitable<ResponseMessage> next_response(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto is_response = [](const Message& m) { return m.message.index() == 1; };
    auto message = co_await next<Message>(is_response, limit);
    co_return std::get<1>(std::move(message.message));
  }

  boost::asio::awaitable<RequestMessage> next_request(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto is_request = [](const Message& m) { return m.message.index() == 0; };
    auto message = co_await next<Message>(is_request, limit);
    co_return std::get<0>(std::move(message.message));
  }

  boost::asio::awaitable<rr::event::OutboundFailure> next_outbound_failure(
      rr::OutboundRequestId id, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto of_request = [id](const rr::event::OutboundFailure& f) { return f.request_id == id; };
    auto failure = co_await next<rr::event::OutboundFailure>(of_request, limit);
    co_return failure;
  }

  // Behaviour events not taken yet.
  std::size_t pending_events() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

  // The first network event of type T that `accept` likes (left in place), waiting up to `limit`.
  template <class T, class Accept = bool (*)(const T&)>
  boost::asio::awaitable<T> wait_network(Accept accept = [](const T&) { return true; },
                                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto find = [this, &accept]() -> std::optional<T> {
      for (const auto& event : network_) {
        if (const auto* typed = std::get_if<T>(&event); typed && accept(*typed)) return *typed;
      }
      return std::nullopt;
    };
    auto found = co_await wait_until<T>(find, limit, "network event did not arrive");
    co_return found;
  }

  template <class T>
  std::size_t count_network() {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& event : network_) count += std::holds_alternative<T>(event) ? 1 : 0;
    return count;
  }

 private:
  // Calls `take` under the lock until it yields something, for up to `limit`.
  template <class T, class Take>
  boost::asio::awaitable<T> wait_until(Take& take, std::chrono::milliseconds limit, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (auto found = take()) co_return std::move(*found);
      }
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error(what);
      co_await async::sleep_for(std::chrono::milliseconds(2));
    }
  }

  void record(Swarm<Behaviour>& swarm, typename Swarm<Behaviour>::Event event) {
    if (auto* ours = std::get_if<BehaviourEvent<Event>>(&event)) {
      auto* message = std::get_if<Message>(&ours->event);
      if (message && responder_ && message->message.index() == 0) {
        responder_(swarm.behaviour(), message->peer, std::get<0>(std::move(message->message)));
        return;
      }
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(ours->event));
      return;
    }
    auto network = std::visit(
        [](auto&& e) -> NetworkEvent {
          if constexpr (std::is_same_v<std::decay_t<decltype(e)>, BehaviourEvent<Event>>) {
            throw std::logic_error("unreachable");
          } else {
            return NetworkEvent(std::move(e));
          }
        },
        std::move(event));
    std::lock_guard lock(mutex_);
    network_.push_back(std::move(network));
  }

  Responder responder_;
  std::mutex mutex_;
  std::deque<Event> events_;
  std::vector<NetworkEvent> network_;
  // Last but one, so that it stops before what it records into goes.
  SwarmDriver<Behaviour> driver_;
  const PeerId peer_id_;
};

}  // namespace quibex::p2p::test
