/*
 * Builds a fixed plain-text answer without touching any state; route_request sets version, length
 * and connection headers afterwards.
 */
#include "engine/streaming/health_handler.hpp"

namespace quibex::engine {

HttpResponse health_handler() {
  namespace http = boost::beast::http;
  HttpResponse response(http::status::ok, 11);
  response.set(http::field::content_type, "text/plain");
  response.body() = "ok";
  return response;
}

}  // namespace quibex::engine
