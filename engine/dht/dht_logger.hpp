#pragma once
// The node's logger, "quibex_engine::dht", one function for every file of the node.

#include "common/log.hpp"
#include "engine/log_targets.hpp"

#include <memory>

namespace quibex::engine::dht_log {

inline std::shared_ptr<spdlog::logger> logger() { return log::get(log_target::kDht); }

}  // namespace quibex::engine::dht_log
