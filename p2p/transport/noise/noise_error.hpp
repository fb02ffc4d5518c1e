#pragma once
// A Noise handshake that cannot go on: a message that is malformed, not authentic, or from a
// peer whose identity does not check out. Thrown inside the handshake, turned into an error
// value at its boundary.

#include <stdexcept>
#include <string>

namespace quibex::p2p::noise {

class NoiseError : public std::runtime_error {
 public:
  explicit NoiseError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace quibex::p2p::noise
