/*
 * Sends registrations, unregistrations and discoveries as requests and files what each was about
 * under its request id. Behaviour::poll drives the request layer, matches a response or failure to
 * its pending entry and queues the event to return. Discovered addresses are kept with a deadline
 * for later dials, and a detached task removes them when it passes. That task shares the State
 * with the behaviour, and attach must have run before responses are handled, since it creates the
 * timer they use.
 */
#include "p2p/protocols/rendezvous/rendezvous_client.hpp"

#include "common/async/spawn.hpp"
#include "common/log.hpp"
#include "p2p/core/peer_record.hpp"
#include "p2p/protocols/rendezvous/rendezvous_codec.hpp"
#include "p2p/protocols/rendezvous/rendezvous_logger.hpp"
#include "p2p/protocols/rendezvous/rendezvous_response.hpp"
#include "p2p/protocols/request_response/request_response.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

namespace quibex::p2p::rendezvous {

namespace asio = boost::asio;
namespace rr = request_response;
using Clock = std::chrono::steady_clock;

namespace {

using rendezvous_log::logger;

// A point may grant any ttl; past this one the deadline would be further off than the clock
// can count, and nobody waits that long anyway.
constexpr std::uint64_t kMaxTrackedTtl = 365ull * 24 * 60 * 60;

std::uint64_t unix_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

}  // namespace

namespace detail {

using Requests = rr::RequestResponse<Codec>;

// What the event needs besides the response; the ttl asked for is kept because register_outcome is
// given it along with the answer.
struct PendingRegister {
  Namespace ns;
  PeerId node;
  std::optional<std::uint64_t> ttl;
};
struct PendingDiscover {
  std::optional<Namespace> ns;
  PeerId node;
};
struct PendingUnregister {
  Namespace ns;
  PeerId node;
};
using Pending = std::variant<PendingRegister, PendingDiscover, PendingUnregister>;

// The addresses of one discovered registration, offered for dials until it expires.
struct Known {
  std::vector<Multiaddr> addresses;
  Clock::time_point expires;
};

// Owned jointly by the behaviour and the expiry task, so the task can still read alive after the
// behaviour is gone.
struct State {
  explicit State(Keypair key)
      : identity(std::move(key)),
        requests(std::in_place, std::vector<rr::ProtocolEntry>{{std::string(kProtocol), rr::ProtocolSupport::Outbound}}) {}

  void report(Event event) {
    events.push_back(std::move(event));
    // Before attach there is no swarm to wake, and the event waits in the queue.
    if (context != nullptr) context->wake();
  }

  // Strictly increasing, so that a point takes a newer record even within the same second.
  std::uint64_t next_seq() {
    // With last_seq at 1700, a second record within second 1700 gets 1701. If the clock then steps
    // back to 1690, the next gets 1702.
    last_seq = std::max(unix_seconds(), last_seq + 1);
    return last_seq;
  }

  // Keyed by peer and namespace, so a repeated discovery replaces the addresses and deadline of
  // the earlier one. Needs the timer made by attach.
  void remember(const Registration& registration) {
    // A granted ttl of 40,000,000 seconds is tracked as 31,536,000, which is 365 days.
    const auto ttl = std::chrono::seconds(std::min(registration.ttl, kMaxTrackedTtl));
    const auto expires = Clock::now() + ttl;
    discovered[{registration.record.peer, registration.ns.text()}] = Known{registration.record.addresses, expires};
    // Pulls the expiry task forward; it re-arms for the earliest deadline when it wakes.
    if (expires < expiry->expiry()) expiry->expires_at(expires);
  }

  // Drops the entries that are due and, in the same pass, finds the earliest deadline among the
  // rest.
  void forget_expired() {
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (auto it = discovered.begin(); it != discovered.end();) {
      if (it->second.expires <= now) {
        logger()->debug("rendezvous registration of {} in {} expired", it->first.first.to_string(),
                        log::escape(it->first.second));
        // Reported before the erase, while the key is still valid. The event names only the peer,
        // so a peer expiring in two namespaces gives two events.
        report(Expired{it->first.first});
        it = discovered.erase(it);
      } else {
        next = std::min(next, it->second.expires);
        ++it;
      }
    }
    // With nothing left this is the clock's maximum, which parks the task until remember sets a
    // nearer deadline.
    expiry->expires_at(next);
  }

