/*
 * Answers requests on the application's own URI scheme from files built into the program.
 * `serve_page_files` registers `on_page_request` with a heap copy of the policy, and the handler
 * checks the origin, maps the path to an embedded file and hands the result to `respond`. Refusals
 * take the same way out, so a 404 carries the policy header as well.
 */
#include "apps/desktop/host/page_scheme.hpp"

#include "apps/desktop/host/app_identity.hpp"
#include "apps/desktop/host/embedded_files.hpp"
#include "apps/desktop/host/host_logger.hpp"

#include <webkit2/webkit2.h>

#include <string_view>

namespace quibex::desktop::host {

namespace {

void respond(WebKitURISchemeRequest* request, guint status, std::string_view body, std::string_view content_type,
             const std::string& policy) {
  // The stream does not copy the bytes and is given no function to free them, so `body` must point
  // at memory that outlives the load, as a string literal does.
  GInputStream* stream = g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  // A string view need not end in a null byte, which the C functions below rely on.
  const std::string type(content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // These headers replace all others, so the Content-Type goes in with the policy.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The response takes ownership of the headers, so only the response and the stream are released
  // below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void on_page_request(WebKitURISchemeRequest* request, gpointer policy_pointer) {
  const auto& policy = *static_cast<const std::string*>(policy_pointer);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const std::string_view address(uri == nullptr ? "" : uri);
  std::string_view path(webkit_uri_scheme_request_get_path(request));
  // The page's origin is exactly quibex://localhost.
  if (!address.starts_with(std::string(kPageOrigin) + "/") && address != kPageOrigin) {
    respond(request, 404, "not found", "text/plain; charset=utf-8", policy);
    return;
  }
  if (path.empty() || path == "/") path = "/index.html";
  const auto file = find_embedded_file(path);
  if (!file) {
    host_log()->warn("[page] no page file at {}", log::escape(path, 200));
    respond(request, 404, "not found", "text/plain; charset=utf-8", policy);
    return;
  }
  respond(request, 200, file->bytes, embedded_content_type(path), policy);
}

}  // namespace

void serve_page_files(WebKitWebContext* context, std::string content_security_policy) {
  // Requests come in long after this function has returned, so the policy lives on the heap; the
  // registration owns it and frees it through the lambda below.
  auto* policy = new std::string(std::move(content_security_policy));
  webkit_web_context_register_uri_scheme(context, std::string(kPageScheme).c_str(), on_page_request, policy,
                                         [](gpointer data) { delete static_cast<std::string*>(data); });
}

}  // namespace quibex::desktop::host
