#pragma once
// What the AutoNAT behaviour reports: the probes it answered for others (inbound), the probes
// it made for itself (outbound), and changes of its belief about its own reachability.

#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/protocols/autonat/autonat_codec.hpp"
#include "p2p/protocols/autonat/nat_status.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quibex::p2p::autonat {

// Numbers the probes of one behaviour, inbound and outbound alike.
struct ProbeId {
  std::uint64_t value = 0;

  // "ProbeId(3)"
  std::string debug() const { return "ProbeId(" + std::to_string(value) + ")"; }
  bool operator==(const ProbeId&) const = default;
};

// Why answering a peer's probe failed.
struct InboundProbeError {
  enum class Kind {
    InboundRequest,  // the exchange itself failed (stream error, malformed message, time-out)
    Response,        // we answered with an error status
  };
  Kind kind = Kind::Response;
  std::string failure;                                  // InboundRequest
  ResponseError response = ResponseError::InternalError;  // Response

  // "InboundRequest(\"...\")" or "Response(DialRefused)".
  std::string debug() const;
  bool operator==(const InboundProbeError&) const = default;
};

struct InboundProbe {
  // A peer asked to be dialled back and these addresses will be.
  struct Request {
    ProbeId probe_id;
    PeerId peer;
    std::vector<Multiaddr> addresses;
  };
  // One of them connected and the peer was told so.
  struct Response {
    ProbeId probe_id;
    PeerId peer;
    Multiaddr address;
  };
  struct Error {
    ProbeId probe_id;
    PeerId peer;
    InboundProbeError error;
  };

  std::variant<Request, Response, Error> value;

  // "Request { probe_id: ProbeId(3), peer: 12D3…, addresses: [/ip4/…] }" and the like.
  std::string debug() const;
};

// Why a probe of our own gave no answer about our addresses.
struct OutboundProbeError {
  enum class Kind {
    NoAddresses,      // nothing to have dialled back
    NoServer,         // no peer to ask
    OutboundRequest,  // the exchange failed (stream error, malformed answer, time-out)
    Response,         // the server answered with an error status
  };
  Kind kind = Kind::NoServer;
  std::string failure;                                  // OutboundRequest
  ResponseError response = ResponseError::InternalError;  // Response

  // "NoAddresses", "NoServer", "OutboundRequest(\"...\")", "Response(DialError)".
  std::string debug() const;
  bool operator==(const OutboundProbeError&) const = default;
};

struct OutboundProbe {
  struct Request {
    ProbeId probe_id;
    PeerId peer;
  };
  struct Response {
    ProbeId probe_id;
    PeerId peer;
    Multiaddr address;
  };
  struct Error {
    ProbeId probe_id;
    std::optional<PeerId> peer;  // absent when there was no server to ask
    OutboundProbeError error;
  };

  std::variant<Request, Response, Error> value;

  std::string debug() const;
};

struct StatusChanged {
  NatStatus old_status;
  NatStatus new_status;
};

}  // namespace quibex::p2p::autonat
