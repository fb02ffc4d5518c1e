#pragma once
// The application's per-user folders, named after its identifier under the XDG base folders.

#include <filesystem>

namespace quibex::desktop::host {

struct AppFolders {
  std::filesystem::path config;  // config.json
  std::filesystem::path data;    // what the page's data-folder lookup returns
  std::filesystem::path logs;
  std::filesystem::path web_data;  // the web view's storage (local storage and the like)
  std::filesystem::path web_cache;
};

// Read once, on the window's thread, before any other thread starts.
AppFolders app_folders();

}  // namespace quibex::desktop::host
