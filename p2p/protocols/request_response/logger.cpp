/*
 * Fetches the layer's logger on the first call and keeps it in a static, whose initialisation is
 * thread-safe.
 */
#include "p2p/protocols/request_response/logger.hpp"

#include "common/log.hpp"

namespace quibex::p2p::request_response::detail {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("quibex_p2p::request_response");
  return instance;
}

}  // namespace quibex::p2p::request_response::detail
