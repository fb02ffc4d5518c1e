// The client side: asking connected peers to dial us back, and what we make of their answers.

#include "common/log.hpp"
#include "p2p/protocols/autonat/autonat_logger.hpp"
#include "p2p/protocols/autonat/autonat_state.hpp"
#include "p2p/protocols/autonat/dial_back_addresses.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace quibex::p2p::autonat::detail {

namespace asio = boost::asio;

namespace {

using autonat_log::logger;

// The text is built before the move on the next line, because the queue takes the probe over and
// leaves nothing here to print.
void report_outbound(State& state, OutboundProbe probe) {
  logger()->debug("outbound probe: {}", log::escape(probe.debug()));
  state.report(Behaviour::Event(std::move(probe)));
}

// One request and one answer over a fresh stream. Every failure leaves as an exception, be it a
// stream that will not open, a broken read or an answer that does not decode; `within` turns it
// into the text that `probe` reports. The stream is owned by this coroutine, so it lives exactly
// as long as the exchange.
asio::awaitable<DialResponse> exchange(SwarmContext* context, ConnectionId connection, DialRequest request) {
  std::vector<std::string> protocols{kProtocol};
  auto opened = co_await context->open_stream(connection, std::move(protocols));
  if (!opened) throw std::runtime_error("failed to open an autonat stream: " + opened.error().debug());
  std::unique_ptr<SwarmStream> stream = std::move(opened).value();
  auto body = encode_request(request);
  co_await write_message(*stream, std::move(body));
  // The request is whole: closing our side now lets the server close its own once it has
  // answered. A stream dropped open would be reset, and a server that is slow to close after its
  // answer would count the probe as failed.
  co_await stream->close_write();
  auto answer = co_await read_message(*stream);
  auto response = decode_response(answer);
  if (!response) throw_invalid_data(response.error());
  co_return std::move(response).value();
}

// One probe from start to end. Each way out has reported an event under the same probe id, except
// when the behaviour goes away during the exchange. Having no addresses or no server says nothing
// about reachability, so those exits leave status and confidence alone.
asio::awaitable<void> probe(std::shared_ptr<State> state) {
  const ProbeId probe_id = state->new_probe_id();
  auto addresses = state->probe_addresses();
  if (addresses.empty()) {
    report_outbound(*state, OutboundProbe{OutboundProbe::Error{probe_id, std::nullopt, {OutboundProbeError::Kind::NoAddresses, "", {}}}});
    co_return;
  }
  const auto server = state->pick_server();
  if (!server) {
    report_outbound(*state, OutboundProbe{OutboundProbe::Error{probe_id, std::nullopt, {OutboundProbeError::Kind::NoServer, "", {}}}});
    co_return;
  }
  const PeerId peer = server->first;
  // Noted before the exchange rather than after it, so a server that fails or times out is
  // throttled like one that answers.
  state->last_asked[peer] = Clock::now();
  report_outbound(*state, OutboundProbe{OutboundProbe::Request{probe_id, peer}});

  DialRequest request{state->local, std::move(addresses)};
  auto answer = co_await within(exchange(state->context, server->second, std::move(request)), state->config.timeout);
  // The shared pointer keeps the state itself valid across the wait, but not the behaviour behind
  // it, so nothing may be reported or changed once `alive` is false.
  if (!state->alive) co_return;
  if (!answer) {
    report_outbound(*state, OutboundProbe{OutboundProbe::Error{probe_id, peer, {OutboundProbeError::Kind::OutboundRequest, answer.error(), {}}}});
    co_return;
  }
  if (answer->error) {
    const ResponseError error = *answer->error;
    report_outbound(*state, OutboundProbe{OutboundProbe::Error{probe_id, peer, {OutboundProbeError::Kind::Response, "", error}}});
    // Only a failed dial says something about us; a refusal says something about the server.
    state->take_status(error == ResponseError::DialError ? NatStatus::Private() : NatStatus::Unknown());
    co_return;
  }
  // The address can be read unchecked: `decode_response` rejects an OK without one, and error
  // answers have returned above.
  report_outbound(*state, OutboundProbe{OutboundProbe::Response{probe_id, peer, *answer->address}});
  state->take_status(NatStatus::Public(*answer->address));
}

}  // namespace

