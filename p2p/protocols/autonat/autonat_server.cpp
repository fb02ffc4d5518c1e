// The server side: dialling peers back on their request.

#include "common/async/spawn.hpp"
#include "common/async/time.hpp"
#include "common/log.hpp"
#include "p2p/protocols/autonat/autonat_logger.hpp"
#include "p2p/protocols/autonat/autonat_state.hpp"
#include "p2p/protocols/autonat/dial_back_addresses.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace quibex::p2p::autonat::detail {

namespace asio = boost::asio;

namespace {

using autonat_log::logger;

// The empty address list is what marks a refusal: `serve` tests that and not the error.
Verdict refuse(ResponseError error, std::string text) { return Verdict{{}, error, std::move(text)}; }

DialResponse refusal(const Verdict& verdict) { return DialResponse{verdict.error, verdict.text, std::nullopt}; }

// Dials the peer at `addresses` and waits for the outcome of that connection.
asio::awaitable<DialResponse> dial_back(std::shared_ptr<State> state, PeerId peer, std::vector<Multiaddr> addresses) {
  DialOpts opts;
  opts.peer = peer;
  opts.addresses = std::move(addresses);
  // The peer is connected already, since its request came over a connection, so the dial must not
  // depend on its being disconnected.
  opts.condition = PeerCondition::Always;
  // Keeps the dial to the addresses that `State::judge` let through.
  opts.extend_addresses = false;
  auto dialling = state->dial_backs.dial(*state->context, std::move(opts));
  // The outcome has three layers, unwrapped in order: nothing if time ran out, then empty if the
  // behaviour went away, then the dial's own success or error.
  auto outcome = co_await async::with_timeout(std::move(dialling), state->config.timeout);
  if (!state->alive) co_return DialResponse{};
  if (!outcome) co_return DialResponse{ResponseError::DialError, "dial timed out", {}};
  if (!*outcome) co_return DialResponse{};  // the behaviour went away
  const DialOutcome& dialled = **outcome;
  if (!dialled) co_return DialResponse{ResponseError::DialError, "dial failed: " + dialled.error().display(), {}};
  co_return DialResponse{std::nullopt, "", dialled.value().address};
}

// Writing and closing form one task, so that a single time limit in `serve` covers both.
asio::awaitable<void> reply(ByteStream& stream, std::vector<std::uint8_t> body) {
  co_await write_message(stream, std::move(body));
  co_await stream.close_write();
}

void report_inbound(State& state, InboundProbe probe) {
  logger()->debug("inbound probe: {}", log::escape(probe.debug()));
  state.report(Behaviour::Event(std::move(probe)));
}

}  // namespace

// Decides whether a request is worth a dial and, if so, to which addresses. The rate limits come
// last and only accepted requests are recorded, so a request refused for any reason uses up none
// of the allowance.
Verdict State::judge(const PeerId& peer, ConnectionId connection, const DialRequest& request) {
  // A peer may ask for itself only; otherwise it could direct our dials at somebody else.
  if (request.peer != peer) return refuse(ResponseError::BadRequest, "peer id in DIAL is not the requesting peer");
  const auto known = connections.find(connection);
  if (known == connections.end()) return refuse(ResponseError::InternalError, "unknown connection");
  const Multiaddr& observed = known->second.endpoint.remote_address;
  if (observed.is_relayed()) return refuse(ResponseError::DialRefused, "refusing to dial back over a relayed connection");

  auto addresses = dial_back_addresses(peer, request.addresses, observed, config.only_global_ips, config.max_peer_addresses);
  if (addresses.empty()) return refuse(ResponseError::DialRefused, "no dialable addresses");

  // Entries are appended in time order, so the expired ones are all at the front and the loop can
  // stop at the first that is recent enough.
  const auto now = Clock::now();
  while (!accepted.empty() && now - accepted.front().first >= config.throttle_clients_period) accepted.pop_front();
  if (accepted.size() >= config.throttle_clients_global_max) return refuse(ResponseError::DialRefused, "too many dial-back requests");
  // With the defaults, a fourth request from one peer within a second is refused even though the
  // global limit of 30 leaves room.
  const auto from_peer = std::count_if(accepted.begin(), accepted.end(), [&](const auto& entry) { return entry.second == peer; });
  if (static_cast<std::size_t>(from_peer) >= config.throttle_clients_peer_max) {
    return refuse(ResponseError::DialRefused, "too many dial-back requests from this peer");
  }
  // Recorded before the dial starts, so a dial that later fails counts too.
  accepted.emplace_back(now, peer);
  // The error here goes unused, as `serve` replaces the whole response once there are addresses to
  // dial.
  return Verdict{std::move(addresses), ResponseError::DialRefused, {}};
}

// Handles one inbound stream: read, judge, perhaps dial, reply, report. Reading, dialling and
// replying each get the full timeout, so with the default of 30 seconds a request can take up to
// about 90. `alive` is checked again after each wait.
asio::awaitable<void> serve(std::shared_ptr<State> state, InboundStream inbound) {
  const PeerId peer = inbound.peer;
  const ProbeId probe_id = state->new_probe_id();
  auto read = co_await within(read_message(*inbound.stream), state->config.timeout);
  if (!state->alive) co_return;
  // Without a complete message there is nothing to answer, so the failure is only reported.
  if (!read) {
    report_inbound(*state, InboundProbe{InboundProbe::Error{probe_id, peer, {InboundProbeError::Kind::InboundRequest, read.error(), {}}}});
    co_return;
  }

  auto request = decode_request(*read);
  // A message that arrived whole but does not decode is still answered, with BadRequest and the
  // decoder's text.
  Verdict verdict = request ? state->judge(peer, inbound.connection, *request)
                            : refuse(ResponseError::BadRequest, request.error());
  DialResponse response = refusal(verdict);
  if (!verdict.addresses.empty()) {
    // The event takes a copy of the addresses, which has to happen before the next statement moves
    // them away.
    report_inbound(*state, InboundProbe{InboundProbe::Request{probe_id, peer, verdict.addresses}});
    response = co_await dial_back(state, peer, std::move(verdict.addresses));
    if (!state->alive) co_return;
  }

  auto body = encode_response(response);
  auto sent = co_await within(reply(*inbound.stream, std::move(body)), state->config.timeout);
  if (!state->alive) co_return;
  // A failed send outranks the result of the dial: even if an address connected, the peer was not
  // told, so no Response event is reported.
  if (!sent) {
    report_inbound(*state, InboundProbe{InboundProbe::Error{probe_id, peer, {InboundProbeError::Kind::InboundRequest, sent.error(), {}}}});
  } else if (response.error) {
    logger()->debug("refused or failed a dial-back for {}: {}", peer.to_string(), log::escape(response.status_text));
    report_inbound(*state, InboundProbe{InboundProbe::Error{probe_id, peer, {InboundProbeError::Kind::Response, "", *response.error}}});
  } else {
    report_inbound(*state, InboundProbe{InboundProbe::Response{probe_id, peer, *response.address}});
  }
}

}  // namespace quibex::p2p::autonat::detail
