#pragma once
// The logger of the autonat protocol, "quibex_p2p::autonat", one function for all of its files.

#include "common/log.hpp"

#include <memory>

namespace quibex::p2p::autonat_log {

inline const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("quibex_p2p::autonat");
  return instance;
}

}  // namespace quibex::p2p::autonat_log
