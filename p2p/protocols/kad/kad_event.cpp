/*
 * Turns query results into debug text and works out how many peers a quorum needs. The text is
 * built from the inside out: small helpers render lists and named fields, each payload type has an
 * overload that combines them, and the overload for a whole query result adds Ok or Err and the
 * kind of query around that. Nothing here keeps state, though a record's text depends on the
 * current time.
 */
#include "p2p/protocols/kad/kad_event.hpp"

#include <algorithm>

namespace quibex::p2p::kad {

namespace {

// `show` turns one item into text; an empty vector gives "[]".
template <class T, class Show>
std::string list(const std::vector<T>& items, Show show) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += show(items[i]);
  }
  return out + "]";
}

std::string peers(const std::vector<PeerId>& items) {
  return list(items, [](const PeerId& p) { return debug(p); });
}

std::string field(std::string_view name, const std::string& value) { return std::string(name) + ": " + value; }

// "Name { a: 1, b: 2 }"
std::string fields(std::string_view name, std::initializer_list<std::string> parts) {
  // The parts come already rendered by `field`, so one part "key: K" under the name "Timeout"
  // gives "Timeout { key: K }".
  std::string out(name);
  out += " { ";
  bool first = true;
  for (const auto& part : parts) {
    if (!first) out += ", ";
    out += part;
    first = false;
  }
  return out + " }";
}

// Both payload types need a debug overload of their own, so a new outcome type without one does
// not compile.
template <class Ok, class Err>
std::string result_debug(const Result<Ok, Err>& result) {
  if (result) return "Ok(" + debug(*result) + ")";
  return "Err(" + debug(result.error()) + ")";
}

}  // namespace

std::size_t Quorum::count(std::size_t k) const {
  switch (kind) {
    case Kind::One:
      return 1;
    case Kind::Majority:
      // Integer division rounds down, so this is a strict majority for even and odd k: 11 of 20, 2
      // of 3.
      return k / 2 + 1;
    case Kind::All:
      return k;
    case Kind::N:
      // For k = 20, a requested 0 becomes 1 and 50 becomes 20. k must be at least 1, because
      // std::clamp requires a lower bound that is not above the upper one.
      return std::clamp<std::size_t>(n, 1, k);
  }
  // Reached only by a value outside the enumerators; it asks for a single peer.
  return 1;
}

std::string debug(const Record& record) {
  std::string expires = "None";
  if (record.expires) {
    // The expiry is a point on a clock, so the time left is shown instead: 1.5 seconds ahead gives
    // "Some(1500ms)". The number is negative once the record has expired, and two calls for the
    // same record can differ.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*record.expires - Clock::now()).count();
    expires = "Some(" + std::to_string(left) + "ms)";
  }
  // The value is written out in full as decimal bytes, such as "[1, 255]", so a large record makes
  // a text several times its size.
  return fields("Record", {field("key", debug(record.key)),
                           field("value", list(record.value, [](std::uint8_t b) { return std::to_string(b); })),
                           field("publisher", record.publisher ? "Some(" + debug(*record.publisher) + ")" : "None"),
                           field("expires", expires)});
}

std::string debug(const PeerRecord& record) {
  // The peer is "None" for a record found in this node's own store.
  return fields("PeerRecord", {field("peer", record.peer ? "Some(" + debug(*record.peer) + ")" : "None"),
                               field("record", debug(record.record))});
}

std::string debug(QueryId id) { return "QueryId(" + std::to_string(id.value) + ")"; }

std::string debug(Mode mode) { return mode == Mode::Client ? "Client" : "Server"; }

std::string debug(const BootstrapOk& ok) {
  return fields("BootstrapOk", {field("peer", debug(ok.peer)), field("num_remaining", std::to_string(ok.num_remaining))});
}

// The timeout types print as plain "Timeout"; which query it was shows only in the kind name that
// the QueryResult overload puts in front.
std::string debug(const BootstrapTimeout& error) {
  return fields("Timeout", {field("peer", debug(error.peer)), field("num_remaining", std::to_string(error.num_remaining))});
}

