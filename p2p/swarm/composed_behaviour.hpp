#pragma once
// Several behaviours driven as one, in a fixed order: polling, forwarding the swarm's events,
// gathering dial addresses and offering inbound protocols all go through the members in
// declaration order. A slot may be left empty (a member switched off): it is never polled,
// hears nothing, adds no address and accepts no substream.
//
// The composed event is a variant with one alternative per member, at the member's position.

#include "p2p/swarm/behaviour.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

namespace quibex::p2p {

template <class... Members>
class ComposedBehaviour : public NetworkBehaviour {
 public:
  using Event = std::variant<typename Members::Event...>;

  // A null member leaves its slot empty.
  explicit ComposedBehaviour(std::unique_ptr<Members>... members) : members_(std::move(members)...) {}

  // The member at position I, or null when its slot is empty.
  template <std::size_t I>
  auto* member() {
    return std::get<I>(members_).get();
  }

  void attach(SwarmContext& context) override {
    each([&](auto& member) { member.attach(context); });
  }

  Result<void, ConnectionDenied> on_new_connection(const PeerId& peer, ConnectionId connection,
                                                   const ConnectedPoint& endpoint) override {
    std::optional<ConnectionDenied> denied;
    each([&](auto& member) {
      if (denied) return;
      auto verdict = member.on_new_connection(peer, connection, endpoint);
      if (!verdict) denied = std::move(verdict).error();
    });
    if (denied) return fail(std::move(*denied));
    return {};
  }

  void on_swarm_event(const FromSwarm& event) override {
    each([&](auto& member) { member.on_swarm_event(event); });
  }

  Result<std::vector<Multiaddr>, ConnectionDenied> extra_dial_addresses(ConnectionId connection,
                                                                       const std::optional<PeerId>& peer,
                                                                       std::span<const Multiaddr> addresses,
                                                                       Endpoint role) override {
    std::vector<Multiaddr> gathered;
    std::optional<ConnectionDenied> denied;
    each([&](auto& member) {
      if (denied) return;
      auto found = member.extra_dial_addresses(connection, peer, addresses, role);
      if (!found) {
        denied = std::move(found).error();
        return;
      }
      gathered.insert(gathered.end(), found->begin(), found->end());
    });
    if (denied) return fail(std::move(*denied));
    return gathered;
  }

  std::vector<std::string> inbound_protocols(ConnectionId connection) const override {
    std::vector<std::string> offered;
    each([&](const auto& member) {
      for (auto& protocol : member.inbound_protocols(connection)) {
        if (std::find(offered.begin(), offered.end(), protocol) == offered.end()) offered.push_back(std::move(protocol));
      }
    });
    return offered;
  }

  // The substream goes to the first member that offers its protocol.
  void on_inbound_stream(InboundStream stream) override {
    bool delivered = false;
    each([&](auto& member) {
      if (delivered) return;
      const auto offered = member.inbound_protocols(stream.connection);
      if (std::find(offered.begin(), offered.end(), stream.stream->protocol()) == offered.end()) return;
      delivered = true;
      member.on_inbound_stream(std::move(stream));
    });
  }

  bool keep_alive(ConnectionId connection) const override {
    bool wanted = false;
    each([&](const auto& member) { wanted = wanted || member.keep_alive(connection); });
    return wanted;
  }

  // The first member with something to report ends the poll; later members are reached only
  // when every earlier one has nothing.
  PollResult<Event> poll() { return poll_from<0>(); }

 private:
  template <class Visit>
  void each(Visit&& visit) {
    std::apply([&](auto&... slot) { (..., (slot ? visit(*slot) : void())); }, members_);
  }
  template <class Visit>
  void each(Visit&& visit) const {
    std::apply([&](const auto&... slot) { (..., (slot ? visit(*slot) : void())); }, members_);
  }

  template <std::size_t I>
  PollResult<Event> poll_from() {
    if constexpr (I == sizeof...(Members)) {
      return std::nullopt;
    } else {
      if (auto& slot = std::get<I>(members_)) {
        if (auto output = slot->poll()) {
          if (output->index() == 0) {
            return std::variant<Event, SwarmAction>(Event(std::in_place_index<I>, std::move(std::get<0>(*output))));
          }
          return std::variant<Event, SwarmAction>(std::move(std::get<1>(*output)));
        }
      }
      return poll_from<I + 1>();
    }
  }

  std::tuple<std::unique_ptr<Members>...> members_;
};

}  // namespace quibex::p2p
