#pragma once
// The loopback listener that serves local files to the page at asset addresses. The web view
// plays no media from a custom scheme, so local files come over HTTP on 127.0.0.1, with byte
// ranges, and only from the storage folder's "downloads".

#include "common/result.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace quibex::desktop::host {

class AssetServer {
 public:
  // The storage folder's "downloads", or nothing while the engine has no storage folder (then
  // every address is refused).
  using DownloadsFolder = std::function<std::optional<std::filesystem::path>()>;

  // Binds 127.0.0.1 on any free port and serves on a thread of its own until destroyed. Cross-
  // origin reads are admitted for `page_origin` only.
  static Result<std::unique_ptr<AssetServer>, std::string> start(DownloadsFolder downloads, std::string page_origin);
  ~AssetServer();

  std::uint16_t port() const { return port_; }

 private:
  AssetServer() = default;

  boost::asio::io_context context_{1};
  std::uint16_t port_ = 0;
  std::jthread thread_;
};

}  // namespace quibex::desktop::host
