#include "apps/desktop/host/window_host.hpp"

#include <utility>

namespace quibex::desktop::host {

WindowHost::WindowHost(PageQueue& queue, std::filesystem::path config_folder, EventDelivery deliver)
    : queue_(queue), config_folder_(std::move(config_folder)), deliver_(std::move(deliver)) {}

bool WindowHost::send_event(std::string_view name, std::string json_payload) {
  queue_.push([this, name = std::string(name), payload = std::move(json_payload)] { deliver_(name, payload); });
  return true;
}

Result<std::filesystem::path, std::string> WindowHost::config_folder() { return config_folder_; }

// One command at a time: every engine command holds the engine lock for its whole run anyway,
// and a single lane is what keeps the replies of quick commands in the order of their calls.
boost::asio::any_io_executor WindowHost::blocking_pool() { return commands_; }

}  // namespace quibex::desktop::host
