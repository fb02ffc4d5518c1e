#pragma once
// The streaming server's error answers: plain text that no cache keeps.

#include "engine/streaming/http_message.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace quibex::engine {

// Content-Type "text/plain", Cache-Control "no-store", the message as body.
HttpResponse error_response(boost::beast::http::status status, std::string message);

// The same, and Retry-After in whole seconds when `retry_seconds` is given.
HttpResponse error_response_with_retry(boost::beast::http::status status, std::string message,
                                       std::optional<std::uint32_t> retry_seconds);

}  // namespace quibex::engine
