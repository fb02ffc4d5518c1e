/*
 * Renders probe events and their errors as text for the log. Inbound and outbound probes go
 * through one template, which takes small functions for the parts where they differ.
 */
#include "p2p/protocols/autonat/autonat_event.hpp"

#include "p2p/core/debug_quoted.hpp"

#include <fmt/format.h>

namespace quibex::p2p::autonat {

namespace {

// Leaves the brace open; each caller appends its own fields and the closing " }".
std::string head(const char* name, ProbeId id) { return std::string(name) + " { probe_id: " + id.debug(); }

// The parts every probe event shares: its kind, id and peer, then what the kind adds.
template <class Request, class Response, class Error>
std::string probe_debug(const std::variant<Request, Response, Error>& value, std::string (*peer_text)(const Error&),
                        std::string (*request_tail)(const Request&)) {
  if (const auto* request = std::get_if<Request>(&value)) {
    return head("Request", request->probe_id) + ", peer: " + request->peer.to_string() + request_tail(*request) + " }";
  }
  if (const auto* response = std::get_if<Response>(&value)) {
    return head("Response", response->probe_id) + ", peer: " + response->peer.to_string() +
           ", address: " + response->address.to_string() + " }";
  }
  // Only the error is left by now. An outbound one without a server reads "Error { probe_id:
  // ProbeId(3), peer: None, error: NoServer }".
  const auto& error = std::get<Error>(value);
  return head("Error", error.probe_id) + ", peer: " + peer_text(error) + ", error: " + error.error.debug() + " }";
}

}  // namespace

std::string InboundProbeError::debug() const {
  if (kind == Kind::InboundRequest) return "InboundRequest(" + debug_quoted(failure) + ")";
  // Qualified because the member `debug` hides the free function of that name.
  return "Response(" + autonat::debug(response) + ")";
}

std::string OutboundProbeError::debug() const {
  switch (kind) {
    case Kind::NoAddresses:
      return "NoAddresses";
    case Kind::NoServer:
      return "NoServer";
    case Kind::OutboundRequest:
      return "OutboundRequest(" + debug_quoted(failure) + ")";
    case Kind::Response:
      break;
  }
  return "Response(" + autonat::debug(response) + ")";
}

std::string InboundProbe::debug() const {
  // The template arguments are spelled out because a lambda converts to a function pointer only
  // when nothing has to be deduced from it.
  return probe_debug<Request, Response, Error>(
      value, [](const Error& error) { return error.peer.to_string(); },
      [](const Request& request) { return ", addresses: " + fmt::format("[{}]", fmt::join(request.addresses, ", ")); });
}

std::string OutboundProbe::debug() const {
  return probe_debug<Request, Response, Error>(
      value,
      [](const Error& error) { return error.peer ? "Some(" + error.peer->to_string() + ")" : std::string("None"); },
      [](const Request&) { return std::string(); });
}

}  // namespace quibex::p2p::autonat
