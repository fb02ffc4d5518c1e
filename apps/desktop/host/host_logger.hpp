#pragma once
// The window's logger, "quibex_desktop::host".

#include "common/log.hpp"

#include <memory>

namespace quibex::desktop::host {

inline const std::shared_ptr<spdlog::logger>& host_log() {
  static const auto instance = log::get("quibex_desktop::host");
  return instance;
}

}  // namespace quibex::desktop::host
