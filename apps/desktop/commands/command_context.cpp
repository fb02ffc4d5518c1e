/*
 * Sends a line of text to the page's log as an event, quoted first because event payloads are
 * JSON.
 */
#include "apps/desktop/commands/command_context.hpp"

#include "apps/desktop/commands/page_records.hpp"

namespace quibex::desktop {

void send_log_line(CommandHost& host, std::string_view line) {
  (void)host.send_event("engine:log", json_string(line));
}

}  // namespace quibex::desktop
