#pragma once
// The JavaScript reference peer (seed-peer.mjs and probe.mjs on the public libp2p packages),
// which interop tests run on 127.0.0.1. scripts/test-peer-setup installs it into the build
// folder; tests that need it start with QUIBEX_REQUIRE_REFERENCE_PEER() (require_reference_peer.hpp).

#include "testing/child_process.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quibex::testing {

std::filesystem::path reference_peer_dir();
// The folder holds the scripts and their installed packages.
bool reference_peer_available();

// A running seed-peer.mjs, stopped on destruction.
class ReferencePeer {
 public:
  // Starts the seed with `args` (e.g. {"--key", path}) in a fresh temporary working folder, so
  // relative paths land there, and waits up to `startup_limit` for its first line.
  // "--host 127.0.0.1" and "--port 0" are added unless `args` name a host or a port.
  // Throws std::runtime_error when it exits or stays silent instead.
  explicit ReferencePeer(std::vector<std::string> args = {},
                         std::chrono::milliseconds startup_limit = std::chrono::seconds(30));
  ~ReferencePeer();

  ReferencePeer(const ReferencePeer&) = delete;
  ReferencePeer& operator=(const ReferencePeer&) = delete;

  const std::string& peer_id() const { return peer_id_; }
  // Its listen address with its /p2p/ part.
  const std::string& addr() const { return addr_; }
  const std::vector<std::string>& addrs() const { return addrs_; }
  // The whole first line: also "protocols", "topics", "key_file", "key_created", ...
  const nlohmann::json& info() const { return info_; }
  const std::filesystem::path& working_dir() const { return working_dir_; }

  // Reads event lines until one whose "event" is `name`, within `limit`; the ones before it are
  // skipped.
  std::optional<nlohmann::json> wait_for_event(std::string_view name, std::chrono::milliseconds limit);
  // Ends the seed (SIGTERM, then SIGKILL); its exit status.
  int stop();

 private:
  std::filesystem::path working_dir_;
  std::unique_ptr<ChildProcess> process_;
  nlohmann::json info_;
  std::string peer_id_;
  std::string addr_;
  std::vector<std::string> addrs_;
};

struct ProbeResult {
  int exit_code = -1;  // -1 when it ran past the deadline and was stopped
  bool timed_out = false;
  std::string output;  // its whole standard output

  // The probe prints one JSON document; throws nlohmann::json::parse_error otherwise.
  nlohmann::json json() const { return nlohmann::json::parse(output); }
};

// Runs `node probe.mjs args...` to its end, in a temporary working folder, stopping it at
// `deadline`.
ProbeResult run_probe(const std::vector<std::string>& args,
                      std::chrono::milliseconds deadline = std::chrono::seconds(60));

}  // namespace quibex::testing
