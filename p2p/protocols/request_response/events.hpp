#pragma once
// What a request-response behaviour reports to the owner of its swarm.

#include "p2p/core/peer_id.hpp"
#include "p2p/protocols/request_response/failure.hpp"
#include "p2p/protocols/request_response/request_id.hpp"
#include "p2p/protocols/request_response/response_channel.hpp"
#include "p2p/swarm/connection_id.hpp"

#include <optional>
#include <variant>

namespace quibex::p2p::request_response::event {

// A peer asked something; answer through the channel (RequestResponse::send_response).
template <class Request, class Response>
struct RequestMessage {
  InboundRequestId request_id;
  Request request;
  ResponseChannel<Response> channel;
};

// The answer to a request this node sent.
template <class Response>
struct ResponseMessage {
  OutboundRequestId request_id;
  Response response;
};

template <class Request, class Response>
struct Message {
  PeerId peer;
  ConnectionId connection;
  std::variant<RequestMessage<Request, Response>, ResponseMessage<Response>> message;
};

struct OutboundFailure {
  PeerId peer;
  std::optional<ConnectionId> connection;  // absent when no connection was made
  OutboundRequestId request_id;
  request_response::OutboundFailure error;
};

struct InboundFailure {
  PeerId peer;
  ConnectionId connection;
  InboundRequestId request_id;
  request_response::InboundFailure error;
};

struct ResponseSent {
  PeerId peer;
  ConnectionId connection;
  InboundRequestId request_id;
};

}  // namespace quibex::p2p::request_response::event

namespace quibex::p2p::request_response {

template <class Request, class Response>
using Event = std::variant<event::Message<Request, Response>, event::OutboundFailure, event::InboundFailure,
                           event::ResponseSent>;

}  // namespace quibex::p2p::request_response
