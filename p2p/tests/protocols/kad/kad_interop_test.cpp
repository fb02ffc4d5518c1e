// Kademlia against the JavaScript reference peer on 127.0.0.1: what we put and announce at the
// seed is read back by the independent probe, what the probe stores at the seed is found by our
// queries, and the probe's own requests to our node in server mode are answered.

#include "p2p/tests/protocols/identify/reference_seed.hpp"
#include "p2p/tests/protocols/kad/kad_node.hpp"
#include "testing/require_reference_peer.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace quibex::p2p::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Exercises Kademlia against a separate implementation, with the probe as an independent third
// party. Each test starts a cluster of one node. In the first two the node is told the seed's
// address before any query, as it has no other peer to ask; in the last the probe is aimed at the
// node itself. Keys carry random hex, so a value or provider left from another run cannot satisfy
// a check.
std::string random_hex(std::size_t bytes) {
  static const char* digits = "0123456789abcdef";
  std::random_device random;
  std::string out;
  for (std::size_t i = 0; i < bytes * 2; ++i) out += digits[random() % 16];
  return out;
}

// Blocks the calling thread until the probe has finished. A non-zero exit code becomes an
// exception that carries the output, so callers can read the JSON without checking first.
nlohmann::json probe(const std::vector<std::string>& args) {
  const auto result = quibex::testing::run_probe(args);
  if (result.exit_code != 0) throw std::runtime_error("probe failed: " + result.output);
  return result.json();
}

// Ids are compared as text, and an empty list gives false.
bool lists_provider(const nlohmann::json& providers, const std::string& id) {
  for (const auto& provider : providers) {
    if (provider["id"] == id) return true;
  }
  return false;
}

asio::awaitable<void> know_seed(KadNode& node, const ReferenceSeed& seed) {
  // The copies live in this coroutine's frame, so they last until the await below is done.
  const auto id = seed.id;
  const auto address = seed.address;
  co_await add_address(node, id, address);
}

TEST(KadInterop, OurPutsAndAnnouncementsReachTheSeed) {
  // Comes before ReferenceSeed, whose constructor already needs the reference peer's address.
  QUIBEX_REQUIRE_REFERENCE_PEER();
  ReferenceSeed seed;
  run_async(
      [&]() -> asio::awaitable<void> {
        KadCluster cluster;
        co_await cluster.start(1, false);
        auto& node = *cluster.nodes[0];
        co_await know_seed(node, seed);

        const std::string key = "manifest:" + random_hex(32);
        const std::string value = "{\"file_id\":\"" + random_hex(32) + "\"}";
        auto put_id = co_await on_kad(node, [&](kad::Behaviour& kad) {
          // The seed is the only peer this node has been told of, so one stored copy is what the
          // put can reach and the quorum asks for no more.
          return kad.put_record(kad::Record{kad::Key::from_text(key), bytes_of(value), std::nullopt, std::nullopt},
                                kad::Quorum::one());
        });
        CO_ASSERT_TRUE(put_id.has_value());
        const auto put_done = co_await query_event(node, *put_id);
        EXPECT_TRUE(result_as<kad::PutRecordResult>(put_done).result.has_value()) << kad::debug(put_done.result);
        // The put's own success rests on the seed's reply. Reading the value back through the
        // probe shows that the seed really holds it.
        const auto got = probe({"dht-get", seed.address.to_string(), "--key", key});
        EXPECT_EQ(got["value"], value);

        const std::string chunk = "chunk:" + random_hex(32);
        auto provide_id = co_await on_kad(node, [&](kad::Behaviour& kad) {
          return kad.start_providing(kad::Key::from_text(chunk));
        });
        CO_ASSERT_TRUE(provide_id.has_value());
        const auto provided = co_await query_event(node, *provide_id);
        EXPECT_TRUE(result_as<kad::StartProvidingResult>(provided).result.has_value()) << kad::debug(provided.result);
        // The seed sends no answer to an announcement, so a successful query does not prove that
        // it was stored. Waiting for the seed's own event keeps the lookup below from running too
        // early.
        CO_ASSERT_TRUE(seed.peer.wait_for_event("dht_add_provider", 10s).has_value());
        const auto found = probe({"find-providers", seed.address.to_string(), "--key", chunk});
        EXPECT_TRUE(lists_provider(found["providers"], node.peer_id().to_string())) << found.dump();
      },
      4, 120s);
}

