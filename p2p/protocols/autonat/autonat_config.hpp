#pragma once
// How often this node asks others whether it is reachable, how sure it must be, and how much
// dialling it does on behalf of others.

#include <chrono>
#include <cstddef>

namespace quibex::p2p::autonat {

inline constexpr const char* kProtocol = "/libp2p/autonat/1.0.0";

struct Config {
  // Client side.
  std::chrono::steady_clock::duration boot_delay = std::chrono::seconds(15);
  // Between probes once the status is certain (confidence at its maximum).
  std::chrono::steady_clock::duration refresh_interval = std::chrono::minutes(15);
  // Between probes while it is not.
  std::chrono::steady_clock::duration retry_interval = std::chrono::seconds(90);
  // The same server is asked at most once in this period.
  std::chrono::steady_clock::duration throttle_server_period = std::chrono::seconds(90);
  // Any connected peer may serve as a server.
  bool use_connected = true;
  // Answers that agree with the current status before a contrary one is believed.
  std::size_t confidence_max = 3;

  // Server side.
  // The most addresses dialled back for one request.
  std::size_t max_peer_addresses = 16;
  // Dial-back requests accepted in `throttle_clients_period`, from everyone and from one peer.
  std::size_t throttle_clients_global_max = 30;
  std::size_t throttle_clients_peer_max = 3;
  std::chrono::steady_clock::duration throttle_clients_period = std::chrono::seconds(1);
  // Only addresses on public IPs are dialled back.
  bool only_global_ips = true;

  // Both sides: the limit on one exchange, and on one dial-back.
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(30);
};

}  // namespace quibex::p2p::autonat
