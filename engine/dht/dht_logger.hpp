#pragma once
// The node's logger, "quibex_engine::dht", one function for every file of the node.

#include "common/log.hpp"
#include "engine/log_targets.hpp"

#include <memory>

namespace quibex::engine::dht_log {

inline const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get(log_target::kDht);
  return instance;
}

}  // namespace quibex::engine::dht_log
