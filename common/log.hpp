#pragma once
// One spdlog logger per target ("quibex_engine::dht", ...), all writing through one shared
// sink list, so that the application picks the outputs once and tests can listen in.
//
// Remote text is never a format string: pass it as an argument, through escape().

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace quibex::log {

// The logger of a target, created on first use.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Sinks that every logger writes to besides standard error.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// The console output goes to standard output instead of standard error (the desktop
// application's choice; libraries and tests keep standard error).
void console_to_stdout();

// Level for every logger, present and future (QUIBEX_LOG sets the first one; info by default).
void set_level(spdlog::level::level_enum level);
spdlog::level::level_enum level();

// Control characters are written as escapes (so remote text cannot forge log lines) and the
// text is cut to `max_bytes` (marked with "...").
std::string escape(std::string_view text, std::size_t max_bytes = 512);

}  // namespace quibex::log
