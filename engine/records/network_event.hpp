/*
 * Holds one network event as a variant of three plain structs, comparable by value, with the
 * functions that convert it to and from JSON text.
 */
#pragma once
// The message of the file-announcement topic, tagged by its variant name:
// {"FileShared":{"entry":{...}}}.

#include "common/result.hpp"
#include "engine/records/search_entry.hpp"

#include <string>
#include <string_view>
#include <variant>

namespace quibex::engine {

struct NetworkEvent {
  struct PeerJoined {
    std::string peer_id;
    bool operator==(const PeerJoined&) const = default;
  };
  struct PeerLeft {
    std::string peer_id;
    bool operator==(const PeerLeft&) const = default;
  };
  struct FileShared {
    SearchEntry entry;
    bool operator==(const FileShared&) const = default;
  };

  // A default-constructed event holds the first alternative, PeerJoined with an empty identifier,
  // so reordering the alternatives changes that default.
  std::variant<PeerJoined, PeerLeft, FileShared> value;

  bool operator==(const NetworkEvent&) const = default;
};

// Compact form.
std::string serialize_network_event(const NetworkEvent& event);
Result<NetworkEvent, std::string> deserialize_network_event(std::string_view bytes);

}  // namespace quibex::engine
