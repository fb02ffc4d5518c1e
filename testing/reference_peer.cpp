/*
 * Runs the reference peer's Node scripts as child processes and turns what they print into values
 * for tests. ReferencePeer keeps a seed running: its constructor reads lines up to the one with
 * the peer id, and wait_for_event() carries on from there in the same stream. run_probe() instead
 * collects everything until the program ends or time runs out. Both work in a fresh temporary
 * folder, which is removed only after the process has been stopped.
 */
#include "testing/reference_peer.hpp"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace quibex::testing {

namespace {

using Clock = std::chrono::steady_clock;

// mkdtemp overwrites the six X characters in place, so the pattern must be a writable string and
// afterwards holds the real path.
std::filesystem::path make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quibex-reference-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
  return pattern;
}

// Takes an error code because it runs in a destructor and in catch blocks, where a throw would
// terminate or hide the first error.
void remove_dir(const std::filesystem::path& dir) {
  std::error_code ignored;
  if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
}

// Accepts both spellings, "--port 4001" and "--port=4001", but not a longer name such as
// "--portable".
bool names_option(const std::vector<std::string>& args, std::string_view option) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& arg) {
    return arg == option || arg.rfind(std::string(option) + "=", 0) == 0;
  });
}

std::string script(std::string_view name) { return (reference_peer_dir() / name).string(); }

}  // namespace

std::filesystem::path reference_peer_dir() { return QUIBEX_REFERENCE_PEER_DIR; }

bool reference_peer_available() {
  const auto dir = reference_peer_dir();
  // With an error code, a path that cannot be examined counts as absent instead of throwing.
  std::error_code ec;
  return std::filesystem::is_regular_file(dir / "seed-peer.mjs", ec) &&
         std::filesystem::is_regular_file(dir / "probe.mjs", ec) && std::filesystem::is_directory(dir / "node_modules", ec);
}

ReferencePeer::ReferencePeer(std::vector<std::string> args, std::chrono::milliseconds startup_limit)
    : working_dir_(make_temp_dir()) {
  try {
    if (!names_option(args, "--host")) args.insert(args.end(), {"--host", "127.0.0.1"});
    if (!names_option(args, "--port")) args.insert(args.end(), {"--port", "0"});
    // The script goes in front because node hands the arguments after it to the script.
    args.insert(args.begin(), script("seed-peer.mjs"));
    process_ = std::make_unique<ChildProcess>("node", args, working_dir_);

    const auto deadline = Clock::now() + startup_limit;
    while (info_.is_null()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      auto line = process_->read_line(std::max(left, std::chrono::milliseconds(0)));
      if (!line) {
        // Ended output and a time-out both arrive as no line; stop() supplies the exit status for
        // the message.
        if (process_->output_ended())
          throw std::runtime_error("reference peer exited before printing its address (status " +
                                   std::to_string(process_->stop()) + ")");
        throw std::runtime_error("reference peer printed no address in time");
      }
      // Parsing without exceptions yields a discarded value for text that is not JSON, so such
      // lines are skipped and info_ stays null.
      auto parsed = nlohmann::json::parse(*line, nullptr, false);
      if (parsed.is_object() && parsed.contains("peer_id")) info_ = std::move(parsed);
    }
    peer_id_ = info_.at("peer_id").get<std::string>();
    addr_ = info_.at("addr").get<std::string>();
    addrs_ = info_.value("addrs", std::vector<std::string>{});
  } catch (...) {
    // No destructor runs for a half-built object, so the process is stopped here before its folder
    // goes.
    process_.reset();
    remove_dir(working_dir_);
    throw;
  }
}

ReferencePeer::~ReferencePeer() {
  process_.reset();
  remove_dir(working_dir_);
}

// Skipped events are gone for later calls too, so wait for events in the order they are printed.
std::optional<nlohmann::json> ReferencePeer::wait_for_event(std::string_view name, std::chrono::milliseconds limit) {
  std::optional<nlohmann::json> found;
  process_->wait_for_line(
      [&](std::string_view line) {
        auto parsed = nlohmann::json::parse(line, nullptr, false);
        if (!parsed.is_object() || parsed.value("event", std::string()) != name) return false;
        found = std::move(parsed);
        return true;
      },
      limit);
  return found;
}

int ReferencePeer::stop() { return process_->stop(); }

ProbeResult run_probe(const std::vector<std::string>& args, std::chrono::milliseconds deadline) {
  const auto dir = make_temp_dir();
  ProbeResult result;
  try {
    std::vector<std::string> argv{script("probe.mjs")};
    argv.insert(argv.end(), args.begin(), args.end());
    // Declared inside the try block so that the process is stopped before either remove_dir call
    // below.
    ChildProcess probe("node", argv, dir);

    const auto end = Clock::now() + deadline;
    while (!probe.output_ended()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left <= std::chrono::milliseconds(0)) break;
      if (auto line = probe.read_line(left)) {
        result.output += *line;
        result.output += '\n';
      }
    }
    // Output can end before the program exits, so the exit gets whatever time is left, and one
    // check even at zero.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (auto status = probe.wait(std::max(left, std::chrono::milliseconds(0)))) {
      result.exit_code = *status;
    } else {
      // exit_code stays -1 here, and the output gathered so far is kept.
      result.timed_out = true;
      probe.stop();
    }
  } catch (...) {
    remove_dir(dir);
    throw;
  }
  remove_dir(dir);
  return result;
}

}  // namespace quibex::testing