std::string debug(const GetClosestPeersOk& ok) {
  return fields("GetClosestPeersOk", {field("key", debug(ok.key)), field("peers", peers(ok.peers))});
}

std::string debug(const GetClosestPeersTimeout& error) {
  return fields("Timeout", {field("key", debug(error.key)), field("peers", peers(error.peers))});
}

std::string debug(const GetProvidersOk& ok) {
  if (const auto* found = std::get_if<FoundProviders>(&ok)) {
    return fields("FoundProviders", {field("key", debug(found->key)), field("providers", peers(found->providers))});
  }
  return fields("FinishedWithNoAdditionalRecord",
                {field("closest_peers", peers(std::get<FinishedWithNoAdditionalProviders>(ok).closest_peers))});
}

std::string debug(const GetProvidersTimeout& error) {
  return fields("Timeout", {field("key", debug(error.key)), field("closest_peers", peers(error.closest_peers))});
}

std::string debug(const AddProviderOk& ok) { return fields("AddProviderOk", {field("key", debug(ok.key))}); }

std::string debug(const AddProviderTimeout& error) { return fields("Timeout", {field("key", debug(error.key))}); }

std::string debug(const GetRecordOk& ok) {
  if (const auto* found = std::get_if<FoundRecord>(&ok)) return "FoundRecord(" + debug(found->record) + ")";
  return "FinishedWithNoAdditionalRecord";
}

std::string debug(const GetRecordError& error) {
  if (const auto* missing = std::get_if<GetRecordNotFound>(&error)) {
    return fields("NotFound", {field("key", debug(missing->key)), field("closest_peers", peers(missing->closest_peers))});
  }
  if (const auto* quorum = std::get_if<GetRecordQuorumFailed>(&error)) {
    return fields("QuorumFailed",
                  {field("key", debug(quorum->key)),
                   field("records", list(quorum->records, [](const PeerRecord& r) { return debug(r); })),
                   field("quorum", std::to_string(quorum->quorum))});
  }
  // The checks above leave only the timeout. Another alternative added to the variant needs its
  // own check before this line, or std::get throws.
  return fields("Timeout", {field("key", debug(std::get<GetRecordTimeout>(error).key))});
}

std::string debug(const PutRecordOk& ok) { return fields("PutRecordOk", {field("key", debug(ok.key))}); }

std::string debug(const PutRecordError& error) {
  return std::visit(
      [](const auto& e) {
        // Both alternatives have the same members, so one generic lambda serves them and only the
        // name depends on the type. A further alternative would print as "Timeout" unless it is
        // told apart here.
        const bool quorum_failed = std::is_same_v<std::decay_t<decltype(e)>, PutRecordQuorumFailed>;
        return fields(quorum_failed ? "QuorumFailed" : "Timeout",
                      {field("key", debug(e.key)), field("success", peers(e.success)),
                       field("quorum", std::to_string(e.quorum))});
      },
      error);
}

std::string_view name(QueryKind kind) {
  // Without a default case, compilers can warn when a new kind is missing here; until it is added,
  // it prints as "Query".
  switch (kind) {
    case QueryKind::Bootstrap:
      return "Bootstrap";
    case QueryKind::GetClosestPeers:
      return "GetClosestPeers";
    case QueryKind::GetProviders:
      return "GetProviders";
    case QueryKind::StartProviding:
      return "StartProviding";
    case QueryKind::RepublishProvider:
      return "RepublishProvider";
    case QueryKind::GetRecord:
      return "GetRecord";
    case QueryKind::PutRecord:
      return "PutRecord";
    case QueryKind::RepublishRecord:
      return "RepublishRecord";
  }
  return "Query";
}

std::string debug(const QueryResult& result) {
  return std::visit(
      [](const auto& r) {
        // The kind is a constant of the outcome type, not stored data, and `r` is a reference,
        // hence the decay. The name matters because some kinds share payload types: StartProviding
        // and RepublishProvider both carry AddProviderOk, and only this prefix distinguishes them.
        std::string out(name(std::decay_t<decltype(r)>::kind));
        out += '(';
        out += result_debug(r.result);
        out += ')';
        return out;
      },
      result);
}

}  // namespace quibex::p2p::kad
