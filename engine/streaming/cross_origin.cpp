/*
 * Decides whether a request's Origin header fits the page's origin and writes the matching
 * response headers. Origins are compared as exact text, so a difference in port or a trailing
 * slash counts as another origin.
 */
#include "engine/streaming/cross_origin.hpp"

namespace quibex::engine {

namespace http = boost::beast::http;

bool origin_admitted(const HttpRequest& request, std::string_view page_origin) {
  const auto origin = request.find(http::field::origin);
  return origin == request.end() || origin->value() == page_origin;
}

void add_cross_origin_headers(HttpResponse& response, const HttpRequest& request, std::string_view page_origin) {
  const auto origin = request.find(http::field::origin);
  if (origin != request.end() && origin->value() == page_origin) {
    response.set(http::field::access_control_allow_origin, page_origin);
  }
  // Set whether or not the origin matched, because a cache must keep answers for different origins
  // apart.
  response.set(http::field::vary, "origin, access-control-request-method, access-control-request-headers");
}

HttpResponse preflight_response(const HttpRequest& request, std::string_view page_origin) {
  HttpResponse response(http::status::ok, request.version());
  add_cross_origin_headers(response, request, page_origin);
  // Sent to other origins too; without Access-Control-Allow-Origin a browser still refuses them.
  response.set(http::field::access_control_allow_methods, "*");
  response.set(http::field::access_control_allow_headers, "*");
  return response;
}

}  // namespace quibex::engine
