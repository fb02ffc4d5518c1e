/*
 * Builds the compact JSON texts that replies and events carry. Each serializer drives its own
 * `JsonWriter` from the first value to `take`, so nothing is kept between calls and the members
 * appear in the order they are written here.
 */
#include "apps/desktop/commands/page_records.hpp"

#include "engine/records/json_writer.hpp"

namespace quibex::desktop {

using engine::JsonForm;
using engine::JsonWriter;

std::string_view privacy_word(engine::PrivacyMode mode) {
  switch (mode) {
    case engine::PrivacyMode::Normal: return "normal";
    case engine::PrivacyMode::RelayOnly: return "relay_only";
    case engine::PrivacyMode::Tor: return "tor";
  }
  // Reached only when `mode` holds none of the enumerators above. With no default in the switch, a
  // compiler can warn when a new mode is left out.
  return "normal";
}

std::string serialize_engine_status(const engine::EngineInfo& info) {
  JsonWriter writer(JsonForm::Compact);
  // Writes the value for the key just written, so it must directly follow `writer.key`. An absent
  // text becomes null and the member stays in the record.
  auto optional_text = [&writer](const std::optional<std::string>& text) {
    if (text) {
      writer.string(*text);
    } else {
      writer.null();
    }
  };
  writer.begin_object();
  writer.key("started").boolean(info.started);
  writer.key("peer_id");
  optional_text(info.peer_id);
  writer.key("listen_addrs").begin_list();
  for (const auto& address : info.listen_addrs) writer.string(address);
  writer.end_list();
  writer.key("storage_used_bytes").number(info.storage_used_bytes);
  writer.key("storage_quota_bytes").number(info.storage_quota_bytes);
  writer.key("data_dir");
  optional_text(info.data_dir);
  writer.key("privacy_mode").string(privacy_word(info.privacy_mode));
  writer.key("tor_connected").boolean(info.tor_connected);
  writer.end_object();
  return writer.take();
}

std::string serialize_upload_progress(std::string_view upload_id, std::string_view phase, std::uint8_t progress) {
  JsonWriter writer(JsonForm::Compact);
  writer.begin_object();
  writer.key("id").string(upload_id);
  writer.key("phase").string(phase);
  // With the total fixed at 100, the count and the percentage are the same number: a progress of
  // 30 gives current 30, total 100, progress 30.
  writer.key("current").number(progress);
  writer.key("total").number(100);
  writer.key("progress").number(progress);
  writer.end_object();
  return writer.take();
}

// A lone string is a complete JSON text, so no object is opened around it.
std::string json_string(std::string_view text) { return JsonWriter(JsonForm::Compact).string(text).take(); }

}  // namespace quibex::desktop
