/*
 * Maps each RegisterError to its enumerator's name; a value outside the enum falls through to
 * "FailedToMakeRecord".
 */
#include "p2p/protocols/rendezvous/rendezvous_event.hpp"

namespace quibex::p2p::rendezvous {

std::string debug(RegisterError error) {
  switch (error) {
    case RegisterError::NoExternalAddresses:
      return "NoExternalAddresses";
    case RegisterError::FailedToMakeRecord:
      return "FailedToMakeRecord";
  }
  return "FailedToMakeRecord";
}

}  // namespace quibex::p2p::rendezvous
