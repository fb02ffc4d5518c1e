#pragma once
// The engine operations' logger, "quibex_engine::engine_api", one function for every file of
// the engine's operations and tasks.

#include "common/log.hpp"
#include "engine/log_targets.hpp"

#include <memory>

namespace quibex::engine::api_log {

inline const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get(log_target::kEngineApi);
  return instance;
}

}  // namespace quibex::engine::api_log
