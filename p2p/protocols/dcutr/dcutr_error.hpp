#pragma once
// Why a hole punch did not give a direct connection.

#include <cstdint>
#include <string>

namespace quibex::p2p::dcutr {

struct Error {
  enum class Kind {
    AttemptsExceeded,  // every direct dial failed
    Inbound,           // the exchange the remote started failed
    Outbound,          // the exchange we started failed
  };
  Kind kind = Kind::AttemptsExceeded;
  std::uint8_t attempts = 0;  // AttemptsExceeded
  std::string detail;         // Inbound, Outbound

  // "failed to hole-punch connection: gave up after 3 dial attempts", and the like.
  std::string display() const;
  bool operator==(const Error&) const = default;
};

}  // namespace quibex::p2p::dcutr
