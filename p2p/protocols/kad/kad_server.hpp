#pragma once
// This node's answers to other peers' requests (server mode).

#include "p2p/protocols/kad/kad_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

namespace quibex::p2p::kad::detail {

// The answer to `request` from `from`, or nothing when none is sent: ADD_PROVIDER never has
// one, and a PUT_VALUE the store refuses (or without a record) is not echoed.
std::optional<Message> handle_request(State& state, const PeerId& from, const Message& request,
                                      Clock::time_point now = Clock::now());

// Reads one request from the stream, answers it and reports it.
boost::asio::awaitable<void> serve(std::shared_ptr<State> state, InboundStream inbound);

}  // namespace quibex::p2p::kad::detail
