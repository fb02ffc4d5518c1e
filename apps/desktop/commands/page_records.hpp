#pragma once
// The records the page reads, in their compact JSON form.

#include "engine/engine_api/engine_info.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace quibex::desktop {

// The reply of `engine_status`: the engine's own view with the mode as the page's word.
std::string serialize_engine_status(const engine::EngineInfo& info);

// "normal", "relay_only" or "tor".
std::string_view privacy_word(engine::PrivacyMode mode);

// The payload of "upload:progress": `current` is `progress`, `total` is always 100.
std::string serialize_upload_progress(std::string_view upload_id, std::string_view phase, std::uint8_t progress);

// A JSON string holding `text`: the payload of "engine:log" and the text replies.
std::string json_string(std::string_view text);

}  // namespace quibex::desktop
