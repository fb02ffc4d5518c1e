#pragma once
// The streaming server's logger, "quibex_engine::streaming", one function for every file of
// the server.

#include "common/log.hpp"
#include "engine/log_targets.hpp"

#include <memory>

namespace quibex::engine::stream_log {

inline const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get(log_target::kStreaming);
  return instance;
}

}  // namespace quibex::engine::stream_log
