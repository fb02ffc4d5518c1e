/*
 * Puts a failure into words: the attempt count for AttemptsExceeded, else the detail text, so
 * Inbound with "timed out" ends in "inbound exchange failed: timed out".
 */
#include "p2p/protocols/dcutr/dcutr_error.hpp"

namespace quibex::p2p::dcutr {

std::string Error::display() const {
  std::string reason;
  switch (kind) {
    case Kind::AttemptsExceeded:
      reason = "gave up after " + std::to_string(attempts) + " dial attempts";
      break;
    case Kind::Inbound:
      reason = "inbound exchange failed: " + detail;
      break;
    case Kind::Outbound:
      reason = "outbound exchange failed: " + detail;
      break;
  }
  return "failed to hole-punch connection: " + reason;
}

}  // namespace quibex::p2p::dcutr
