#pragma once
// The log target of the request-response layer.

#include <spdlog/logger.h>

#include <memory>

namespace quibex::p2p::request_response::detail {

const std::shared_ptr<spdlog::logger>& logger();

}  // namespace quibex::p2p::request_response::detail
