#include "apps/desktop/host/app_logging.hpp"

#include "apps/desktop/host/host_logger.hpp"

#include <spdlog/sinks/rotating_file_sink.h>

#include <system_error>

namespace quibex::desktop::host {

void start_app_logging(const std::filesystem::path& log_folder) {
  log::set_level(spdlog::level::info);
  std::error_code error;
  std::filesystem::create_directories(log_folder, error);
  try {
    // Five files of 10 MiB at most: a long session cannot fill the disk.
    log::add_sink(std::make_shared<spdlog::sinks::rotating_file_sink_mt>((log_folder / "quibex.log").string(),
                                                                          10 * 1024 * 1024, 5));
  } catch (const spdlog::spdlog_ex& failure) {
    host_log()->warn("[window] no log file in {}: {}", log_folder.string(), failure.what());
  }
}

}  // namespace quibex::desktop::host
