#pragma once
// The logger of the kad protocol, "quibex_p2p::kad", one function for all of its files.

#include "common/log.hpp"

#include <memory>

namespace quibex::p2p::kad_log {

inline const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("quibex_p2p::kad");
  return instance;
}

}  // namespace quibex::p2p::kad_log
