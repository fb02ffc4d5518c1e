/*
 * Answers one Kademlia request per inbound stream. `serve` puts a time limit on `read_and_answer`,
 * which reads the request, has `handle_request` compute the reply from the routing table and the
 * store, reports the request as an event, and then writes. `handle_request` itself does no I/O. A
 * time-out or an exception ends in a debug line and a stream reset.
 */
#include "p2p/protocols/kad/kad_server.hpp"

#include "common/async/time.hpp"
#include "common/log.hpp"
#include "p2p/core/io_error.hpp"
#include "p2p/protocols/kad/kad_logger.hpp"

namespace quibex::p2p::kad::detail {

namespace asio = boost::asio;

namespace {

using kad_log::logger;

std::vector<KadPeer> providers_of(State& state, const Key& key, Clock::time_point now) {
  std::vector<KadPeer> out;
  for (auto& record : state.store->providers(key, now)) {
    // Stored providers go out as NotConnected; no lookup of live connections is made for them,
    // unlike in `closer_peers`.
    KadPeer peer{record.provider, std::move(record.addresses), ConnectionType::NotConnected};
    // For the local peer the addresses are worked out anew for each answer, so those stored with
    // the record are not sent.
    if (peer.id == *state.local) peer.addresses = state.own_addresses();
    out.push_back(std::move(peer));
  }
  return out;
}

asio::awaitable<std::optional<Message>> read_and_answer(std::shared_ptr<State> state, SwarmStream& stream,
                                                        PeerId from) {
  auto request = co_await read_message(stream, state->config.max_packet_size);
  // The behaviour may have gone while the read was suspended; store and context must not be used
  // after that.
  if (!state->alive) co_return std::nullopt;
  auto response = handle_request(*state, from, request);
  // Reported before the write, so the event stands, as does any change to the store, even if
  // sending the reply then fails or times out.
  state->report(Event(InboundRequest{from, request.type, request.key}));
  if (response) co_await write_message(stream, *response);
  co_await stream.close_write();
  co_return request;
}

}  // namespace

std::optional<Message> handle_request(State& state, const PeerId& from, const Message& request,
                                      Clock::time_point now) {
  Message response;
  response.type = request.type;
  response.key = request.key;
  switch (request.type) {
    case MessageType::Ping:
      return response;
    case MessageType::FindNode:
      response.closer_peers = state.closer_peers(request.key, from);
      return response;
    case MessageType::GetValue:
      response.record = state.store->get(request.key, now);
      if (response.record) {
        // Publisher and expiry are this node's own bookkeeping and are cleared on the copy that
        // `get` returned, leaving the stored record as it is.
        response.record->publisher.reset();
        response.record->expires.reset();
      }
      response.closer_peers = state.closer_peers(request.key, from);
      return response;
    case MessageType::GetProviders:
      response.provider_peers = providers_of(state, request.key, now);
      response.closer_peers = state.closer_peers(request.key, from);
      return response;
    case MessageType::AddProvider:
      for (const auto& provider : request.provider_peers) {
        // Nobody announces on another's behalf.
        if (provider.id != from) continue;
        std::optional<Clock::time_point> expires;
        if (state.config.provider_record_ttl) expires = now + *state.config.provider_record_ttl;
        (void)state.store->add_provider(ProviderRecord{request.key, from, expires, provider.addresses});
      }
      return std::nullopt;
    case MessageType::PutValue: {
      if (!request.record) return std::nullopt;
      Record record = *request.record;
      // The sender decides neither publisher nor lifetime. With a `record_ttl` of one hour the
      // record expires an hour from `now`, whatever the request said; with none set it does not
      // expire.
      record.publisher.reset();
      record.expires.reset();
      if (state.config.record_ttl) record.expires = now + *state.config.record_ttl;
      auto stored = state.store->put(std::move(record));
      if (!stored) {
        logger()->debug("refused a record from {}: {}", from.to_string(), debug(stored.error()));
        return std::nullopt;
      }
      // The acknowledgement is the request as received, not the stored copy with its new expiry.
      return request;
    }
  }
  return std::nullopt;
}

asio::awaitable<void> serve(std::shared_ptr<State> state, InboundStream inbound) {
  const auto limit = state->config.request_timeout;
  std::string error;
  try {
    // The stream is passed by reference, which holds because `inbound` lives in this coroutine's
    // frame until the call is over. An empty result means the limit passed.
    auto done = co_await async::with_timeout(read_and_answer(state, *inbound.stream, inbound.peer), limit);
    if (!done) error = "timed out";
  } catch (const IoException& e) {
    error = e.error().display();
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty()) {
    logger()->debug("kad request from {} failed: {}", inbound.peer.to_string(), log::escape(error));
    inbound.stream->reset();
  }
}

}  // namespace quibex::p2p::kad::detail
