#pragma once
// The script that gives the application's page its bridge to the native side. It is injected
// into the top frame of the page's own origin only, and it alone holds the launch's token.

#include <cstdint>
#include <string>
#include <string_view>

namespace quibex::desktop::host {

// The message channel's name: window.webkit.messageHandlers.quibex.
inline constexpr std::string_view kBridgeChannel = "quibex";

std::string bridge_script(std::string_view token, std::uint16_t asset_port);

// The call that hands one event to the page's listeners; `payload` is JSON text.
std::string event_call(std::string_view name, std::string_view payload);

// A fresh secret for one launch: 32 random bytes in hexadecimal.
std::string new_bridge_token();

}  // namespace quibex::desktop::host
