#pragma once
// Engines started for real beside nodes of the node fixture, all on 127.0.0.1, each engine in
// a storage folder of its own.

#include "engine/engine_api/engine_handle.hpp"
#include "engine/records/search_entry.hpp"
#include "engine/tests/node/node_fixture.hpp"
#include "engine/tests/node/wait_until.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quibex::engine::test {

class EnginesAndNodesTest : public NodeTest {
 protected:
  void TearDown() override {
    for (auto& handle : engines_) handle.shut_down_for_tests();
    engines_.clear();
    NodeTest::TearDown();
  }

  // An engine storing in its own folder, bootstrapped to `peers`, started; every peer has
  // identified it before it is returned, so that its lookups and stores reach them.
  // The engine's waits run on the same fast clock as the nodes'.
  EngineHandle started_engine(const std::string& folder, const std::vector<const RunningNode*>& peers = {},
                              std::uint64_t quota = 50'000'000, std::map<std::string, std::string> environment = {}) {
    EngineHandle handle(
        [environment = std::move(environment)](const char* name) -> std::optional<std::string> {
          if (auto found = environment.find(name); found != environment.end()) return found->second;
          return std::nullopt;
        },
        timings_);
    engines_.push_back(handle);
    EngineConfig config;
    config.data_dir = data_dir(folder).string();
    config.quota_bytes = quota;
    for (const auto* peer : peers) config.bootstrap_addrs.push_back(peer->address());
    auto started = handle.start_with_config(config);
    EXPECT_TRUE(started) << started.error().message();
    const auto peer_id = p2p::PeerId::parse(handle.status().peer_id.value_or(""));
    EXPECT_TRUE(peer_id);
    for (const auto* peer : peers) {
      auto identified = run(peer->node.client.wait_for_identify(*peer_id, 10));
      EXPECT_TRUE(identified) << identified.error().message();
    }
    if (!peers.empty()) {
      EXPECT_TRUE(reaches(handle, *peers.front())) << folder << " finds nothing in the network";
    }
    return handle;
  }

  // Whether the engine finds records held by `peer`: once the peer is in its routing table. A
  // search is the probe, as it leaves nothing behind.
  bool reaches(const EngineHandle& handle, const RunningNode& peer) {
    const std::string word = "ready" + std::to_string(++probes_);
    put_record(peer, "kw:" + word,
               serialize_search_entries({{SearchEntry{std::string(64, '0'), word, "text/plain", 0}}},
                                        JsonForm::Compact));
    return wait_until([&] {
      auto found = handle.search(word);
      return found && !found->empty();
    });
  }

  // Stores `value` under `key` from `node`. The few nodes of a test are fewer than the quorum,
  // so the put may report that while the record is stored all the same.
  void put_record(const RunningNode& node, const std::string& key, const std::string& value) {
    auto put = run(node.node.client.put_record(Bytes(key.begin(), key.end()), Bytes(value.begin(), value.end())));
    if (!put) {
      EXPECT_NE(put.error().message().find("QuorumFailed"), std::string::npos) << put.error().message();
    }
  }

  std::vector<EngineHandle> engines_;
  int probes_ = 0;
};

}  // namespace quibex::engine::test
