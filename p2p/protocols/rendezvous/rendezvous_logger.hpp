#pragma once
// The logger of the rendezvous protocol, "quibex_p2p::rendezvous", one function for all of its files.

#include "common/log.hpp"

#include <memory>

namespace quibex::p2p::rendezvous_log {

inline const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("quibex_p2p::rendezvous");
  return instance;
}

}  // namespace quibex::p2p::rendezvous_log