TEST(KadInterop, WhatTheProbeStoresAtTheSeedIsFoundByUs) {
  QUIBEX_REQUIRE_REFERENCE_PEER();
  ReferenceSeed seed;
  const std::string key = "manifest:" + random_hex(32);
  const std::string value = "seed value " + random_hex(8);
  const auto stored = probe({"dht-put", seed.address.to_string(), "--key", key, "--value", value});
  // A plain ASSERT works here because this is still an ordinary function. It leaves by a return
  // statement, which a coroutine does not allow, hence CO_ASSERT_TRUE further down.
  ASSERT_EQ(stored["echoed"], true) << stored.dump();
  // ADD_PROVIDER has no answer, so a probe may close its connection before the seed has read
  // the announcement, which is then lost. A lost one is announced again, under a fresh key so
  // that a late arrival cannot add a second provider to the key that is looked up.
  std::string chunk;
  std::string provider;
  // Makes up to four announcements and waits at most 10 s for each. When the loop ends with a
  // provider, chunk still holds the key of that same attempt, and this is the key looked up later.
  for (int attempt = 0; attempt < 4 && provider.empty(); ++attempt) {
    chunk = "chunk:" + random_hex(32);
    const auto provided = probe({"provide", seed.address.to_string(), "--key", chunk});
    const std::string announcer = provided["provider"]["id"];
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (provider.empty()) {
      // The deadline is fixed for the attempt and the remainder is worked out anew for each event.
      // If another peer's announcement arrives after 4 s, 6 s are left, so unrelated events cannot
      // stretch the wait.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      const auto heard = seed.peer.wait_for_event("dht_add_provider", left);
      if (!heard) break;
      // Only an event from this attempt's announcer counts. The default passed to value() keeps an
      // event without the field from throwing.
      if (heard->value("from", std::string()) == announcer) provider = announcer;
    }
  }
  ASSERT_FALSE(provider.empty()) << "the seed stored none of the probe's announcements";

  run_async(
      [&]() -> asio::awaitable<void> {
        KadCluster cluster;
        co_await cluster.start(1, false);
        auto& node = *cluster.nodes[0];
        co_await know_seed(node, seed);

        auto get_id = co_await on_kad(node, [&](kad::Behaviour& kad) { return kad.get_record(kad::Key::from_text(key)); });
        const auto first = co_await query_event(node, get_id, false);
        const auto& got = result_as<kad::GetRecordResult>(first);
        CO_ASSERT_TRUE(got.result.has_value());
        // get_if gives null when the result holds another alternative, such as
        // FinishedWithNoAdditionalRecord, so the pointer is checked before use.
        const auto* record = std::get_if<kad::FoundRecord>(&*got.result);
        CO_ASSERT_TRUE(record != nullptr);
        EXPECT_EQ(text_of(record->record.record.value), value);
        // The record also names the peer that supplied it, which must be the seed and not the
        // probe that stored it there.
        EXPECT_EQ(record->record.peer, seed.id);

        auto providers_id = co_await on_kad(node, [&](kad::Behaviour& kad) {
          return kad.get_providers(kad::Key::from_text(chunk));
        });
        const auto found = co_await query_event(node, providers_id, false);
        const auto& providers = result_as<kad::GetProvidersResult>(found);
        CO_ASSERT_TRUE(providers.result.has_value());
        const auto* listed = std::get_if<kad::FoundProviders>(&*providers.result);
        CO_ASSERT_TRUE(listed != nullptr);
        // Compares the whole list, which works because the key was announced under a fresh name
        // and has a single provider.
        EXPECT_EQ(listed->providers, std::vector<PeerId>{PeerId::parse(provider).value()});
      },
      4, 120s);
}

TEST(KadInterop, TheProbeIsAnsweredByOurServer) {
  QUIBEX_REQUIRE_REFERENCE_PEER();
  run_async(
      [&]() -> asio::awaitable<void> {
        KadCluster cluster;
        co_await cluster.start(1, true);
        auto& node = *cluster.nodes[0];
        // The cluster's address has no peer id, so it is added to give the probe a complete
        // target.
        const auto target = cluster.addresses[0].with(Component::p2p(node.peer_id())).to_string();
        const std::string key = "manifest:" + random_hex(32);

        // Blocks one of the run time's threads; the swarm runs on the others.
        const auto stored = probe({"dht-put", target, "--key", key, "--value", "from the probe"});
        EXPECT_EQ(stored["echoed"], true) << stored.dump();
        const auto got = probe({"dht-get", target, "--key", key});
        EXPECT_EQ(got["value"], "from the probe");

        const std::string chunk = "chunk:" + random_hex(32);
        const auto provided = probe({"provide", target, "--key", chunk});
        // The probe reports the id it announced under, and the later lookup is checked against
        // that id.
        const std::string provider = provided["provider"]["id"];
        const auto found = probe({"find-providers", target, "--key", chunk});
        EXPECT_TRUE(lists_provider(found["providers"], provider)) << found.dump();
      },
      4, 120s);
}

}  // namespace
}  // namespace quibex::p2p::test
