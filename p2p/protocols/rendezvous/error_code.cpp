/*
 * Translates between error codes, wire statuses and names through one table, read by position when
 * starting from a code and searched when starting from a status.
 */
#include "p2p/protocols/rendezvous/error_code.hpp"

#include "p2p/proto/rendezvous.pb.h"

#include <array>
#include <utility>

namespace quibex::p2p::rendezvous {

namespace {

using Status = pb::rendezvous::Message;

struct Entry {
  ErrorCode code;
  std::uint32_t status;
  const char* name;
};

// Rows must keep the order of the enumerators, because entry_of uses the enumerator's value as the
// index: InvalidCookie is 3 and so reads the fourth row.
constexpr std::array<Entry, 7> kCodes{{
    {ErrorCode::InvalidNamespace, Status::E_INVALID_NAMESPACE, "InvalidNamespace"},
    {ErrorCode::InvalidSignedPeerRecord, Status::E_INVALID_SIGNED_PEER_RECORD, "InvalidSignedPeerRecord"},
    {ErrorCode::InvalidTtl, Status::E_INVALID_TTL, "InvalidTtl"},
    {ErrorCode::InvalidCookie, Status::E_INVALID_COOKIE, "InvalidCookie"},
    {ErrorCode::NotAuthorized, Status::E_NOT_AUTHORIZED, "NotAuthorized"},
    {ErrorCode::InternalError, Status::E_INTERNAL_ERROR, "InternalError"},
    {ErrorCode::Unavailable, Status::E_UNAVAILABLE, "Unavailable"},
}};

// A value cast from outside the enumeration makes at() throw std::out_of_range.
const Entry& entry_of(ErrorCode code) { return kCodes.at(static_cast<std::size_t>(code)); }

}  // namespace

std::string debug(ErrorCode code) { return entry_of(code).name; }

std::uint32_t status_of(ErrorCode code) { return entry_of(code).status; }

Result<std::optional<ErrorCode>, std::string> error_of_status(std::uint32_t status) {
  // OK has no row in the table, so without this test success would be refused as unknown.
  if (status == Status::OK) return std::optional<ErrorCode>();
  for (const auto& entry : kCodes) {
    if (entry.status == status) return std::optional<ErrorCode>(entry.code);
  }
  return fail("unknown response status " + std::to_string(status));
}

}  // namespace quibex::p2p::rendezvous
