/*
 * Renders a PublishError as short text: the name of its kind, with the detail or the number of
 * full queues in brackets where the kind carries one.
 */
#include "p2p/protocols/gossipsub/gossipsub_error.hpp"

namespace quibex::p2p::gossipsub {

std::string PublishError::debug() const {
  switch (kind) {
    case Kind::Duplicate:
      return "Duplicate";
    case Kind::SigningError:
      return "SigningError(" + detail + ")";
    case Kind::NoPeersSubscribedToTopic:
      return "NoPeersSubscribedToTopic";
    case Kind::MessageTooLarge:
      return "MessageTooLarge";
    case Kind::TransformFailed:
      return "TransformFailed(" + detail + ")";
    case Kind::AllQueuesFull:
      return "AllQueuesFull(" + std::to_string(peers) + ")";
  }
  // Reached only when kind holds none of the enumerators.
  return "Duplicate";
}

}  // namespace quibex::p2p::gossipsub
