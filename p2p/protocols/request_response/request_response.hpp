#pragma once
// A generic request-response protocol as a behaviour of the swarm: every request travels on a
// stream of its own, negotiated to one of the behaviour's protocols; the requester writes the
// request and closes its sending side, the responder reads it, hands it to the owner, writes
// the owner's response and closes its side.
//
// Requests to a peer without a connection wait for one dial; requests beyond the stream limit
// of a connection wait for room.
//
// The stream tasks run on their connection's strand, so a message's bytes stay with the
// connection's thread; they come back to the swarm's strand only to hand over a request and to
// report how an exchange ended. Every request ends in exactly one event: its response or an
// outbound failure; every inbound request in a sent response or an inbound failure.

#include "common/async/channel.hpp"
#include "common/async/spawn.hpp"
#include "common/async/time.hpp"
#include "common/result.hpp"
#include "p2p/core/address_book.hpp"
#include "p2p/core/io_error.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/protocols/request_response/codec.hpp"
#include "p2p/protocols/request_response/config.hpp"
#include "p2p/protocols/request_response/events.hpp"
#include "p2p/protocols/request_response/failure.hpp"
#include "p2p/protocols/request_response/logger.hpp"
#include "p2p/protocols/request_response/request_id.hpp"
#include "p2p/protocols/request_response/response_channel.hpp"
#include "p2p/swarm/behaviour.hpp"
#include "p2p/transport/lazy_select_stream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace quibex::p2p::request_response {

template <Codec C>
class RequestResponse final : public NetworkBehaviour {
 public:
  using Request = typename C::Request;
  using Response = typename C::Response;
  using Event = request_response::Event<Request, Response>;

  explicit RequestResponse(std::vector<ProtocolEntry> protocols, Config config = {}, C codec = C())
      : state_(std::make_shared<State>(std::move(codec), config)) {
    for (auto& entry : protocols) {
      if (entry.support != ProtocolSupport::Outbound) state_->inbound_protocols.push_back(entry.name);
      if (entry.support != ProtocolSupport::Inbound) state_->outbound_protocols.push_back(entry.name);
    }
  }

  // Runs on the swarm's strand, like every other call. Stream tasks still running stop at
  // their next step and report nothing.
  ~RequestResponse() override {
    state_->alive = false;
    for (auto& [id, connection] : state_->connections) cancel_tasks(connection);
  }

  RequestResponse(const RequestResponse&) = delete;
  RequestResponse& operator=(const RequestResponse&) = delete;

  // Sends `request` to `peer`, dialling it first when no connection exists. The outcome is a
  // Message with the response or an OutboundFailure event under the returned id.
  OutboundRequestId send_request(const PeerId& peer, Request request) {
    State& s = *state_;
    const OutboundRequestId id{s.next_outbound++};
    Waiting waiting{id, std::move(request)};
    if (auto connection = least_busy_connection(peer)) {
      submit(state_, *connection, std::move(waiting));
      return id;
    }
    auto& queued = s.queued[peer];
    queued.requests.push_back(std::move(waiting));
    // One dial per batch: a second one while the first runs would be refused and fail the
    // whole batch.
    if (!queued.dialing) {
      queued.dialing = true;
      s.push(Output(std::in_place_index<1>, SwarmAction(DialAction{DialOpts::to_peer(peer)})));
    }
    return id;
  }

  // Answers every inbound request where its stream was read, on that connection's executor,
  // instead of reporting it: a request that the owner can answer without its own state (a
  // chunk read from a folder) then never crosses to the swarm's strand and back. `answer`
  // must be safe to call on any thread. Set it before the first connection.
  void answer_inline(std::function<Response(const PeerId&, const Request&)> answer) {
    state_->answer_inline = std::move(answer);
  }

