#pragma once
// Why a rendezvous point turned a request down, as its response status says, plus Unavailable
// for a request that never got an answer.

#include "common/result.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace quibex::p2p::rendezvous {

enum class ErrorCode {
  InvalidNamespace,         // E_INVALID_NAMESPACE = 100
  InvalidSignedPeerRecord,  // E_INVALID_SIGNED_PEER_RECORD = 101
  InvalidTtl,               // E_INVALID_TTL = 102
  InvalidCookie,            // E_INVALID_COOKIE = 103
  NotAuthorized,            // E_NOT_AUTHORIZED = 200
  InternalError,            // E_INTERNAL_ERROR = 300
  Unavailable,              // E_UNAVAILABLE = 400
};

// "InvalidNamespace", ..., "Unavailable".
std::string debug(ErrorCode code);

// The response status that carries `code`.
std::uint32_t status_of(ErrorCode code);
// The code of a response status: nothing for OK (0), a refusal for a number no status has.
Result<std::optional<ErrorCode>, std::string> error_of_status(std::uint32_t status);

}  // namespace quibex::p2p::rendezvous
