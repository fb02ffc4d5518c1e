#pragma once
// A fault met while reading or writing CBOR. Thrown inside the CBOR reader and writer only;
// the code that drives them turns it into its own error value.

#include <stdexcept>
#include <string>

namespace quibex::engine::cbor {

class CborError : public std::runtime_error {
 public:
  explicit CborError(const std::string& description) : std::runtime_error(description) {}
};

}  // namespace quibex::engine::cbor
