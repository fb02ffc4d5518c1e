#include "engine/streaming/route_request.hpp"

#include "engine/streaming/health_handler.hpp"

#include <string>

namespace quibex::engine {

namespace http = boost::beast::http;

namespace {

bool addressed_to_us(const HttpRequest& request, std::uint16_t port) {
  const auto host = request[http::field::host];
  const auto suffix = ":" + std::to_string(port);
  return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
}

HttpResponse empty_response(http::status status, unsigned version) {
  HttpResponse response(status, version);
  return response;
}

HttpResponse route(const HttpRequest& request, std::uint16_t port) {
  if (!addressed_to_us(request, port)) return empty_response(http::status::forbidden, request.version());
  const auto target = request.target();
  const auto path = target.substr(0, target.find('?'));
  // The stream and manifest routes join "/health" here.
  if (path != "/health") return empty_response(http::status::not_found, request.version());
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    auto response = empty_response(http::status::method_not_allowed, request.version());
    response.set(http::field::allow, "GET,HEAD");
    return response;
  }
  auto response = health_handler();
  response.version(request.version());
  return response;
}

}  // namespace

HttpResponse route_request(const HttpRequest& request, const StreamingState& /*read by the routes to come*/,
                           std::uint16_t port) {
  auto response = route(request, port);
  response.set("X-Content-Type-Options", "nosniff");
  response.keep_alive(request.keep_alive());
  response.prepare_payload();
  return response;
}

}  // namespace quibex::engine
