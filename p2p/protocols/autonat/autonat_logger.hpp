#pragma once
// The logger of the autonat protocol, "quibex_p2p::autonat", one function for all of its files.

#include "common/log.hpp"

#include <memory>

namespace quibex::p2p::autonat_log {

inline std::shared_ptr<spdlog::logger> logger() { return log::get("quibex_p2p::autonat"); }

}  // namespace quibex::p2p::autonat_log
