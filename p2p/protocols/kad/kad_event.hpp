#pragma once
// What the Kademlia behaviour reports: the progress and outcome of the queries it was asked
// for, changes of its routing table and of its mode, and requests it answered. Every result has
// a debug form in the layout "Name { field: value }" that log lines and error texts show.

#include "common/result.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/protocols/kad/kad_key.hpp"
#include "p2p/protocols/kad/kad_message.hpp"
#include "p2p/protocols/kad/record.hpp"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace quibex::p2p::kad {

struct QueryId {
  std::uint64_t value = 0;
  auto operator<=>(const QueryId&) const = default;
};

// How many peers must confirm a put.
struct Quorum {
  enum class Kind { One, Majority, All, N };
  Kind kind = Kind::One;
  std::size_t n = 1;  // for N

  static Quorum one() { return {Kind::One, 1}; }
  static Quorum majority() { return {Kind::Majority, 0}; }
  static Quorum all() { return {Kind::All, 0}; }
  static Quorum exactly(std::size_t count) { return {Kind::N, count}; }

  // The number of peers for replication factor k: majority is k / 2 + 1; N is at most k.
  std::size_t count(std::size_t k) const;
};

enum class Mode { Client, Server };

struct ProgressStep {
  std::size_t count = 1;  // 1 for the first event of a query
  bool last = false;      // no more events for the query
};

// Bootstrap
struct BootstrapOk {
  PeerId peer;
  std::size_t num_remaining = 0;
};
struct BootstrapTimeout {
  PeerId peer;
  std::size_t num_remaining = 0;
};

// GetClosestPeers
struct GetClosestPeersOk {
  Key key;
  std::vector<PeerId> peers;
};
struct GetClosestPeersTimeout {
  Key key;
  std::vector<PeerId> peers;
};

// GetProviders
struct FoundProviders {
  Key key;
  std::vector<PeerId> providers;
};
struct FinishedWithNoAdditionalProviders {
  std::vector<PeerId> closest_peers;
};
using GetProvidersOk = std::variant<FoundProviders, FinishedWithNoAdditionalProviders>;
struct GetProvidersTimeout {
  Key key;
  std::vector<PeerId> closest_peers;
};

// StartProviding and RepublishProvider
struct AddProviderOk {
  Key key;
};
struct AddProviderTimeout {
  Key key;
};

// GetRecord
struct FoundRecord {
  PeerRecord record;
};
struct FinishedWithNoAdditionalRecord {};
using GetRecordOk = std::variant<FoundRecord, FinishedWithNoAdditionalRecord>;
struct GetRecordNotFound {
  Key key;
  std::vector<PeerId> closest_peers;
};
struct GetRecordQuorumFailed {
  Key key;
  std::vector<PeerRecord> records;
  std::size_t quorum = 1;
};
struct GetRecordTimeout {
  Key key;
};
using GetRecordError = std::variant<GetRecordNotFound, GetRecordQuorumFailed, GetRecordTimeout>;

// PutRecord and RepublishRecord
struct PutRecordOk {
  Key key;
};
struct PutRecordQuorumFailed {
  Key key;
  std::vector<PeerId> success;  // the peers that stored the record
  std::size_t quorum = 1;
};
struct PutRecordTimeout {
  Key key;
  std::vector<PeerId> success;
  std::size_t quorum = 1;
};
using PutRecordError = std::variant<PutRecordQuorumFailed, PutRecordTimeout>;

// One member per kind of query.
enum class QueryKind {
  Bootstrap,
  GetClosestPeers,
  GetProviders,
  StartProviding,
  RepublishProvider,
  GetRecord,
  PutRecord,
  RepublishRecord
};

template <QueryKind K, class Ok, class Err>
struct QueryOutcome {
  static constexpr QueryKind kind = K;
  Result<Ok, Err> result;
};

using BootstrapResult = QueryOutcome<QueryKind::Bootstrap, BootstrapOk, BootstrapTimeout>;
using GetClosestPeersResult = QueryOutcome<QueryKind::GetClosestPeers, GetClosestPeersOk, GetClosestPeersTimeout>;
using GetProvidersResult = QueryOutcome<QueryKind::GetProviders, GetProvidersOk, GetProvidersTimeout>;
using StartProvidingResult = QueryOutcome<QueryKind::StartProviding, AddProviderOk, AddProviderTimeout>;
using RepublishProviderResult = QueryOutcome<QueryKind::RepublishProvider, AddProviderOk, AddProviderTimeout>;
using GetRecordResult = QueryOutcome<QueryKind::GetRecord, GetRecordOk, GetRecordError>;
using PutRecordResult = QueryOutcome<QueryKind::PutRecord, PutRecordOk, PutRecordError>;
using RepublishRecordResult = QueryOutcome<QueryKind::RepublishRecord, PutRecordOk, PutRecordError>;
using QueryResult = std::variant<BootstrapResult, GetClosestPeersResult, GetProvidersResult, StartProvidingResult,
                                 RepublishProviderResult, GetRecordResult, PutRecordResult, RepublishRecordResult>;

struct OutboundQueryProgressed {
  QueryId id;
  QueryResult result;
  ProgressStep step;
};

struct RoutingUpdated {
  PeerId peer;
  bool is_new_peer = true;
  std::vector<Multiaddr> addresses;  // all that the table now has for the peer
};

struct ModeChanged {
  Mode new_mode = Mode::Client;
};

// A request this node answered (server mode).
struct InboundRequest {
  PeerId peer;
  MessageType request = MessageType::Ping;
  Key key;
};

using Event = std::variant<OutboundQueryProgressed, RoutingUpdated, ModeChanged, InboundRequest>;

std::string debug(QueryId id);  // "QueryId(3)"
std::string debug(Mode mode);   // "Client", "Server"
std::string debug(const BootstrapOk& ok);
std::string debug(const BootstrapTimeout& error);
std::string debug(const GetClosestPeersOk& ok);
std::string debug(const GetClosestPeersTimeout& error);
std::string debug(const GetProvidersOk& ok);
std::string debug(const GetProvidersTimeout& error);
std::string debug(const AddProviderOk& ok);
std::string debug(const AddProviderTimeout& error);
std::string debug(const GetRecordOk& ok);
std::string debug(const GetRecordError& error);
std::string debug(const PutRecordOk& ok);
std::string debug(const PutRecordError& error);
// "Bootstrap", "GetRecord", ...
std::string_view name(QueryKind kind);
// "GetRecord(Ok(FoundRecord(...)))", "PutRecord(Err(QuorumFailed { ... }))" and so on.
std::string debug(const QueryResult& result);

}  // namespace quibex::p2p::kad

template <>
struct std::hash<quibex::p2p::kad::QueryId> {
  std::size_t operator()(const quibex::p2p::kad::QueryId& id) const noexcept { return std::hash<std::uint64_t>{}(id.value); }
};
