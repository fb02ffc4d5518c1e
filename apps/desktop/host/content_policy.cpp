/*
 * Formats the policy text around the asset listener's origin, which is built once and inserted
 * into each directive that admits local files.
 */
#include "apps/desktop/host/content_policy.hpp"

#include <fmt/format.h>

namespace quibex::desktop::host {

std::string content_security_policy(std::uint16_t asset_port) {
  const std::string assets = fmt::format("http://127.0.0.1:{}", asset_port);
  // In img-src the asset origin is the one loopback entry, so a wrong port here would block local
  // images.
  return fmt::format(
      "default-src 'self'; img-src 'self' {0} data: blob:; media-src 'self' {0} http://127.0.0.1:* http://localhost:*; "
      "connect-src 'self' {0} http://127.0.0.1:* http://localhost:*; frame-src 'self' {0} http://127.0.0.1:* "
      "http://localhost:*; script-src 'self'; style-src 'self' 'unsafe-inline'",
      assets);
}

}  // namespace quibex::desktop::host
