#pragma once
// The application's own names and the settings of its one window.

#include <string_view>

namespace quibex::desktop::host {

inline constexpr std::string_view kProductName = "Quibex";
inline constexpr std::string_view kVersion = "0.3.4";
// Names the per-user configuration, data and log folders.
inline constexpr std::string_view kAppIdentifier = "app.quibex.desktop";

// The page's own origin: a scheme of ours, so that nothing else can be served under it.
inline constexpr std::string_view kPageScheme = "quibex";
inline constexpr std::string_view kPageOrigin = "quibex://localhost";
inline constexpr std::string_view kPageStart = "quibex://localhost/index.html";

struct WindowSettings {
  int width = 1200;
  int height = 800;
  int min_width = 900;
  int min_height = 600;
};
inline constexpr WindowSettings kMainWindow{};

}  // namespace quibex::desktop::host
