// Kademlia between swarms on 127.0.0.1: records and providers spread over six nodes joined
// through the first, missing keys end the way callers expect, a lone node's put fails with an
// empty success list, oversized values are refused at once, queries end by their time limit,
// and a node without a confirmed external address answers nobody until it gets one.

#include "p2p/tests/protocols/identify/scripted_behaviour.hpp"
#include "p2p/tests/protocols/kad/kad_node.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace quibex::p2p::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Leaves the peer id and the expiry unset, as a caller with nothing but a key and a value would.
kad::Record record_of(const std::string& key, const Bytes& value) {
  return kad::Record{kad::Key::from_text(key), value, std::nullopt, std::nullopt};
}

// Returns as soon as the query has started; whether peers took the record is known only from its
// events, through `query_event`. A put refused on the spot throws here, so a test that expects a
// refusal calls `put_record` itself. The lambda may capture by reference because both parameters
// live in this coroutine's frame until the await is over.
asio::awaitable<kad::QueryId> put(KadNode& node, kad::Record record, kad::Quorum quorum) {
  auto started = co_await on_kad(node, [&](kad::Behaviour& kad) { return kad.put_record(record, quorum); });
  if (!started) throw std::runtime_error("put refused: " + kad::debug(started.error()));
  co_return *started;
}

// Looks only in the node's own store and starts no query. Only the values are compared, since the
// stored copy may have gained an expiry that `record` lacks.
bool has_record(kad::Behaviour& kad, const kad::Record& record) {
  auto stored = kad.store().get(record.key);
  return stored && stored->value == record.value;
}

