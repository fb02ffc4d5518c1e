#pragma once
// The page's content security policy, sent as a response header with every page file.

#include <cstdint>
#include <string>

namespace quibex::desktop::host {

// Local files reach the page from our loopback listener on `asset_port`, so that origin stands
// where an asset scheme would; the streaming server's loopback origins stay admitted for media,
// fetches and frames, not for images. Scripts come only from the page's own files: it has no
// inline script, so none is admitted.
std::string content_security_policy(std::uint16_t asset_port);

}  // namespace quibex::desktop::host
