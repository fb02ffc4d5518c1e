/*
 * Turns a network event into a JSON object with a single member, whose key names the variant and
 * whose value holds that variant's fields, and back. Writing visits the variant to choose the key;
 * reading takes the key first, since it decides which record shape the value is read with. Faults
 * raised while reading come back as the error text of the result.
 */
#include "engine/records/network_event.hpp"

#include "engine/records/json_writer.hpp"
#include "engine/records/record_reader.hpp"

#include <array>
#include <type_traits>

namespace quibex::engine {

namespace {

constexpr std::array<std::string_view, 1> kPeerFields{"peer_id"};
constexpr RecordShape kPeerShape{"the fields of a peer event", kPeerFields, 1};
constexpr std::array<std::string_view, 1> kFileSharedFields{"entry"};
constexpr RecordShape kFileSharedShape{"the fields of `FileShared`", kFileSharedFields, 1};

}  // namespace

std::string serialize_network_event(const NetworkEvent& event) {
  JsonWriter writer(JsonForm::Compact);
  writer.begin_object();
  std::visit(
      [&](const auto& variant) {
        using Variant = std::decay_t<decltype(variant)>;
        // Every alternative other than FileShared lands in the else branch, which needs a
        // `peer_id` member; a new alternative needs its own branch and its own name in the reader.
        if constexpr (std::is_same_v<Variant, NetworkEvent::FileShared>) {
          writer.key("FileShared").begin_object().key("entry");
          write_search_entry(writer, variant.entry);
        } else {
          writer.key(std::is_same_v<Variant, NetworkEvent::PeerJoined> ? "PeerJoined" : "PeerLeft");
          writer.begin_object().key("peer_id").string(variant.peer_id);
        }
        // Closes the variant's fields, opened in either branch; the outer object is closed after
        // the visit.
        writer.end_object();
      },
      event.value);
  writer.end_object();
  return writer.take();
}

Result<NetworkEvent, std::string> deserialize_network_event(std::string_view bytes) {
  return read_whole<NetworkEvent>(bytes, [](JsonReader& reader) {
    const JsonReader::Kind met = reader.kind();
    if (met != JsonReader::Kind::Object) reader.wrong_kind(met, "an object naming the event");
    reader.begin();
    // Marked before the key is read, so that an unknown variant is reported at its name and not
    // after it.
    const std::size_t name_at = reader.mark();
    const std::string name = reader.read_key();
    NetworkEvent event;
    if (name == "PeerJoined" || name == "PeerLeft") {
      std::string peer_id;
      // The fields may come as an object or as a list: {"PeerLeft":["a"]} reads the same as
      // {"PeerLeft":{"peer_id":"a"}}.
      read_record(reader, kPeerShape, [&](std::size_t) { peer_id = reader.read_string(); });
      if (name == "PeerJoined") {
        event.value = NetworkEvent::PeerJoined{std::move(peer_id)};
      } else {
        event.value = NetworkEvent::PeerLeft{std::move(peer_id)};
      }
    } else if (name == "FileShared") {
      NetworkEvent::FileShared shared;
      read_record(reader, kFileSharedShape, [&](std::size_t) { shared.entry = deserialize_search_entry(reader); });
      event.value = std::move(shared);
    } else {
      reader.fail_at(name_at, "unknown variant, expected `PeerJoined`, `PeerLeft` or `FileShared`");
    }
    // Exactly one member is allowed: a second key after the event is a fault here, whereas unknown
    // keys inside the event's fields are skipped.
    if (!reader.accept_close()) reader.unexpected("`}` after the event");
    return event;
  });
}

}  // namespace quibex::engine
