/*
 * Builds plain-text error responses; the variant with a retry time extends the basic one, so both
 * share the same headers and body.
 */
#include "engine/streaming/error_response.hpp"

namespace quibex::engine {

namespace http = boost::beast::http;

HttpResponse error_response(http::status status, std::string message) {
  // Beast writes the HTTP version as major times ten plus minor, so 11 is HTTP/1.1.
  HttpResponse response(status, 11);
  response.set(http::field::content_type, "text/plain");
  response.set(http::field::cache_control, "no-store");
  response.body() = std::move(message);
  return response;
}

HttpResponse error_response_with_retry(http::status status, std::string message,
                                       std::optional<std::uint32_t> retry_seconds) {
  auto response = error_response(status, std::move(message));
  if (retry_seconds) response.set(http::field::retry_after, std::to_string(*retry_seconds));
  return response;
}

}  // namespace quibex::engine
