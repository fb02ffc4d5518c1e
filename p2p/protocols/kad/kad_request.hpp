#pragma once
// Requests of this node to other peers: one request on a fresh stream (dialling first when
// there is no connection), the iterative lookup of the peers closest to a key, and one message
// sent to many peers at once.

#include "p2p/protocols/kad/kad_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

namespace quibex::p2p::kad::detail {

struct Answer {
  Message message;                  // empty when no answer was expected
  std::optional<Multiaddr> address;  // the address we reached the peer at, when we dialled it
};

struct RequestFailure {
  std::string text;
  bool unreachable = false;  // no connection, or the peer does not answer on the protocol
};

// Bounded by the request time-out.
boost::asio::awaitable<Result<Answer, RequestFailure>> send_request(std::shared_ptr<State> state, PeerId peer,
                                                                     Message message, bool expect_response);

using OnAnswer = std::function<void(const PeerId&, const Message&)>;

struct Lookup {
  enum class Status { Fresh, Waiting, Answered, Failed };
  struct Candidate {
    PeerId peer;
    Distance distance;
    Status status = Status::Fresh;
  };

  Key key;
  MessageType type = MessageType::FindNode;
  std::vector<Candidate> candidates;  // nearest first
  std::size_t in_flight = 0;
  bool stopped = false;  // no more requests, answers are ignored
  std::unique_ptr<boost::asio::steady_timer> wake;
  OnAnswer on_answer;  // for every answer while the lookup runs

  // Stops the lookup from its own answer handler.
  void stop() {
    stopped = true;
    wake->cancel();
  }
};

struct LookupOutcome {
  std::vector<PeerId> closest;  // the nearest peers that answered, at most k, nearest first
  bool timed_out = false;
};

std::shared_ptr<Lookup> make_lookup(State& state, Key key, MessageType type);
// Asks peers nearer and nearer to the key, `parallelism` at a time, until the k nearest known
// have answered, nobody is left to ask, the lookup is stopped, or the deadline.
boost::asio::awaitable<LookupOutcome> run_lookup(std::shared_ptr<State> state, std::shared_ptr<Lookup> lookup,
                                                 Clock::time_point deadline);

// Sends the message to every peer at once; true when all of them were done by the deadline.
boost::asio::awaitable<bool> broadcast(std::shared_ptr<State> state, std::vector<PeerId> peers, Message message,
                                       bool expect_response, Clock::time_point deadline, OnAnswer on_answer);

}  // namespace quibex::p2p::kad::detail
