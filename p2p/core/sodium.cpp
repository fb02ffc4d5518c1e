#include "p2p/core/sodium.hpp"

#include <sodium.h>

#include <stdexcept>

namespace quibex::p2p {

void ensure_sodium() {
  // A function-local static is initialised exactly once even under concurrent first calls;
  // a failure throws out of the initialiser and is retried by the next call.
  static const bool initialised = [] {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    return true;
  }();
  (void)initialised;
}

}  // namespace quibex::p2p
