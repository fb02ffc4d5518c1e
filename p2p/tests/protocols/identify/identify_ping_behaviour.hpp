/*
 * Lets one swarm drive identify and ping as a single behaviour by forwarding its hooks to both
 * members. Attaching and swarm events reach identify first and then ping, and the protocols
 * offered are the two lists joined. An inbound stream goes to one member, picked by its negotiated
 * protocol. Polling asks identify before ping and passes on the first thing either has to report.
 */
#pragma once
// Identify and ping in one behaviour, as a node composes them, for tests that need both on
// one swarm. Its events are the members' own, side by side in one variant.

#include "p2p/protocols/identify/identify_behaviour.hpp"
#include "p2p/protocols/ping/ping_behaviour.hpp"
#include "p2p/tests/swarm/test_node.hpp"

#include <variant>

namespace quibex::p2p::test {

class IdentifyPing final : public NetworkBehaviour {
 public:
  using Event = std::variant<identify::Received, identify::Sent, identify::Pushed, identify::Error, ping::Event>;

  explicit IdentifyPing(identify::Config identify_config = {}, ping::Config ping_config = {})
      : identify(std::move(identify_config)), ping(ping_config) {}

  void attach(SwarmContext& context) override {
    identify.attach(context);
    ping.attach(context);
  }
  void on_swarm_event(const FromSwarm& event) override {
    identify.on_swarm_event(event);
    ping.on_swarm_event(event);
  }
  Result<std::vector<Multiaddr>, ConnectionDenied> extra_dial_addresses(ConnectionId connection,
                                                                        const std::optional<PeerId>& peer,
                                                                        std::span<const Multiaddr> addresses,
                                                                        Endpoint role) override {
    // Only identify is asked, so ping neither adds addresses nor refuses a dial here.
    return identify.extra_dial_addresses(connection, peer, addresses, role);
  }
  std::vector<std::string> inbound_protocols(ConnectionId connection) const override {
    auto protocols = identify.inbound_protocols(connection);
    for (auto& protocol : ping.inbound_protocols(connection)) protocols.push_back(std::move(protocol));
    return protocols;
  }
  void on_inbound_stream(InboundStream stream) override {
    if (stream.stream->protocol() == ping::kProtocol) {
      // Whatever is not ping goes to identify, which covers its several protocols. A further
      // member would need its own branch.
      ping.on_inbound_stream(std::move(stream));
    } else {
      identify.on_inbound_stream(std::move(stream));
    }
  }
  bool keep_alive(ConnectionId connection) const override {
    // One member wanting the connection is enough to keep it.
    return identify.keep_alive(connection) || ping.keep_alive(connection);
  }

  PollResult<Event> poll() {
    if (auto out = identify.poll()) {
      if (auto* action = std::get_if<SwarmAction>(&*out)) return std::move(*action);
      // Identify's event is itself a variant, so it is unpacked and its alternative stored
      // directly in Event. Nested, it would be out of reach of the std::get_if lookups by event
      // type in the test helpers.
      return std::visit([](auto&& event) { return Event(std::move(event)); }, std::get<0>(std::move(*out)));
    }
    // Reached only when identify has nothing to report.
    if (auto out = ping.poll()) {
      if (auto* action = std::get_if<SwarmAction>(&*out)) return std::move(*action);
      return Event(std::get<0>(std::move(*out)));
    }
    return std::nullopt;
  }

  identify::Behaviour identify;
  ping::Behaviour ping;
};

using IdentifyNode = TestNode<IdentifyPing>;

}  // namespace quibex::p2p::test
