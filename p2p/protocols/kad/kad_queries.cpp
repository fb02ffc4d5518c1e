/*
 * Runs the outbound queries as coroutines: each sets its deadline, seeds a lookup from the routing
 * table, lets it walk towards the key and closes with one final report. Reports go through
 * state->progress, whose last argument is false for a step along the way and true for the closing
 * one. The put and provide queries add a second phase, which sends to the peers the lookup found
 * and shares the same deadline. After each suspension a query tests state->alive and leaves
 * without a report once that is cleared.
 */
#include "p2p/protocols/kad/kad_queries.hpp"

#include "common/async/time.hpp"
#include "p2p/protocols/kad/kad_request.hpp"

#include <algorithm>
#include <chrono>
#include <set>

namespace quibex::p2p::kad::detail {

namespace asio = boost::asio;

namespace {

// How long a provider lookup that found providers in this node's own store waits before it
// asks the network for more.
constexpr auto kAfterLocalProviders = std::chrono::milliseconds(2);

// A query's time runs from when it starts, which for a queued republication is later than
// when it was made.
void begin(State& state, QueryContext& query) { query.deadline = Clock::now() + state.config.query_timeout; }

}  // namespace

asio::awaitable<void> closest_peers_query(std::shared_ptr<State> state, QueryPtr query, Key key, bool bootstrap) {
  begin(*state, *query);
  // The lookup gets its own copy of the key, which leaves this one free to be moved into the
  // result below.
  auto lookup = make_lookup(*state, key, MessageType::FindNode);
  auto outcome = co_await run_lookup(state, lookup, query->deadline);
  if (!state->alive) co_return;
  if (bootstrap) {
    BootstrapResult result;
    if (outcome.timed_out) {
      result.result = fail(BootstrapTimeout{*state->local, 0});
    } else {
      result.result = BootstrapOk{*state->local, 0};
    }
    state->progress(*query, std::move(result), true);
    co_return;
  }
  GetClosestPeersResult result;
  if (outcome.timed_out) {
    // On a timeout the list still holds the peers that had answered by then, nearest first.
    result.result = fail(GetClosestPeersTimeout{std::move(key), std::move(outcome.closest)});
  } else {
    result.result = GetClosestPeersOk{std::move(key), std::move(outcome.closest)};
  }
  state->progress(*query, std::move(result), true);
}

asio::awaitable<void> get_record_query(std::shared_ptr<State> state, QueryPtr query, Key key) {
  begin(*state, *query);
  // Shared with the callback rather than a local, because detached requests keep the lookup, and
  // the callback in it, after this coroutine has ended.
  auto found = std::make_shared<bool>(false);
  auto lookup = make_lookup(*state, key, MessageType::GetValue);
  // The lookup owns the callback, so a strong pointer captured there would form a cycle and
  // neither would be freed.
  std::weak_ptr<Lookup> weak = lookup;
  lookup->on_answer = [state, query, found, weak, key](const PeerId& peer, const Message& answer) {
    // Just the first record under the requested key is reported. An answer with no record or one
    // under another key is passed over, and the walk goes on.
    if (*found || !answer.record || answer.record->key != key) return;
    *found = true;
    state->progress(*query, GetRecordResult{GetRecordOk(FoundRecord{PeerRecord{peer, *answer.record}})}, false);
    if (auto lookup = weak.lock()) lookup->stop();
  };
  auto outcome = co_await run_lookup(state, lookup, query->deadline);
  if (!state->alive) co_return;
  GetRecordResult result;
  // Tested before the timeout, so a record already reported closes the query as a success.
  if (*found) {
    result.result = GetRecordOk(FinishedWithNoAdditionalRecord{});
  } else if (outcome.timed_out) {
    result.result = fail(GetRecordError(GetRecordTimeout{std::move(key)}));
  } else {
    result.result = fail(GetRecordError(GetRecordNotFound{std::move(key), std::move(outcome.closest)}));
  }
  state->progress(*query, std::move(result), true);
}

asio::awaitable<void> put_record_query(std::shared_ptr<State> state, QueryPtr query, Record record, Quorum quorum,
                                       bool republish) {
  begin(*state, *query);
  const std::size_t needed = quorum.count(state->config.replication_factor);
  auto success = std::make_shared<std::vector<PeerId>>();
  auto lookup = make_lookup(*state, record.key, MessageType::FindNode);
  auto outcome = co_await run_lookup(state, lookup, query->deadline);
  if (!state->alive) co_return;
  bool finished = !outcome.timed_out;
  if (finished) {
    Message message;
    message.type = MessageType::PutValue;
    message.key = record.key;
    // The encoder sends just the key and the value, so the other two fields are left empty.
    message.record = Record{record.key, record.value, std::nullopt, std::nullopt};
    OnAnswer on_answer = [success, record](const PeerId& peer, const Message& answer) {
      // A peer counts towards the quorum when it echoes both key and value; an answer with a
      // different value does not.
      if (answer.record && answer.record->key == record.key && answer.record->value == record.value) {
        success->push_back(peer);
      }
    };
    // True means that each send ended before the deadline, failures included. How many peers
    // stored the record is told by success alone.
    finished = co_await broadcast(state, std::move(outcome.closest), std::move(message), true, query->deadline,
                                  std::move(on_answer));
    if (!state->alive) co_return;
  }
  Result<PutRecordOk, PutRecordError> result = PutRecordOk{record.key};
  // The quorum decides before the clock does. If 11 echoes are needed, 11 are enough even when the
  // deadline cut off other peers; with 10 the result is QuorumFailed if all sends ended and
  // Timeout if not. A lookup that timed out sends nothing, so success is then empty.
  if (success->size() < needed) {
    if (finished) {
      result = fail(PutRecordError(PutRecordQuorumFailed{record.key, *success, needed}));
    } else {
      result = fail(PutRecordError(PutRecordTimeout{record.key, *success, needed}));
    }
  }
  if (republish) {
    state->progress(*query, RepublishRecordResult{std::move(result)}, true);
  } else {
    state->progress(*query, PutRecordResult{std::move(result)}, true);
  }
}

asio::awaitable<void> add_provider_query(std::shared_ptr<State> state, QueryPtr query, Key key, bool republish) {
  begin(*state, *query);
  auto lookup = make_lookup(*state, key, MessageType::FindNode);
  auto outcome = co_await run_lookup(state, lookup, query->deadline);
  if (!state->alive) co_return;
  bool finished = !outcome.timed_out;
  if (finished) {
    Message message;
    message.type = MessageType::AddProvider;
    message.key = key;
    message.provider_peers.push_back(KadPeer{*state->local, state->own_addresses(), ConnectionType::Connected});
    OnAnswer no_answer;
    // No response is awaited, so the callback is empty and delivery ends with the closing of our
    // side.
    finished = co_await broadcast(state, std::move(outcome.closest), std::move(message), false, query->deadline,
                                  std::move(no_answer));
    if (!state->alive) co_return;
  }
  Result<AddProviderOk, AddProviderTimeout> result = AddProviderOk{key};
  // There is no quorum here: the result is Ok once all sends have ended in time, even if some of
  // them failed.
  if (!finished) result = fail(AddProviderTimeout{key});
  if (republish) {
    state->progress(*query, RepublishProviderResult{std::move(result)}, true);
  } else {
    state->progress(*query, StartProvidingResult{std::move(result)}, true);
  }
}

asio::awaitable<void> get_providers_query(std::shared_ptr<State> state, QueryPtr query, Key key) {
  begin(*state, *query);
  // Holds the providers already reported, local ones included, so that no provider is reported
  // twice by this query.
  auto reported = std::make_shared<std::set<PeerId>>();
  std::vector<PeerId> local;
  for (const auto& record : state->store->providers(key)) {
    if (reported->insert(record.provider).second) local.push_back(record.provider);
  }
  if (!local.empty()) {
    state->progress(*query, GetProvidersResult{GetProvidersOk(FoundProviders{key, local})}, false);
    // What the network adds now only adds to an answer already given: the lookup waits a
    // moment, so that the node takes the report and whoever asked acts on it (a chunk request,
    // say) before the lookup's requests are encrypted and written on the same thread.
    co_await async::sleep_for(kAfterLocalProviders);
    if (!state->alive) co_return;
  }

  auto lookup = make_lookup(*state, key, MessageType::GetProviders);
  lookup->on_answer = [state, query, reported, key](const PeerId&, const Message& answer) {
    std::vector<PeerId> fresh;
    for (const auto& provider : answer.provider_peers) {
      state->learn(provider);
      // The insert both tests and records the provider. With A and B already reported, an answer
      // naming B and C yields a step with C alone, while learn is called for both.
      if (reported->insert(provider.id).second) fresh.push_back(provider.id);
    }
    if (fresh.empty()) return;
    state->progress(*query, GetProvidersResult{GetProvidersOk(FoundProviders{key, std::move(fresh)})}, false);
  };
  auto outcome = co_await run_lookup(state, lookup, query->deadline);
  if (!state->alive) co_return;
  GetProvidersResult result;
  // The closing step carries no providers, since they went out in earlier steps. A timeout does
  // not take those back.
  if (outcome.timed_out) {
    result.result = fail(GetProvidersTimeout{std::move(key), std::move(outcome.closest)});
  } else {
    result.result = GetProvidersOk(FinishedWithNoAdditionalProviders{std::move(outcome.closest)});
  }
  state->progress(*query, std::move(result), true);
}

}  // namespace quibex::p2p::kad::detail
