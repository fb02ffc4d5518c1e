#include "apps/desktop/host/app_logging.hpp"

#include "apps/desktop/host/host_logger.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <mutex>
#include <string>

#include <system_error>

namespace quibex::desktop::host {

namespace {

// Every line reaches the file at once: the process ends without unwinding (and a restart
// replaces it), so nothing may wait in a buffer.
class LineFlushedFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  LineFlushedFileSink(const std::string& file, std::size_t max_size, std::size_t max_files)
      : file_(file, max_size, max_files) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    file_.log(message);
    file_.flush();
  }
  void flush_() override { file_.flush(); }
  void set_pattern_(const std::string& pattern) override { file_.set_pattern(pattern); }
  void set_formatter_(std::unique_ptr<spdlog::formatter> formatter) override { file_.set_formatter(std::move(formatter)); }

 private:
  spdlog::sinks::rotating_file_sink_st file_;
};

}  // namespace

void start_app_logging(const std::filesystem::path& log_folder) {
  log::console_to_stdout();
  log::set_level(spdlog::level::info);
  std::error_code error;
  std::filesystem::create_directories(log_folder, error);
  try {
    // Five files of 10 MiB at most: a long session cannot fill the disk.
    log::add_sink(std::make_shared<LineFlushedFileSink>((log_folder / "quibex.log").string(),
                                                                          10 * 1024 * 1024, 5));
  } catch (const spdlog::spdlog_ex& failure) {
    host_log()->warn("[window] no log file in {}: {}", log_folder.string(), failure.what());
  }
}

}  // namespace quibex::desktop::host
