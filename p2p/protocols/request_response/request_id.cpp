/*
 * Formats a request id as its type name around the decimal value: 7 gives "InboundRequestId(7)".
 */
#include "p2p/protocols/request_response/request_id.hpp"

namespace quibex::p2p::request_response {

std::string OutboundRequestId::debug() const { return "OutboundRequestId(" + std::to_string(value) + ")"; }

std::string InboundRequestId::debug() const { return "InboundRequestId(" + std::to_string(value) + ")"; }

}  // namespace quibex::p2p::request_response
