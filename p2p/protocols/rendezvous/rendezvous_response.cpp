/*
 * Turns a point's decoded reply into a result for the client. Both outcome functions first check
 * that the reply is of the due kind, then whether it carries an error, and only then read its
 * contents. Failures are logged at debug and returned as an ErrorCode, whereas a bad registration
 * inside a good discovery answer costs only that entry.
 */
#include "p2p/protocols/rendezvous/rendezvous_response.hpp"

#include "common/log.hpp"
#include "p2p/protocols/rendezvous/rendezvous_logger.hpp"

#include <string>
#include <utility>

namespace quibex::p2p::rendezvous {

namespace {

using rendezvous_log::logger;

// The returned pointer points into `response`, so it is valid only while that lives. A missing
// reply and one of another kind both give nullptr and differ only in the log line.
template <class Expected>
const Expected* answer_of(const std::optional<wire::Message>& response, const char* what) {
  const Expected* answer = response ? std::get_if<Expected>(&*response) : nullptr;
  if (answer == nullptr) {
    logger()->debug("rendezvous point sent {} where a {} was due", response ? "another message" : "no answer", what);
  }
  return answer;
}

void log_refusal(const char* what, ErrorCode code, const std::string& text) {
  logger()->debug("rendezvous point refused {}: {} {}", what, debug(code), log::escape(text));
}

// The namespace is checked before the record is opened, so an invalid name skips that work. Either
// failure gives nullopt, which the caller takes as "leave this one out".
std::optional<Registration> open_registration(const wire::Register& in) {
  auto ns = Namespace::make(in.ns);
  if (!ns) {
    logger()->debug("dropping a discovered registration: {}", ns.error());
    return std::nullopt;
  }
  auto record = open_peer_record(in.signed_peer_record);
  if (!record) {
    logger()->debug("dropping a discovered registration in {}: {}", log::escape(in.ns), log::escape(record.error()));
    return std::nullopt;
  }
  return Registration{std::move(ns).value(), std::move(record).value(), in.ttl.value_or(kDefaultTtl)};
}

}  // namespace

Result<std::uint64_t, ErrorCode> register_outcome(const std::optional<wire::Message>& response,
                                                  std::optional<std::uint64_t> requested_ttl) {
  const auto* answer = answer_of<wire::RegisterResponse>(response, "REGISTER_RESPONSE");
  if (answer == nullptr) return fail(ErrorCode::Unavailable);
  if (answer->error) {
    log_refusal("a registration", *answer->error, answer->status_text);
    return fail(*answer->error);
  }
  // With 3600 requested and no ttl in the answer the result is 3600; with neither it is 7200. An
  // answered ttl of 0 counts as present and is returned as 0.
  return answer->ttl.value_or(requested_ttl.value_or(kDefaultTtl));
}

Result<DiscoverAnswer, ErrorCode> discover_outcome(const std::optional<wire::Message>& response,
                                                   const std::optional<Namespace>& ns) {
  const auto* answer = answer_of<wire::DiscoverResponse>(response, "DISCOVER_RESPONSE");
  if (answer == nullptr) return fail(ErrorCode::Unavailable);
  if (answer->error) {
    log_refusal("a discovery", *answer->error, answer->status_text);
    return fail(*answer->error);
  }
  DiscoverAnswer out;
  for (const auto& in : answer->registrations) {
    if (auto opened = open_registration(in)) out.registrations.push_back(std::move(*opened));
  }
  out.cookie.bytes = answer->cookie.value_or(wire::Bytes{});
  // The cookie keeps the namespace of the discovery it came from, or nullopt if none was given. A
  // missing cookie has become empty bytes above.
  out.cookie.ns = ns;
  return out;
}

}  // namespace quibex::p2p::rendezvous