std::vector<Multiaddr> State::probe_addresses() const {
  const auto external = context->external_addresses();
  const auto listening = context->listen_addresses();
  return candidates.direct_with({&external, &listening});
}

// Picks a random peer among those with a direct connection that were not asked lately. Chance is
// spread over peers, not over connections.
std::optional<std::pair<PeerId, ConnectionId>> State::pick_server() {
  if (!config.use_connected) return std::nullopt;
  const auto now = Clock::now();
  std::vector<std::pair<PeerId, ConnectionId>> choices;
  for (const auto& [id, known] : connections) {
    if (known.endpoint.remote_address.is_relayed()) continue;
    // With the default 90 seconds, a peer asked 89 seconds ago is passed over and one asked
    // exactly 90 seconds ago may be asked again.
    if (const auto asked = last_asked.find(known.peer);
        asked != last_asked.end() && now - asked->second < config.throttle_server_period) {
      continue;
    }
    // A peer with three connections is listed once, under whichever the map yields first; listing
    // it three times would triple its odds.
    const bool listed = std::any_of(choices.begin(), choices.end(), [&](const auto& c) { return c.first == known.peer; });
    if (!listed) choices.emplace_back(known.peer, id);
  }
  if (choices.empty()) return std::nullopt;
  // Both bounds are inclusive, hence the minus one. The empty case must have returned by now, or
  // the subtraction would wrap around.
  std::uniform_int_distribution<std::size_t> pick(0, choices.size() - 1);
  return choices[pick(random)];
}

// Weighs one answer against the current belief. With confidence at 3, three contrary answers bring
// it down to 0 and the fourth flips the status. Confidence stays 0 after a flip, so the new status
// has to earn its certainty from further answers.
void State::take_status(NatStatus reported) {
  if (reported.kind() == NatStatus::Kind::Unknown) return;
  if (reported == status) {
    confidence = std::min(confidence + 1, config.confidence_max);
    return;
  }
  // Confidence is left as it was. The expiry has to be queued before the assignment, since it
  // reads the old address from `status`.
  if (reported.is_public() && status.is_public()) {
    // Reachable still, at another address: no flip, but the address we confirm moves.
    report(SwarmAction(ExternalAddrExpired{status.address()}));
    status = std::move(reported);
    report(SwarmAction(ExternalAddrConfirmed{status.address()}));
    return;
  }
  if (confidence > 0) {
    // One contrary answer weakens the belief before it overturns it.
    --confidence;
    return;
  }
  // Two public statuses were handled above, so at most one of the next two reports is made: an
  // expiry when leaving public, a confirmation when entering it.
  NatStatus old = std::exchange(status, std::move(reported));
  if (old.is_public()) report(SwarmAction(ExternalAddrExpired{old.address()}));
  if (status.is_public()) report(SwarmAction(ExternalAddrConfirmed{status.address()}));
  logger()->info("NAT status changed: {} -> {}", old.debug(), status.debug());
  report(Behaviour::Event(StatusChanged{std::move(old), status}));
}

// Probes one after another until the behaviour goes away. `schedule` must already hold a timer
// when this starts, as it is dereferenced without a check.
asio::awaitable<void> run_client(std::shared_ptr<State> state) {
  auto delay = state->config.boot_delay;
  for (;;) {
    state->schedule->expires_after(delay);
    // A cancelled wait lands here instead of throwing. The value is not looked at: `alive` alone
    // decides, so a cancellation while the behaviour lives just brings the next probe forward.
    boost::system::error_code cancelled;
    co_await state->schedule->async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    if (!state->alive) co_return;
    co_await probe(state);
    if (!state->alive) co_return;
    // Counted from the end of the probe, not its start. With the defaults, confidence 2 means
    // another probe in 90 seconds and confidence 3 means one in 15 minutes.
    delay = state->confidence >= state->config.confidence_max ? state->config.refresh_interval
                                                               : state->config.retry_interval;
  }
}

}  // namespace quibex::p2p::autonat::detail