  // Hands the response to the stream that carried the request. Gives the response back when
  // that stream is gone (it failed, timed out or its connection closed).
  Result<void, Response> send_response(ResponseChannel<Response> channel, Response response) {
    auto returned = channel.deliver(std::move(response));
    if (returned) return fail(std::move(*returned));
    return {};
  }

  // An address at which `peer` may be dialled when a request needs a connection to it.
  void add_address(const PeerId& peer, const Multiaddr& address) {
    state_->addresses.add(peer, address);
  }

  PollResult<Event> poll() {
    auto& out = state_->out;
    if (out.empty()) return std::nullopt;
    PollResult<Event> next(std::move(out.front()));
    out.pop_front();
    return next;
  }

  // NetworkBehaviour

  void attach(SwarmContext& context) override {
    state_->context = &context;
    state_->home = context.executor();
  }

  void on_swarm_event(const FromSwarm& event) override {
    if (const auto* established = std::get_if<ConnectionEstablished>(&event)) {
      on_connection_established(*established);
    } else if (const auto* closed = std::get_if<ConnectionClosed>(&event)) {
      on_connection_closed(*closed);
    } else if (const auto* failed = std::get_if<OutgoingConnectionError>(&event)) {
      on_dial_failure(*failed);
    }
  }

  Result<std::vector<Multiaddr>, ConnectionDenied> extra_dial_addresses(ConnectionId /*connection*/,
                                                                         const std::optional<PeerId>& peer,
                                                                         std::span<const Multiaddr> addresses,
                                                                         Endpoint /*role*/) override {
    std::vector<Multiaddr> extra;
    if (!peer) return extra;
    for (const auto& address : state_->addresses.addresses(*peer)) {
      if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) extra.push_back(address);
    }
    return extra;
  }

  std::vector<std::string> inbound_protocols(ConnectionId /*connection*/) const override {
    return state_->inbound_protocols;
  }

  void on_inbound_stream(InboundStream inbound) override {
    State& s = *state_;
    auto found = s.connections.find(inbound.connection);
    if (found == s.connections.end()) found = s.connections.emplace(inbound.connection, Connection(inbound.peer, false)).first;
    Connection& connection = found->second;
    if (connection.streams >= s.config.max_concurrent_streams) {
      detail::logger()->debug("dropping an inbound request stream from {}: {} request streams already open",
                              inbound.peer.to_string(), connection.streams);
      inbound.stream->reset();
      return;
    }
    ++connection.streams;
    const InboundRequestId id{s.next_inbound++};
    auto cancel = std::make_shared<boost::asio::cancellation_signal>();
    auto [sender, receiver] = async::make_channel<Box>(1);
    auto response = std::make_shared<async::Receiver<Box>>(std::move(receiver));
    const auto executor = s.context->connection_executor(inbound.connection);
    connection.inbound.emplace(id, Task{executor, cancel, response});
    spawn(executor, std::move(cancel),
          run_inbound(state_, inbound.connection, inbound.peer, id, std::move(inbound.stream), std::move(sender),
                      std::move(response)),
          "request-response inbound request");
  }

  bool keep_alive(ConnectionId connection) const override {
    auto found = state_->connections.find(connection);
    return found != state_->connections.end() && (found->second.streams > 0 || !found->second.waiting.empty());
  }

 private:
  using Output = std::variant<Event, SwarmAction>;
  using Box = detail::ResponseBox<Response>;

  struct Waiting {
    OutboundRequestId id;
    Request request;
  };
  // A running stream task, cancelled when its connection or the behaviour goes away.
  struct Task {
    boost::asio::any_io_executor executor;  // where it runs, and where its signal is emitted
    std::shared_ptr<boost::asio::cancellation_signal> cancel;
    // For inbound requests: where the owner's response goes. Closed as soon as the request
    // is reported failed, so that a response offered afterwards comes back to its sender.
    std::shared_ptr<async::Receiver<Box>> response;
  };
  struct Connection {
    Connection(PeerId remote, bool through_relay) : peer(std::move(remote)), relayed(through_relay) {}
    PeerId peer;
    bool relayed = false;  // a circuit has limits and an extra hop: the last choice
    std::size_t streams = 0;      // request streams open, inbound and outbound
    std::deque<Waiting> waiting;  // outbound requests waiting for room
    std::map<OutboundRequestId, Task> outbound;
    std::map<InboundRequestId, Task> inbound;
  };
  // Requests for a peer without a connection.
  struct Queued {
    std::vector<Waiting> requests;
    bool dialing = false;
  };

  struct State {
    State(C c, Config cfg) : codec(std::move(c)), config(cfg) {}

    void push(Output output) {
      out.push_back(std::move(output));
      if (context != nullptr) context->wake();
    }
    void report(Event event) { push(Output(std::in_place_index<0>, std::move(event))); }

    bool alive = true;  // cleared by the behaviour's destructor
    SwarmContext* context = nullptr;
    // The swarm's strand, kept apart from the context so that a task that outlives the swarm
    // can still post its report (which then finds `alive` cleared).
    boost::asio::any_io_executor home;
    const C codec;
    const Config config;
    std::vector<std::string> inbound_protocols;
    std::vector<std::string> outbound_protocols;
    std::function<Response(const PeerId&, const Request&)> answer_inline;
    std::unordered_map<ConnectionId, Connection> connections;
    std::unordered_map<PeerId, Queued> queued;
    AddressBook addresses;
    std::deque<Output> out;
    std::uint64_t next_outbound = 1;
    std::uint64_t next_inbound = 1;
  };

  // ---- connections ------------------------------------------------------------------------

  // A direct connection before a relayed one, then the one with the fewest requests.
  std::optional<ConnectionId> least_busy_connection(const PeerId& peer) const {
    std::optional<ConnectionId> best;
    std::tuple<bool, std::size_t, ConnectionId> best_key;
    for (const auto& [id, connection] : state_->connections) {
      if (connection.peer != peer) continue;
      const auto key = std::make_tuple(connection.relayed, connection.streams + connection.waiting.size(), id);
      if (!best || key < best_key) {
        best = id;
        best_key = key;
      }
    }
    return best;
  }

  void on_connection_established(const ConnectionEstablished& established) {
    State& s = *state_;
    const bool relayed = established.endpoint.remote_address.is_relayed();
    // A stream may have come in before the connection was reported, without its address.
    auto& connection = s.connections.try_emplace(established.connection, Connection(established.peer, relayed)).first->second;
    connection.relayed = relayed;
    auto queued = s.queued.find(established.peer);
    if (queued == s.queued.end()) return;
    auto requests = std::move(queued->second.requests);
    s.queued.erase(queued);
    for (auto& waiting : requests) submit(state_, established.connection, std::move(waiting));
  }

  void on_connection_closed(const ConnectionClosed& closed) {
    State& s = *state_;
    auto found = s.connections.find(closed.connection);
    if (found == s.connections.end()) return;
    Connection gone = std::move(found->second);
    s.connections.erase(found);
    cancel_tasks(gone);
    std::vector<OutboundRequestId> outbound;
    for (const auto& [id, task] : gone.outbound) outbound.push_back(id);
    for (const auto& waiting : gone.waiting) outbound.push_back(waiting.id);
    std::sort(outbound.begin(), outbound.end());
    for (const auto id : outbound) {
      s.report(event::OutboundFailure{gone.peer, closed.connection, id,
                                      OutboundFailure::of(OutboundFailure::Kind::ConnectionClosed)});
    }
    for (const auto& [id, task] : gone.inbound) {
      s.report(event::InboundFailure{gone.peer, closed.connection, id,
                                     InboundFailure::of(InboundFailure::Kind::ConnectionClosed)});
    }
  }

  void on_dial_failure(const OutgoingConnectionError& failed) {
    if (!failed.peer) return;
    // Another dial of the peer is under way (or a connection came up): that one decides.
    if (failed.error.kind == DialError::Kind::DialPeerConditionFalse) return;
    State& s = *state_;
    auto queued = s.queued.find(*failed.peer);
    if (queued == s.queued.end()) return;
    auto requests = std::move(queued->second.requests);
    s.queued.erase(queued);
    detail::logger()->debug("dial of {} failed with {} requests waiting: {}", failed.peer->to_string(),
                            requests.size(), failed.error.debug());
    for (const auto& waiting : requests) {
      s.report(event::OutboundFailure{*failed.peer, std::nullopt, waiting.id,
                                      OutboundFailure::of(OutboundFailure::Kind::DialFailure)});
    }
  }

  // A task's signal is emitted on the task's own strand; the response channel is closed at
  // once (it is safe from any thread), so a response offered from now on comes back.
  static void cancel_tasks(Connection& connection) {
    auto cancel = [](const Task& task) {
      boost::asio::post(task.executor,
                        [signal = task.cancel] { signal->emit(boost::asio::cancellation_type::terminal); });
    };
    for (auto& [id, task] : connection.outbound) cancel(task);
    for (auto& [id, task] : connection.inbound) {
      task.response->close();
      cancel(task);
    }
  }

  // ---- stream tasks -----------------------------------------------------------------------

  static void spawn(const boost::asio::any_io_executor& executor,
                    std::shared_ptr<boost::asio::cancellation_signal> cancel, boost::asio::awaitable<void> task,
                    const char* what) {
    // Started in a turn of its own (see async::spawn_detached_apart), so that none of it runs
    // inside the swarm's turn; a cancellation posted later still finds it started.
    boost::asio::defer(executor, [executor, cancel = std::move(cancel), task = std::move(task), what]() mutable {
      auto slot = cancel->slot();
      // The handler keeps the signal alive for as long as the task may look at its slot.
      boost::asio::co_spawn(executor, std::move(task),
                            boost::asio::bind_cancellation_slot(slot, [cancel, what](std::exception_ptr error) {
                              if (error) async::log_task_failure(what, error);
                            }));
    });
  }

  // Sends at once when the connection has room for another stream, else queues.
  static void submit(const std::shared_ptr<State>& state, ConnectionId connection_id, Waiting waiting) {
    Connection& connection = state->connections.at(connection_id);
    if (connection.streams < state->config.max_concurrent_streams) {
      start_outbound(state, connection_id, connection, std::move(waiting));
    } else {
      connection.waiting.push_back(std::move(waiting));
    }
  }

  static void start_outbound(const std::shared_ptr<State>& state, ConnectionId connection_id, Connection& connection,
                             Waiting waiting) {
    ++connection.streams;
    auto cancel = std::make_shared<boost::asio::cancellation_signal>();
    const auto executor = state->context->connection_executor(connection_id);
    connection.outbound.emplace(waiting.id, Task{executor, cancel, nullptr});
    // A single protocol needs no answer before the request goes: negotiated lazily.
    auto opening = state->outbound_protocols.size() == 1
                       ? state->context->open_stream_lazily(connection_id, state->outbound_protocols.front())
                       : state->context->open_stream(connection_id, state->outbound_protocols);
    spawn(executor, std::move(cancel),
          run_outbound(state, connection_id, waiting.id, std::move(opening), std::move(waiting.request)),
          "request-response outbound request");
  }

  // A stream task ended: its slot goes to the next waiting request.
  static void release_stream(const std::shared_ptr<State>& state, ConnectionId connection_id,
                             Connection& connection) {
    --connection.streams;
    while (connection.streams < state->config.max_concurrent_streams && !connection.waiting.empty()) {
      Waiting next = std::move(connection.waiting.front());
      connection.waiting.pop_front();
      start_outbound(state, connection_id, connection, std::move(next));
    }
  }

  using Opening = boost::asio::awaitable<Result<std::unique_ptr<SwarmStream>, OpenStreamError>>;

  static boost::asio::awaitable<void> run_outbound(std::shared_ptr<State> state, ConnectionId connection,
                                                   OutboundRequestId id, Opening opening, Request request) {
    Result<Response, OutboundFailure> result = fail(OutboundFailure::of(OutboundFailure::Kind::Timeout));
    try {
      auto exchange = exchange_outbound(state, std::move(opening), std::move(request));
      auto outcome = co_await async::with_timeout(std::move(exchange), state->config.request_timeout);
      if (outcome) result = std::move(*outcome);
    } catch (const std::exception& e) {
      // Cancelled because the connection or the behaviour went away (already reported), or
      // a fault of the codec.
      result = fail(OutboundFailure{OutboundFailure::Kind::Io, IoError::custom(IoErrorKind::Other, e.what())});
    }
    boost::asio::defer(state->home, [state, connection, id, result = std::move(result)]() mutable {
      finish_outbound(state, connection, id, std::move(result));
    });
  }

  static boost::asio::awaitable<Result<Response, OutboundFailure>> exchange_outbound(std::shared_ptr<State> state,
                                                                                     Opening opening,
                                                                                     Request request) {
    auto opened = co_await std::move(opening);
    if (!opened) co_return fail(OutboundFailure::from_open(opened.error()));
    std::unique_ptr<SwarmStream> stream = std::move(opened).value();
    const std::string protocol = stream->protocol();
    std::optional<IoError> error;
    try {
      auto writing = state->codec.write_request(protocol, *stream, std::move(request));
      auto written = co_await std::move(writing);
      if (written) {
        auto reading = state->codec.read_response(protocol, *stream);
        auto read = co_await std::move(reading);
        if (read) co_return std::move(read).value();
        error = std::move(read).error();
      } else {
        error = std::move(written).error();
      }
    } catch (const IoException& e) {
      error = e.error();
    }
    stream->reset();
    // A lazily negotiated stream hears of a refusal only when it reads the response.
    if (is_protocol_refused(*error)) co_return fail(OutboundFailure::of(OutboundFailure::Kind::UnsupportedProtocols));
    co_return fail(OutboundFailure::from_io(std::move(*error)));
  }

  static void finish_outbound(const std::shared_ptr<State>& state, ConnectionId connection_id, OutboundRequestId id,
                              Result<Response, OutboundFailure> result) {
    State& s = *state;
    if (!s.alive) return;
    auto found = s.connections.find(connection_id);
    if (found == s.connections.end()) return;  // closed; its requests were failed then
    Connection& connection = found->second;
    if (connection.outbound.erase(id) > 0) {
      if (result) {
        s.report(event::Message<Request, Response>{
            connection.peer, connection_id, event::ResponseMessage<Response>{id, std::move(result).value()}});
      } else {
        detail::logger()->debug("request {} to {} failed: {}", id.debug(), connection.peer.to_string(),
                                result.error().debug());
        s.report(event::OutboundFailure{connection.peer, connection_id, id, std::move(result).error()});
      }
    }
    release_stream(state, connection_id, connection);
  }

  static boost::asio::awaitable<void> run_inbound(std::shared_ptr<State> state, ConnectionId connection,
                                                  PeerId peer, InboundRequestId id,
                                                  std::unique_ptr<SwarmStream> stream, async::Sender<Box> sender,
                                                  std::shared_ptr<async::Receiver<Box>> response) {
    std::optional<InboundFailure> failure;
    try {
      // One limit for the whole exchange, reading to writing: a time limit per step would cost
      // a timer task per step on every request.
      auto serving = serve(state, connection, std::move(peer), id, *stream, std::move(sender), response);
      auto served = co_await async::with_timeout(std::move(serving), state->config.request_timeout);
      failure = served ? std::move(*served) : InboundFailure::of(InboundFailure::Kind::Timeout);
    } catch (const IoException& e) {
      failure = InboundFailure::from_io(e.error());
    } catch (const std::exception& e) {
      // As for outbound: a cancellation (already reported) or a fault of the codec.
      failure = InboundFailure{InboundFailure::Kind::Io, IoError::custom(IoErrorKind::Other, e.what())};
    }
    if (failure) stream->reset();
    response->close();
    boost::asio::defer(state->home, [state, connection, id, failure = std::move(failure)]() mutable {
      finish_inbound(state, connection, id, std::move(failure));
    });
  }

  // Reads the request, waits for the owner's response and writes it; nothing when it went out.
  static boost::asio::awaitable<std::optional<InboundFailure>> serve(std::shared_ptr<State> state,
                                                                     ConnectionId connection, PeerId peer,
                                                                     InboundRequestId id, SwarmStream& stream,
                                                                     async::Sender<Box> sender,
                                                                     std::shared_ptr<async::Receiver<Box>> receiver) {
    const std::string protocol = stream.protocol();
    auto reading = state->codec.read_request(protocol, stream);
    auto read = co_await std::move(reading);
    if (!read) co_return InboundFailure::from_io(std::move(read).error());
    if (state->answer_inline) {
      auto writing = state->codec.write_response(protocol, stream, state->answer_inline(peer, *read));
      auto written = co_await std::move(writing);
      if (!written) co_return InboundFailure::from_io(std::move(written).error());
      co_return std::nullopt;
    }

    // When nobody may hear of the request any more the response channel closes and the wait
    // below ends at once; whatever it then reports is dropped, as the request is not known.
    boost::asio::defer(state->home, [state, connection, peer = std::move(peer), id, request = std::move(read).value(),
                                    sender = std::move(sender), receiver]() mutable {
      if (!hand_over(state, connection, std::move(peer), id, std::move(request), std::move(sender))) receiver->close();
    });
    auto receiving = receiver->async_receive(boost::asio::use_awaitable);
    std::optional<Box> box = co_await std::move(receiving);
    if (!box || !*box || !**box) co_return InboundFailure::of(InboundFailure::Kind::ResponseOmission);
    receiver->close();

    auto writing = state->codec.write_response(protocol, stream, std::move(***box));
    auto written = co_await std::move(writing);
    if (!written) co_return InboundFailure::from_io(std::move(written).error());
    co_return std::nullopt;
  }

  // Reports the request to the owner with the channel for its response; false when nobody
  // may hear of it any more.
  static bool hand_over(const std::shared_ptr<State>& state, ConnectionId connection, PeerId peer,
                        InboundRequestId id, Request request, async::Sender<Box> sender) {
    State& s = *state;
    if (!s.alive) return false;
    auto found = s.connections.find(connection);
    if (found == s.connections.end() || found->second.inbound.count(id) == 0) return false;
    s.report(event::Message<Request, Response>{
        std::move(peer), connection,
        event::RequestMessage<Request, Response>{id, std::move(request), ResponseChannel<Response>(std::move(sender))}});
    return true;
  }

  static void finish_inbound(const std::shared_ptr<State>& state, ConnectionId connection_id, InboundRequestId id,
                             std::optional<InboundFailure> failure) {
    State& s = *state;
    if (!s.alive) return;
    auto found = s.connections.find(connection_id);
    if (found == s.connections.end()) return;
    Connection& connection = found->second;
    if (connection.inbound.erase(id) > 0) {
      if (failure) {
        detail::logger()->debug("inbound request {} from {} failed: {}", id.debug(), connection.peer.to_string(),
                                failure->debug());
        s.report(event::InboundFailure{connection.peer, connection_id, id, std::move(*failure)});
      } else {
        s.report(event::ResponseSent{connection.peer, connection_id, id});
      }
    }
    release_stream(state, connection_id, connection);
  }

  std::shared_ptr<State> state_;
};

}  // namespace quibex::p2p::request_response
