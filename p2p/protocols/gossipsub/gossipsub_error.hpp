#pragma once
// Why a publication or a subscription was refused.

#include <cstddef>
#include <string>

namespace quibex::p2p::gossipsub {

struct PublishError {
  enum class Kind {
    Duplicate,
    SigningError,
    NoPeersSubscribedToTopic,
    MessageTooLarge,
    TransformFailed,
    AllQueuesFull
  };
  Kind kind = Kind::Duplicate;
  std::string detail;     // SigningError, TransformFailed
  std::size_t peers = 0;  // AllQueuesFull: the peers whose queues were full

  // "Duplicate", "SigningError(...)", "NoPeersSubscribedToTopic", "MessageTooLarge",
  // "TransformFailed(...)" or "AllQueuesFull(n)".
  std::string debug() const;
};

struct SubscriptionError {
  enum class Kind { NotAllowed };
  Kind kind = Kind::NotAllowed;

  std::string debug() const { return "NotAllowed"; }
};

}  // namespace quibex::p2p::gossipsub
