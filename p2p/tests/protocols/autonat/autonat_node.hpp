#pragma once
// A swarm under test whose behaviour is AutoNAT, built for the swarm's own key.

#include "p2p/protocols/autonat/autonat_behaviour.hpp"
#include "p2p/tests/protocols/identify/behaviour_events.hpp"

#include <memory>

namespace quibex::p2p::test {

using AutonatNode = TestNode<autonat::Behaviour>;

inline std::unique_ptr<AutonatNode> autonat_node(boost::asio::any_io_executor pool, autonat::Config config) {
  auto key = Keypair::generate_ed25519();
  auto behaviour = std::make_unique<autonat::Behaviour>(PeerId::from_public_key(key.public_key()), std::move(config));
  return std::make_unique<AutonatNode>(std::move(pool), fast_swarm_config(), std::move(behaviour), std::move(key));
}

// A server for tests on 127.0.0.1: it dials loopback addresses back and makes no probes itself.
inline autonat::Config loopback_server_config() {
  autonat::Config config;
  config.only_global_ips = false;
  config.boot_delay = std::chrono::hours(1);
  return config;
}

}  // namespace quibex::p2p::test
