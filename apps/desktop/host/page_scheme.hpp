#pragma once
// Serves the embedded page files on the application's own origin, each with its Content-Type
// and the content security policy as response headers.

#include <string>

typedef struct _WebKitWebContext WebKitWebContext;

namespace quibex::desktop::host {

void serve_page_files(WebKitWebContext* context, std::string content_security_policy);

}  // namespace quibex::desktop::host
