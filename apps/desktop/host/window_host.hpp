#pragma once
// The command layer's window: events go to the page through the page queue, commands run one
// after another on a pool of their own, so that their events and replies reach the page in the
// order the commands were started.

#include "apps/desktop/commands/command_host.hpp"
#include "apps/desktop/host/page_queue.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <functional>
#include <string>

namespace quibex::desktop::host {

class WindowHost : public CommandHost {
 public:
  // Hands an event's name and JSON payload to the page; called on the window's thread.
  using EventDelivery = std::function<void(const std::string& name, const std::string& payload)>;

  WindowHost(PageQueue& queue, std::filesystem::path config_folder, EventDelivery deliver);

  bool send_event(std::string_view name, std::string json_payload) override;
  Result<std::filesystem::path, std::string> config_folder() override;
  boost::asio::any_io_executor blocking_pool() override;

 private:
  PageQueue& queue_;
  std::filesystem::path config_folder_;
  EventDelivery deliver_;
  boost::asio::thread_pool pool_{2};
  boost::asio::strand<boost::asio::thread_pool::executor_type> commands_{pool_.get_executor()};
};

}  // namespace quibex::desktop::host
