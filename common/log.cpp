/*
 * Hands out named loggers that share one distributing sink, so an output added or removed there
 * reaches loggers that already exist. A function-local registry holds that sink, the loggers by
 * name and the current level. Its mutex guards the map, the level and the console pointer, while
 * add_sink and remove_sink rely on the sink's own lock. The text escaping stands apart and touches
 * no shared state.
 */
#include "common/log.hpp"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdlib>
#include <map>
#include <mutex>

namespace quibex::log {
namespace {

spdlog::level::level_enum initial_level() {
  // from_str returns `off` for a name it does not know, so such a value silences the loggers.
  if (const char* level = std::getenv("QUIBEX_LOG")) return spdlog::level::from_str(level);
  return spdlog::level::info;
}

// The process-wide logger registry: the one global state the code base allows.
struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
  // The transparent comparator lets get() look up a string_view without building a string first.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  spdlog::level::level_enum level = initial_level();

  std::shared_ptr<spdlog::sinks::sink> console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();

  Registry() { sinks->add_sink(console); }
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sinks);
  logger->set_level(r.level);
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) { registry().sinks->add_sink(std::move(sink)); }

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { registry().sinks->remove_sink(sink); }

void console_to_stdout() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto output = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
  // The old console sink is found by pointer, so it has to be removed before r.console is
  // overwritten.
  r.sinks->remove_sink(r.console);
  r.sinks->add_sink(output);
  r.console = std::move(output);
}

void set_level(spdlog::level::level_enum level) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.level = level;
  for (auto& [name, logger] : r.loggers) logger->set_level(level);
}

spdlog::level::level_enum level() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.level;
}

std::string escape(std::string_view text, std::size_t max_bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::min(text.size(), max_bytes) + 8);
  for (char ch : text) {
    if (out.size() >= max_bytes) {
      // Cut at a character boundary, not inside a multi-byte sequence.
      while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
      // The loop above drops continuation bytes, this line their lead byte: with a limit of 4,
      // "ab" and a three-byte character leave 61 62 E2 82, which becomes "ab...".
      if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
      out += "...";
      break;
    }
    const auto byte = static_cast<unsigned char>(ch);
    switch (ch) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Compared as unsigned: where char is signed, bytes from 0x80 up would be negative and
        // count as control characters. Byte 0x1b is written as \x1b.
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\x";
          out += hex[byte >> 4];
          out += hex[byte & 0xf];
        } else {
          out += ch;
        }
    }
  }
  return out;
}

}  // namespace quibex::log