TEST(KadSwarm, RecordPutOnOneNodeIsGotOnEveryOther) {
  run_async(
      []() -> asio::awaitable<void> {
        KadCluster cluster;
        co_await cluster.start(6, true);
        // Joining uses the ids and addresses collected by `start`, so it has to come second.
        // Afterwards the nodes have had a chance to learn of each other through the first one.
        co_await cluster.join_through_first();
        auto& nodes = cluster.nodes;

        // This is the largest value the store accepts, so the test also covers a full-sized record
        // crossing the network.
        const auto record = record_of("manifest:abc", pattern(66'560, 1));
        // One stored copy is enough for this put to succeed, yet the loop below expects all five
        // other nodes to hold the record: with so few nodes, each is among the closest peers to
        // the key.
        const auto put_id = co_await put(*nodes[2], record, kad::Quorum::one());
        // The last event is awaited before any store is inspected, because copies may still be on
        // their way until then.
        const auto put_done = co_await query_event(*nodes[2], put_id);
        const auto& put_result = result_as<kad::PutRecordResult>(put_done);
        EXPECT_TRUE(put_result.result.has_value()) << kad::debug(put_done.result);

        for (std::size_t i = 0; i < nodes.size(); ++i) {
          if (i == 2) continue;
          // Every other node took the record into its store, so a lookup finds it there.
          auto stored = co_await on_kad(*nodes[i], [&](kad::Behaviour& kad) { return has_record(kad, record); });
          EXPECT_TRUE(stored) << "node " << i;
          auto id = co_await on_kad(*nodes[i], [&](kad::Behaviour& kad) { return kad.get_record(record.key); });
          // With `last` false this takes the query's first event, which is where the local copy is
          // expected.
          const auto first = co_await query_event(*nodes[i], id, false);
          const auto& found = result_as<kad::GetRecordResult>(first);
          CO_ASSERT_TRUE(found.result.has_value());
          const auto* record_found = std::get_if<kad::FoundRecord>(&*found.result);
          CO_ASSERT_TRUE(record_found != nullptr);
          EXPECT_EQ(record_found->record.record.value, record.value);
          // A count of 1 shows that the record came with the very first event of the query.
          EXPECT_EQ(first.step.count, 1u);
        }

        // With its copy gone, a node gets the record from a peer.
        auto& last = *nodes[5];
        // Removes only this node's copy. The other nodes keep theirs, so the next lookup has to go
        // over the network to succeed.
        co_await on_kad(last, [&](kad::Behaviour& kad) {
          kad.store().remove(record.key);
          return true;
        });
        auto id = co_await on_kad(last, [&](kad::Behaviour& kad) { return kad.get_record(record.key); });
        const auto first = co_await query_event(last, id, false);
        const auto& found = result_as<kad::GetRecordResult>(first);
        CO_ASSERT_TRUE(found.result.has_value());
        const auto* from_peer = std::get_if<kad::FoundRecord>(&*found.result);
        CO_ASSERT_TRUE(from_peer != nullptr);
        EXPECT_EQ(from_peer->record.record.value, record.value);
        // A record from the network names the peer that supplied it, whereas one from the local
        // store has no peer. This tells the two sources apart.
        CO_ASSERT_TRUE(from_peer->record.peer.has_value());
        EXPECT_NE(*from_peer->record.peer, last.peer_id());
        const auto done = co_await query_event(last, id);
        // Event 1 carried the record and event 2 closes the query, so exactly one copy was
        // reported although several peers hold one.
        EXPECT_EQ(done.step.count, 2u);
        const auto& finished = result_as<kad::GetRecordResult>(done);
        CO_ASSERT_TRUE(finished.result.has_value());
        EXPECT_TRUE(std::holds_alternative<kad::FinishedWithNoAdditionalRecord>(*finished.result));

        // A key nobody has ends NotFound, naming the peers asked.
        auto missing = co_await on_kad(*nodes[4], [](kad::Behaviour& kad) {
          return kad.get_record(kad::Key::from_text("manifest:missing"));
        });
        const auto not_found = co_await query_event(*nodes[4], missing);
        const auto& nothing = result_as<kad::GetRecordResult>(not_found);
        CO_ASSERT_TRUE(!nothing.result.has_value());
        const auto* error = std::get_if<kad::GetRecordNotFound>(&nothing.result.error());
        CO_ASSERT_TRUE(error != nullptr);
        EXPECT_EQ(error->key, kad::Key::from_text("manifest:missing"));
        // Six nodes less the asker leaves five, so the lookup reached the whole swarm before it
        // gave up.
        EXPECT_EQ(error->closest_peers.size(), 5u);
      },
      4, 60s);
}

TEST(KadSwarm, ProviderAnnouncedOnOneNodeIsFoundFromAnother) {
  run_async(
      []() -> asio::awaitable<void> {
        KadCluster cluster;
        co_await cluster.start(6, true);
        co_await cluster.join_through_first();
        auto& nodes = cluster.nodes;
        const auto key = kad::Key::from_text("chunk:ab12");

        auto started = co_await on_kad(*nodes[3], [&](kad::Behaviour& kad) { return kad.start_providing(key); });
        CO_ASSERT_TRUE(started.has_value());
        // The announcement must be finished before another node asks, or the lookup could run
        // before any peer has stored the provider.
        const auto announced = co_await query_event(*nodes[3], *started);
        const auto& announce_result = result_as<kad::StartProvidingResult>(announced);
        EXPECT_TRUE(announce_result.result.has_value()) << kad::debug(announced.result);

        auto id = co_await on_kad(*nodes[1], [&](kad::Behaviour& kad) { return kad.get_providers(key); });
        const auto first = co_await query_event(*nodes[1], id, false);
        const auto& found = result_as<kad::GetProvidersResult>(first);
        CO_ASSERT_TRUE(found.result.has_value());
        const auto* providers = std::get_if<kad::FoundProviders>(&*found.result);
        CO_ASSERT_TRUE(providers != nullptr);
        EXPECT_EQ(providers->key, key);
        // Comparing the whole list also rules out a second entry, such as a peer that merely
        // stores the announcement.
        EXPECT_EQ(providers->providers, std::vector<PeerId>{nodes[3]->peer_id()});
        // The final event has to be in before the count below, or a later duplicate could be
        // missed.
        const auto done = co_await query_event(*nodes[1], id);
        const auto& finished = result_as<kad::GetProvidersResult>(done);
        CO_ASSERT_TRUE(finished.result.has_value());
        EXPECT_TRUE(std::holds_alternative<kad::FinishedWithNoAdditionalProviders>(*finished.result));
        // Each provider is reported once, however many peers name it.
        std::size_t reported = 0;
        // Goes through all events of the node and skips those of other queries, such as its
        // bootstrap. Summing the list sizes catches a repeat within one event as well as one
        // spread over two.
        for (const auto& event : events_of<kad::OutboundQueryProgressed>(*nodes[1])) {
          if (event.id != id) continue;
          const auto& r = result_as<kad::GetProvidersResult>(event);
          if (r.result && std::holds_alternative<kad::FoundProviders>(*r.result)) {
            reported += std::get<kad::FoundProviders>(*r.result).providers.size();
          }
        }
        EXPECT_EQ(reported, 1u);

        // The provider itself counts as found at once.
        auto own = co_await on_kad(*nodes[3], [&](kad::Behaviour& kad) { return kad.get_providers(key); });
        // Only the first event is examined: the node's own announcement should be in it, without
        // waiting for peers.
        const auto own_first = co_await query_event(*nodes[3], own, false);
        const auto& own_found = result_as<kad::GetProvidersResult>(own_first);
        CO_ASSERT_TRUE(own_found.result.has_value() && std::holds_alternative<kad::FoundProviders>(*own_found.result));

        // A key without providers only finishes.
        auto none = co_await on_kad(*nodes[4], [](kad::Behaviour& kad) {
          return kad.get_providers(kad::Key::from_text("chunk:none"));
        });
        const auto none_first = co_await query_event(*nodes[4], none, false);
        // The first event is also the last, so no event with an empty provider list comes before
        // the finish.
        EXPECT_TRUE(none_first.step.last);
        const auto& none_result = result_as<kad::GetProvidersResult>(none_first);
        CO_ASSERT_TRUE(none_result.result.has_value());
        EXPECT_TRUE(std::holds_alternative<kad::FinishedWithNoAdditionalProviders>(*none_result.result));
      },
      4, 60s);
}

TEST(KadSwarm, LoneNodeRefusesOversizedValuesAndFailsPutsWithoutPeers) {
  run_async([]() -> asio::awaitable<void> {
    KadCluster cluster;
    co_await cluster.start(1, true);
    auto& node = *cluster.nodes[0];

    // Calls `put_record` directly because the `put` helper would turn this refusal into an
    // exception. The value is one byte over the limit of 66'560, and the error comes back from the
    // call itself, with no query to wait for.
    auto refused = co_await on_kad(node, [](kad::Behaviour& kad) {
      return kad.put_record(record_of("manifest:big", Bytes(66'561, 1)), kad::Quorum::majority());
    });
    CO_ASSERT_TRUE(!refused.has_value());
    EXPECT_EQ(kad::debug(refused.error()), "ValueTooLarge");

    const auto start = std::chrono::steady_clock::now();
    const auto id = co_await put(node, record_of("manifest:abc", bytes_of("v")), kad::Quorum::majority());
    const auto done = co_await query_event(node, id);
    // The query limit is 8 s in this configuration, so ending within 2 s shows that the put failed
    // for want of peers and did not run into its deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(done.step.last);
    const auto& result = result_as<kad::PutRecordResult>(done);
    CO_ASSERT_TRUE(!result.result.has_value());
    const auto text = kad::debug(result.result.error());
    // A majority of 20 replicas is 20 / 2 + 1 = 11. The figure does not shrink to the number of
    // nodes present, and the copy kept locally is not counted as a success.
    EXPECT_EQ(text, "QuorumFailed { key: Key(b\"manifest:abc\"), success: [], quorum: 11 }");

    // The record stays in the local store, and a get finds it there.
    auto get = co_await on_kad(node, [](kad::Behaviour& kad) { return kad.get_record(kad::Key::from_text("manifest:abc")); });
    const auto found = co_await query_event(node, get, false);
    const auto& found_result = result_as<kad::GetRecordResult>(found);
    CO_ASSERT_TRUE(found_result.result.has_value());
    const auto* local = std::get_if<kad::FoundRecord>(&*found_result.result);
    CO_ASSERT_TRUE(local != nullptr);
    // No peer is named, which marks the record as coming from the node's own store.
    EXPECT_FALSE(local->record.peer.has_value());
    EXPECT_EQ(local->record.record.value, bytes_of("v"));
  });
}

TEST(KadSwarm, QueriesEndByTheirTimeLimitWhenPeersDoNotAnswer) {
  run_async([]() -> asio::awaitable<void> {
    // A peer that takes TCP connections and never says a word.
    auto pool = co_await asio::this_coro::executor;
    // Port 0 lets the system choose a free port. Nothing here calls accept, but the kernel
    // completes TCP connections to a listening socket by itself, so a dial gets through and then
    // hears nothing. The acceptor must stay open for the whole test; once closed, dials would fail
    // at once instead of hanging.
    asio::ip::tcp::acceptor silent(pool, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto silent_address =
        Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(silent.local_endpoint().port())).value();
    // A fresh key gives a well-formed peer id that no running node owns. That is enough for the
    // routing table, which takes the address without contacting the peer.
    const auto silent_peer = PeerId::from_public_key(Keypair::generate_ed25519().public_key());

    auto config = fast_kad_config();
    // This is well below the 3 s allowed for a single request, so the query's own limit is the one
    // that fires.
    config.query_timeout = 700ms;
    KadCluster cluster;
    co_await cluster.start(1, true, config);
    auto& node = *cluster.nodes[0];
    co_await add_address(node, silent_peer, silent_address);

    const auto key = kad::Key::from_text("chunk:ab");
    const auto start = std::chrono::steady_clock::now();
    // The lookup starts before the put of the same key. A put keeps its record in the local store,
    // so in the other order this lookup would find it there.
    auto get = co_await on_kad(node, [&](kad::Behaviour& kad) { return kad.get_record(key); });
    auto providers = co_await on_kad(node, [&](kad::Behaviour& kad) { return kad.get_providers(key); });
    // All three queries are started before any is awaited, so their 700 ms limits overlap.
    const auto put_id = co_await put(node, record_of("chunk:ab", bytes_of("v")), kad::Quorum::majority());

    const auto get_done = co_await query_event(node, get);
    const auto& get_result = result_as<kad::GetRecordResult>(get_done);
    CO_ASSERT_TRUE(!get_result.result.has_value());
    // Each kind of query has its own timeout error. The texts are compared whole so that the
    // fields are checked along with the kind.
    EXPECT_EQ(kad::debug(get_result.result.error()), "Timeout { key: Key(b\"chunk:ab\") }");

    const auto providers_done = co_await query_event(node, providers);
    const auto& providers_result = result_as<kad::GetProvidersResult>(providers_done);
    CO_ASSERT_TRUE(!providers_result.result.has_value());
    // The list of closest peers is empty because the one known peer never answered.
    EXPECT_EQ(kad::debug(providers_result.result.error()), "Timeout { key: Key(b\"chunk:ab\"), closest_peers: [] }");

    const auto put_done = co_await query_event(node, put_id);
    const auto& put_result = result_as<kad::PutRecordResult>(put_done);
    CO_ASSERT_TRUE(!put_result.result.has_value());
    EXPECT_EQ(kad::debug(put_result.result.error()), "Timeout { key: Key(b\"chunk:ab\"), success: [], quorum: 11 }");
    // Even one after another, three limits of 700 ms add up to 2.1 s. The bound leaves room for
    // slow machines and still stays under the 8 s default.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  });
}

TEST(KadSwarm, APeerThatRefusesTheProtocolLeavesTheTableAndEndsTheQueryAtOnce) {
  run_async([]() -> asio::awaitable<void> {
    KadCluster cluster;
    co_await cluster.start(1, true);
    auto other = fast_kad_config();
    other.protocol = "/other/kad/1.0.0";
    // A second `start` appends to the same cluster: index 0 speaks the usual protocol and index 1
    // the other one. They are never joined, so the asker knows just the peer added below.
    co_await cluster.start(1, true, other);
    auto& asking = *cluster.nodes[0];
    const auto refusing = cluster.nodes[1]->peer_id();
    co_await add_address(asking, refusing, cluster.addresses[1]);

    const auto start = std::chrono::steady_clock::now();
    const auto key = kad::Key::from_text("chunk:cd");
    auto providers = co_await on_kad(asking, [&](kad::Behaviour& kad) { return kad.get_providers(key); });
    const auto done = co_await query_event(asking, providers);
    const auto& result = result_as<kad::GetProvidersResult>(done);
    // A refusal is not an error of the query. With no peer left to ask it finishes normally, just
    // as it would for a key without providers.
    CO_ASSERT_TRUE(result.result.has_value());
    EXPECT_TRUE(std::holds_alternative<kad::FinishedWithNoAdditionalProviders>(*result.result));
    // Neither the request's nor the query's time limit was waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // The query's last event has been seen by now, so the refusal has already been handled when
    // the table is read.
    const bool kept =
        co_await on_kad(asking, [&](kad::Behaviour& kad) { return kad.routing_table().contains(refusing); });
    EXPECT_FALSE(kept);
  });
}

TEST(KadSwarm, ClientModeAnswersNobodyUntilAnExternalAddressIsConfirmed) {
  run_async([]() -> asio::awaitable<void> {
    // Without periodic bootstrap the server sends nothing but the puts: the bootstrap that the
    // first peer in its table would start could fail after the first put and drop the client
    // from the table again just after the test has put it back for the second.
    auto server_config = fast_kad_config();
    server_config.periodic_bootstrap_interval.reset();
    KadCluster servers;
    co_await servers.start(1, true, server_config);
    KadCluster clients;
    // Without `servers` the node listens but gets no external address, which is what keeps it in
    // client mode.
    co_await clients.start(1, false);
    auto& server = *servers.nodes[0];
    auto& client = *clients.nodes[0];
    const auto client_id = client.peer_id();
    const auto client_address = clients.addresses[0];

    // Mode and protocols are read in one step on the strand, so no change of mode can fall between
    // them.
    auto client_protocols = co_await on_kad(client, [](kad::Behaviour& kad) {
      return std::make_pair(kad.mode(), kad.inbound_protocols(ConnectionId{}));
    });
    EXPECT_EQ(client_protocols.first, kad::Mode::Client);
    // A client offers no inbound protocol, so a remote's attempt to open a kad stream fails in
    // negotiation and no request reaches it.
    EXPECT_TRUE(client_protocols.second.empty());
    auto server_protocols = co_await on_kad(server, [](kad::Behaviour& kad) { return kad.inbound_protocols(ConnectionId{}); });
    EXPECT_EQ(server_protocols, std::vector<std::string>{"/ipfs/kad/1.0.0"});

    const auto record = record_of("manifest:client", bytes_of("x"));
    // The server is told of the client by hand, since a client would not normally be listed as a
    // peer to ask.
    co_await add_address(server, client_id, client_address);
    auto refused_id = co_await put(server, record, kad::Quorum::one());
    const auto refused = co_await query_event(server, refused_id);
    const auto& refused_result = result_as<kad::PutRecordResult>(refused);
    // The client is the only peer the server knows, so its refusal leaves the success list empty
    // and even a quorum of one out of reach.
    CO_ASSERT_TRUE(!refused_result.result.has_value());
    EXPECT_EQ(kad::debug(refused_result.result.error()),
              "QuorumFailed { key: Key(b\"manifest:client\"), success: [], quorum: 1 }");
    auto stored = co_await on_kad(client, [&](kad::Behaviour& kad) { return has_record(kad, record); });
    EXPECT_FALSE(stored);

    // External addresses belong to the swarm and not to the behaviour, hence `on_node` instead of
    // `on_kad`.
    co_await on_node(client, [&](KadSwarm& swarm) {
      swarm.add_external_address(client_address);
      return true;
    });
    // Waiting for the event keeps the next put from reaching the client while it still refuses the
    // protocol.
    const auto changed = co_await wait_event<kad::ModeChanged>(client);
    EXPECT_EQ(changed.new_mode, kad::Mode::Server);

    // The failed attempt took the client out of the server's table, so it has to be added again or
    // the second put would have nobody to ask.
    co_await add_address(server, client_id, client_address);
    auto accepted_id = co_await put(server, record, kad::Quorum::one());
    const auto accepted = co_await query_event(server, accepted_id);
    EXPECT_TRUE(result_as<kad::PutRecordResult>(accepted).result.has_value()) << kad::debug(accepted.result);
    stored = co_await on_kad(client, [&](kad::Behaviour& kad) { return has_record(kad, record); });
    EXPECT_TRUE(stored);

    // This was the client's only confirmed address, so its removal takes away the ground for
    // server mode.
    co_await on_node(client, [&](KadSwarm& swarm) {
      swarm.core().remove_external_address(client_address);
      return true;
    });
    // The predicate accepts only a change to client mode, so the earlier change to server mode
    // cannot satisfy this wait.
    const auto back = co_await wait_event<kad::ModeChanged>(client, [](const kad::ModeChanged& e) {
      return e.new_mode == kad::Mode::Client;
    });
    EXPECT_EQ(back.new_mode, kad::Mode::Client);
  });
}

TEST(KadSwarm, RecordsExpireAndProvidedKeysAreRepublished) {
  run_async([]() -> asio::awaitable<void> {
    auto config = fast_kad_config();
    // The intervals are shortened to fractions of a second so that expiry and republishing both
    // happen within the test.
    config.record_ttl = 300ms;
    config.provider_publication_interval = 200ms;
    KadCluster cluster;
    co_await cluster.start(1, true, config);
    auto& node = *cluster.nodes[0];

    // With no peers this put cannot reach its quorum, which is why its outcome is ignored. What
    // matters is the copy it leaves in the local store, whose lifetime has begun.
    const auto id = co_await put(node, record_of("manifest:short", bytes_of("v")), kad::Quorum::one());
    (void)co_await query_event(node, id);
    auto provide = co_await on_kad(node, [](kad::Behaviour& kad) { return kad.start_providing(kad::Key::from_text("chunk:p")); });
    CO_ASSERT_TRUE(provide.has_value());

    // Nothing in the test asks for this query; the node starts it by itself once the publication
    // interval has passed. The result type sets it apart from the first announcement.
    const auto republished = co_await wait_event<kad::OutboundQueryProgressed>(
        node, [](const kad::OutboundQueryProgressed& e) { return std::holds_alternative<kad::RepublishProviderResult>(e.result); });
    const auto& republish = std::get<kad::RepublishProviderResult>(republished.result);
    CO_ASSERT_TRUE(republish.result.has_value());
    EXPECT_EQ(republish.result->key, kad::Key::from_text("chunk:p"));

    // The record was stored before this pause began, so it is at least 350 ms old afterwards, past
    // its 300 ms lifetime however quickly the steps above ran.
    co_await async::sleep_for(350ms);
    auto get = co_await on_kad(node, [](kad::Behaviour& kad) { return kad.get_record(kad::Key::from_text("manifest:short")); });
    const auto done = co_await query_event(node, get);
    const auto& result = result_as<kad::GetRecordResult>(done);
    CO_ASSERT_TRUE(!result.result.has_value());
    // The same lookup would have hit the local store before expiry. With the copy expired and no
    // peers to ask, it ends as not found.
    EXPECT_TRUE(std::holds_alternative<kad::GetRecordNotFound>(result.result.error()));
  });
}

TEST(KadSwarm, TableUpdatesBootstrapAndReplicationRunOnTheirOwn) {
  run_async([]() -> asio::awaitable<void> {
    auto config = fast_kad_config();
    config.periodic_bootstrap_interval = 300ms;
    config.record_replication_interval = 300ms;
    KadCluster cluster;
    co_await cluster.start(2, true, config);
    auto& a = *cluster.nodes[0];
    auto& b = *cluster.nodes[1];
    const auto a_id = a.peer_id();
    const auto b_id = b.peer_id();
    const auto a_address = cluster.addresses[0];
    const auto b_address = cluster.addresses[1];

    // Only B learns of A at this point. A is given B's address later, just before its put.
    co_await add_address(b, a_id, a_address);
    const auto updated = co_await wait_event_from<kad::RoutingUpdated>(b, a_id);
    EXPECT_TRUE(updated.is_new_peer);
    EXPECT_EQ(updated.addresses, std::vector<Multiaddr>{a_address});
    // A bootstrap once the first peer is in, then one every interval.
    auto bootstraps = [](const kad::OutboundQueryProgressed& e) {
      return std::holds_alternative<kad::BootstrapResult>(e.result);
    };
    // Three events cannot all come from the first peer's arrival if each run reports once, so the
    // timer is expected to add to them: at 300 ms per interval, that takes about 600 ms more.
    co_await eventually([&] {
      std::size_t count = 0;
      for (const auto& event : events_of<kad::OutboundQueryProgressed>(b)) count += bootstraps(event) ? 1 : 0;
      return count >= 3;
    });
    const auto bootstrap = co_await wait_event<kad::OutboundQueryProgressed>(b, bootstraps);
    EXPECT_TRUE(std::get<kad::BootstrapResult>(bootstrap.result).result.has_value());

    // A record B keeps for A is put again from B.
    co_await add_address(a, b_id, b_address);
    // B is the peer that satisfies this quorum, so success means that B now holds a copy of a
    // record it did not publish.
    const auto id = co_await put(a, record_of("manifest:kept", bytes_of("v")), kad::Quorum::one());
    const auto put_done = co_await query_event(a, id);
    EXPECT_TRUE(result_as<kad::PutRecordResult>(put_done).result.has_value()) << kad::debug(put_done.result);
    // The wait is on B's events, so a republication by A cannot satisfy it. The test starts no
    // such query; B's replication timer does.
    const auto replicated = co_await wait_event<kad::OutboundQueryProgressed>(b, [](const kad::OutboundQueryProgressed& e) {
      return std::holds_alternative<kad::RepublishRecordResult>(e.result);
    });
    const auto& result = std::get<kad::RepublishRecordResult>(replicated.result).result;
    CO_ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->key, kad::Key::from_text("manifest:kept"));
  });
}

// A remote that answers every kad request with a record, after a pause.
asio::awaitable<void> answer_late(InboundStream inbound) {
  auto request = co_await kad::read_message(*inbound.stream, 1 << 20);
  // The pause is longer than the 200 ms after which the test looks at the connection and far
  // shorter than the 3 s request limit, so the request is pending at the check and still succeeds.
  co_await async::sleep_for(500ms);
  // Copying the request gives the reply the matching type and key without a case for each kind of
  // request.
  kad::Message response = request;
  response.record = record_of("manifest:late", bytes_of("late"));
  co_await kad::write_message(*inbound.stream, response);
  co_await inbound.stream->close_write();
}

TEST(KadSwarm, ConnectionIsKeptAliveWhileARequestIsOutstanding) {
  run_async([]() -> asio::awaitable<void> {
    auto pool = co_await asio::this_coro::executor;
    auto scripted = std::make_unique<ScriptedBehaviour>(std::vector<std::string>{kad::kProtocol}, answer_late);
    // The remote gives up its own claim on the connection, which leaves the asking node's
    // `keep_alive` as the one under test.
    scripted->keep_connections_alive = false;
    TestNode<ScriptedBehaviour> remote(pool, fast_swarm_config(), std::move(scripted));
    const auto remote_address = co_await remote.listen();

    auto config = fast_kad_config();
    // A periodic bootstrap could send requests of its own over this connection and make it look
    // busy in the last check.
    config.periodic_bootstrap_interval.reset();
    KadCluster cluster;
    // The asker stays a client: sending queries does not need a confirmed external address.
    co_await cluster.start(1, false, config);
    auto& node = *cluster.nodes[0];
    co_await add_address(node, remote.peer_id(), remote_address);

    const auto id = co_await on_kad(node, [](kad::Behaviour& kad) { return kad.get_record(kad::Key::from_text("manifest:late")); });
    // The query itself causes the dial; the event supplies the id of the connection that
    // `keep_alive` is asked about.
    const auto established = co_await node.wait_for<ConnectionEstablished>();
    co_await async::sleep_for(200ms);
    // About 200 ms into the remote's 500 ms pause the answer is still due, so the connection must
    // be reported as in use.
    auto busy = co_await on_kad(node, [&](kad::Behaviour& kad) { return kad.keep_alive(established.connection); });
    EXPECT_TRUE(busy);

    // The record's arrival also proves that the connection survived the remote's pause.
    const auto first = co_await query_event(node, id, false);
    const auto& found = result_as<kad::GetRecordResult>(first);
    CO_ASSERT_TRUE(found.result.has_value() && std::holds_alternative<kad::FoundRecord>(*found.result));
    EXPECT_EQ(std::get<kad::FoundRecord>(*found.result).record.record.value, bytes_of("late"));
    (void)co_await query_event(node, id);
    // With the query over, no request is outstanding and the behaviour lets go of the connection.
    // Asking before the last event could still find it busy.
    busy = co_await on_kad(node, [&](kad::Behaviour& kad) { return kad.keep_alive(established.connection); });
    EXPECT_FALSE(busy);
  });
}

}  // namespace
}  // namespace quibex::p2p::test