  Keypair identity;
  // Reset by the behaviour's destructor, which must be the last to see it.
  std::optional<Requests> requests;
  SwarmContext* context = nullptr;
  bool alive = true;
  std::unordered_map<rr::OutboundRequestId, Pending> pending;
  // Sorted by peer first, so one peer's namespaces lie side by side; extra_dial_addresses relies
  // on that.
  std::map<std::pair<PeerId, std::string>, Known> discovered;
  std::deque<Event> events;
  std::unique_ptr<asio::steady_timer> expiry;
  std::uint64_t last_seq = 0;
};

namespace {

asio::awaitable<void> expire_registrations(std::shared_ptr<State> state) {
  while (state->alive) {
    boost::system::error_code ignored;
    // The error is ignored because cancelling is how both a moved deadline and the destructor wake
    // this task; alive tells which it was.
    co_await state->expiry->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (!state->alive) co_return;
    state->forget_expired();
  }
}

void answer(State& s, PendingRegister pending, const Codec::Response& response) {
  auto outcome = register_outcome(response, pending.ttl);
  if (outcome) {
    s.report(Registered{std::move(pending.node), std::move(pending.ns), *outcome});
  } else {
    s.report(RegisterFailed{std::move(pending.node), std::move(pending.ns), outcome.error()});
  }
}

void answer(State& s, PendingDiscover pending, const Codec::Response& response) {
  auto outcome = discover_outcome(response, pending.ns);
  if (!outcome) {
    s.report(DiscoverFailed{std::move(pending.node), std::move(pending.ns), outcome.error()});
    return;
  }
  // Must precede the report, which moves the registrations away; it also makes the addresses
  // available for dials before the event is seen.
  for (const auto& registration : outcome->registrations) s.remember(registration);
  s.report(Discovered{std::move(pending.node), std::move(outcome->registrations), std::move(outcome->cookie)});
}

// An unregistration ends without an event, so an answer to one is only logged.
void answer(State& /*s*/, PendingUnregister pending, const Codec::Response& response) {
  if (response) {
    logger()->debug("rendezvous point {} answered an unregistration from {}", pending.node.to_string(),
                    log::escape(pending.ns.text()));
  }
}

// The overloads of failed cover requests that got no response; both kinds that report use
// Unavailable, the same code a point can send itself.
void failed(State& s, PendingRegister pending) {
  s.report(RegisterFailed{std::move(pending.node), std::move(pending.ns), ErrorCode::Unavailable});
}
void failed(State& s, PendingDiscover pending) {
  s.report(DiscoverFailed{std::move(pending.node), std::move(pending.ns), ErrorCode::Unavailable});
}
void failed(State& /*s*/, PendingUnregister /*pending*/) {}

// Removes the entry as it is taken, so one request is settled at most once. An unknown id gives
// nothing and the callers ignore it.
std::optional<Pending> take_pending(State& s, rr::OutboundRequestId id) {
  auto found = s.pending.find(id);
  if (found == s.pending.end()) return std::nullopt;
  Pending pending = std::move(found->second);
  s.pending.erase(found);
  return pending;
}

void on_request_event(State& s, Requests::Event event) {
  using Message = rr::event::Message<Codec::Request, Codec::Response>;
  if (auto* message = std::get_if<Message>(&event)) {
    auto* response = std::get_if<rr::event::ResponseMessage<Codec::Response>>(&message->message);
    // A message that is not a response has no pending entry to settle.
    if (response == nullptr) return;
    auto pending = take_pending(s, response->request_id);
    if (!pending) return;
    // The type of the pending entry picks the overload: a PendingDiscover goes to the answer that
    // remembers registrations.
    std::visit([&](auto&& p) { answer(s, std::move(p), response->response); }, std::move(*pending));
  } else if (auto* failure = std::get_if<rr::event::OutboundFailure>(&event)) {
    auto pending = take_pending(s, failure->request_id);
    if (!pending) return;
    logger()->debug("rendezvous request to {} failed: {}", failure->peer.to_string(), failure->error.debug());
    std::visit([&](auto&& p) { failed(s, std::move(p)); }, std::move(*pending));
  }
}

}  // namespace
}  // namespace detail

Behaviour::Behaviour(Keypair identity) : state_(std::make_shared<detail::State>(std::move(identity))) {}

// The flag is cleared before the timer is cancelled, so the expiry task wakes to find it false and
// returns, releasing its share of the state.
Behaviour::~Behaviour() {
  state_->alive = false;
  state_->requests.reset();
  if (state_->expiry) state_->expiry->cancel();
}

Result<void, RegisterError> Behaviour::register_at(Namespace ns, PeerId rendezvous_node,
                                                   std::optional<std::uint64_t> ttl) {
  auto& s = *state_;
  std::vector<Multiaddr> addresses;
  if (s.context != nullptr) addresses = s.context->external_addresses();
  // Also covers a behaviour not yet attached: without a context the list stays empty, so the
  // context can be dereferenced below.
  if (addresses.empty()) return fail(RegisterError::NoExternalAddresses);

  // The sequence number is used up even if a later step fails, which leaves a gap but keeps the
  // order.
  PeerRecord record{PeerId::from_public_key(s.identity.public_key()), s.next_seq(), std::move(addresses)};
  // The record is signed with this identity, so it can only speak for the node if both have the
  // same peer id.
  if (record.peer != s.context->local_peer_id()) {
    logger()->warn("cannot register at {}: the rendezvous identity is not this node's", rendezvous_node.to_string());
    return fail(RegisterError::FailedToMakeRecord);
  }
  wire::Register request;
  try {
    request.signed_peer_record = seal_peer_record(record, s.identity);
  } catch (const std::exception& e) {
    logger()->warn("cannot sign a peer record: {}", log::escape(e.what()));
    return fail(RegisterError::FailedToMakeRecord);
  }
  request.ns = ns.text();
  request.ttl = ttl;
  const auto id = s.requests->send_request(rendezvous_node, wire::Message(std::move(request)));
  // Filed after sending because the id is known only then. Responses are handled in poll, so none
  // can be looked up before this entry exists.
  s.pending.emplace(id, detail::PendingRegister{std::move(ns), std::move(rendezvous_node), ttl});
  return {};
}

void Behaviour::unregister(Namespace ns, PeerId rendezvous_node) {
  auto& s = *state_;
  const auto id = s.requests->send_request(rendezvous_node, wire::Message(wire::Unregister{ns.text()}));
  s.pending.emplace(id, detail::PendingUnregister{std::move(ns), std::move(rendezvous_node)});
}

void Behaviour::discover(std::optional<Namespace> ns, std::optional<Cookie> cookie,
                         std::optional<std::uint64_t> limit, PeerId rendezvous_node) {
  auto& s = *state_;
  wire::Discover request;
  if (ns) request.ns = ns->text();
  request.limit = limit;
  // Only the cookie's bytes are sent; the namespace in the request comes from ns alone.
  if (cookie) request.cookie = std::move(cookie->bytes);
  const auto id = s.requests->send_request(rendezvous_node, wire::Message(std::move(request)));
  s.pending.emplace(id, detail::PendingDiscover{std::move(ns), std::move(rendezvous_node)});
}

// Queued events go first, then the request layer is asked. Its actions are passed straight on,
// while its events may or may not queue one of ours, hence the loop. Nothing is returned only when
// both have run dry.
PollResult<Event> Behaviour::poll() {
  auto& s = *state_;
  using Output = std::variant<Event, SwarmAction>;
  for (;;) {
    if (auto next = poll_queue<Event>(s.events)) return next;
    auto inner = s.requests->poll();
    if (!inner) return std::nullopt;
    if (inner->index() == 1) return Output(std::in_place_index<1>, std::get<1>(std::move(*inner)));
    detail::on_request_event(s, std::get<0>(std::move(*inner)));
  }
}

void Behaviour::attach(SwarmContext& context) {
  auto& s = *state_;
  s.context = &context;
  s.requests->attach(context);
  // The timer must exist before the task is spawned, as the task waits on it first thing; the
  // maximum deadline keeps it asleep until something is discovered.
  s.expiry = std::make_unique<asio::steady_timer>(context.executor());
  s.expiry->expires_at(Clock::time_point::max());
  async::spawn_detached(context.executor(), detail::expire_registrations(state_), "rendezvous expiry");
}

void Behaviour::on_swarm_event(const FromSwarm& event) { state_->requests->on_swarm_event(event); }

Result<std::vector<Multiaddr>, ConnectionDenied> Behaviour::extra_dial_addresses(ConnectionId /*connection*/,
                                                                                 const std::optional<PeerId>& peer,
                                                                                 std::span<const Multiaddr> addresses,
                                                                                 Endpoint /*role*/) {
  std::vector<Multiaddr> extra;
  if (!peer) return extra;
  const auto& discovered = state_->discovered;
  // The empty string sorts before any other text, so the search lands on the peer's first
  // namespace, and the loop stops at the next peer.
  for (auto it = discovered.lower_bound({*peer, std::string()}); it != discovered.end() && it->first.first == *peer;
       ++it) {
    for (const auto& address : it->second.addresses) {
      const bool named = std::find(addresses.begin(), addresses.end(), address) != addresses.end();
      // Skips what the dial already has and what another namespace gave. With A and B known in one
      // namespace, B and C in another, and A already in the dial, the result is B and C.
      if (!named && std::find(extra.begin(), extra.end(), address) == extra.end()) extra.push_back(address);
    }
  }
  return extra;
}

bool Behaviour::keep_alive(ConnectionId connection) const { return state_->requests->keep_alive(connection); }

}  // namespace quibex::p2p::rendezvous
