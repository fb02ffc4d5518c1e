// Sharing a 1 GiB file against what a user would otherwise run to name and keep a copy of it:
// `b3sum FILE` followed by `cp FILE COPY`, as child processes, in the same folder.
//
//   share_bench [--runs N]
//   share_bench --share-once FILE DIR   (what the peak memory figure measures; see below)
//
// The contenders take turns, each into a fresh place every run (the copy and the chunk files
// are removed between runs, so every run writes everything):
//  - b3sum + cp;
//  - b3sum + cp + `sync COPY`, for information: a copy that is on the disk when it ends, as a
//    share's chunk files are (cp leaves its copy to the page cache);
//  - the local part of a share (share_file_locally: reading, hashing and writing the chunks
//    and the manifest), on an engine state filled in directly, as its tests do;
//  - the whole share (EngineHandle::share_file) from an engine bootstrapped to a second one
//    on 127.0.0.1, so that it publishes to one connected peer. With one peer the manifest
//    put misses its quorum on every attempt, so this includes the protocol's fixed pauses.
// The file is read once before timing, and the page cache's dirty pages are written back
// before every run, so that no contender pays for the one before. The title has no letter or
// digit, so no keyword record is written. Best of --runs (5) each.
//
// The peak resident memory of a share is that of a child process (this program again, with
// --share-once) that only starts the two engines and shares the file once.

#include "bench/free_port.hpp"
#include "bench/random_file.hpp"
#include "common/log.hpp"
#include "engine/engine_api/engine.hpp"
#include "engine/engine_api/engine_handle.hpp"
#include "engine/engine_api/share_file_locally.hpp"
#include "engine/engine_api/storage_folders.hpp"
#include "engine/timings.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace engine = quibex::engine;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileLength = std::size_t{1} << 30;
constexpr std::uint64_t kQuota = std::uint64_t{4} << 30;
// No ASCII letter or digit: the title has no word, so the share writes no keyword record.
constexpr const char* kTitle = "—";

// A port nothing listens on right now, for the engine the other one bootstraps to.
using quibex::bench::free_port;

// Runs `argv` to its end with standard output discarded; returns its resource usage.
rusage run_child(const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) throw std::runtime_error("wait4 failed");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
  return usage;
}

// b3sum's digest of `path`, read through a pipe.
std::string b3sum_of(const fs::path& path) {
  const std::string command = "b3sum --no-names '" + path.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  char line[128] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  if (pclose(pipe) != 0 || !read) throw std::runtime_error("b3sum failed (is it installed?)");
  std::string digest(line);
  while (!digest.empty() && (digest.back() == '\n' || digest.back() == '\r')) digest.pop_back();
  return digest;
}

void read_through(const fs::path& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) throw std::runtime_error("cannot open " + path.string());
  std::vector<char> buffer(1 << 20);
  while (read(fd, buffer.data(), buffer.size()) > 0) {
  }
  close(fd);
}

// An engine state as share_file_locally needs it, without a node: its tests build one the
// same way.
class LocalEngine {
 public:
  explicit LocalEngine(const fs::path& data_dir) {
    if (auto created = engine::create_storage_folders(data_dir); !created) {
      throw std::runtime_error(created.error().message());
    }
    std::lock_guard lock(engine_.lock);
    engine_.state.started = true;
    engine_.state.data_dir = data_dir;
    engine_.state.storage_quota_bytes = kQuota;
  }
  engine::Engine& get() { return engine_; }

 private:
  engine::Engine engine_{[](const char*) -> std::optional<std::string> { return std::nullopt; }};
};

// Two engines on 127.0.0.1, each in a folder of its own below `root`; the sharer is
// bootstrapped to the peer. Both are shut down when this goes.
class EnginePair {
 public:
  explicit EnginePair(const fs::path& root) {
    engine::EngineConfig peer_config;
    peer_config.data_dir = (root / "peer").string();
    peer_config.quota_bytes = kQuota;
    peer_config.listen_port = free_port();
    start(peer_, peer_config);

    engine::EngineConfig sharer_config;
    sharer_config.data_dir = (root / "sharer").string();
    sharer_config.quota_bytes = kQuota;
    sharer_config.bootstrap_addrs = {"/ip4/127.0.0.1/tcp/" + std::to_string(peer_config.listen_port) + "/p2p/" +
                                     peer_.status().peer_id.value_or("")};
    start(sharer_, sharer_config);
  }
  ~EnginePair() {
    sharer_.shut_down_for_tests();
    peer_.shut_down_for_tests();
  }
  EnginePair(const EnginePair&) = delete;
  EnginePair& operator=(const EnginePair&) = delete;

  const engine::EngineHandle& sharer() const { return sharer_; }
  const engine::EngineHandle& peer() const { return peer_; }

 private:
  static void start(const engine::EngineHandle& handle, const engine::EngineConfig& config) {
    if (auto started = handle.start_with_config(config); !started) {
      throw std::runtime_error("engine did not start: " + started.error().message());
    }
  }

  engine::EngineHandle peer_{[](const char*) -> std::optional<std::string> { return std::nullopt; }};
  engine::EngineHandle sharer_{[](const char*) -> std::optional<std::string> { return std::nullopt; }};
};

template <typename T>
T checked(engine::EngineResult<T> result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().message());
  return std::move(*result);
}

double seconds_of(const std::function<void()>& run) {
  const auto start = Clock::now();
  run();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Contender {
  std::string label;
  std::function<double()> run;  // one timed run, cleaning up after itself
  double best = 1e300;
};

int share_once(const fs::path& file, const fs::path& dir) {
  EnginePair pair(dir);
  const auto id = checked(pair.sharer().share_file(file.string(), kTitle), "share");
  std::printf("%s\n", id.c_str());
  return 0;
}

int bench(int runs) {
  const fs::path root = fs::temp_directory_path() / ("quibex-share-bench-" + std::to_string(getpid()));
  fs::create_directories(root);
  struct Cleanup {
    fs::path root;
    ~Cleanup() { fs::remove_all(root); }
  } cleanup{root};

  const fs::path file = root / "input.bin";
  quibex::bench::write_random_file(file, kFileLength);
  read_through(file);
  const std::string expected = b3sum_of(file);
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  const fs::path copy = root / "copy.bin";
  const fs::path local_dir = root / "local";
  const fs::path whole_dir = root / "whole";
  std::vector<Contender> contenders = {
      {"b3sum + cp",
       [&] {
         const double seconds = seconds_of([&] {
           run_child({"b3sum", file.string()});
           run_child({"cp", file.string(), copy.string()});
         });
         fs::remove(copy);
         return seconds;
       }},
      {"b3sum + cp + sync",
       [&] {
         const double seconds = seconds_of([&] {
           run_child({"b3sum", file.string()});
           run_child({"cp", file.string(), copy.string()});
           run_child({"sync", copy.string()});
         });
         fs::remove(copy);
         return seconds;
       }},
      {"share, local part",
       [&] {
         LocalEngine local(local_dir);
         std::string id;
         const double seconds = seconds_of([&] { id = checked(engine::share_file_locally(local.get(), file, kTitle), "share").file_id; });
         if (id != expected) throw std::runtime_error("local share: file id " + id + " != " + expected);
         fs::remove_all(local_dir);
         return seconds;
       }},
      {"share, whole (one peer)",
       [&] {
         double seconds = 0;
         {
           EnginePair pair(whole_dir);
           std::string id;
           seconds = seconds_of([&] { id = checked(pair.sharer().share_file(file.string(), kTitle), "share"); });
           if (id != expected) throw std::runtime_error("share: file id " + id + " != " + expected);
           // The peer learnt of it: the share really published to one connected peer.
           (void)checked(pair.peer().get_manifest(id), "the peer's get_manifest");
         }
         fs::remove_all(whole_dir);
         return seconds;
       }},
  };

  std::printf("%s: %zu bytes, best of %d runs each\n", file.c_str(), kFileLength, runs);
  for (int i = 0; i < runs; ++i) {
    for (auto& contender : contenders) {
      sync();  // the writeback of the run before is not this run's
      const double seconds = contender.run();
      std::printf("  run %d  %-26s %6.3f s\n", i + 1, contender.label.c_str(), seconds);
      std::fflush(stdout);
      contender.best = std::min(contender.best, seconds);
    }
  }
  sync();

  const rusage usage = run_child({self, "--share-once", file.string(), (root / "once").string()});
  const double peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB

  const double reference = contenders[0].best;
  const double durable_reference = contenders[1].best;
  const double local = contenders[2].best;
  const double whole = contenders[3].best;
  const double pauses = 3 * std::chrono::duration<double>(engine::Timings{}.manifest_store_pause).count();
  std::printf("b3sum + cp:            %6.3f s\n", reference);
  std::printf("b3sum + cp + sync:     %6.3f s  (the copy on the disk before the end, as a share's chunks are)\n",
              durable_reference);
  std::printf("share, local part:     %6.3f s  (%.2fx b3sum + cp, %.2fx b3sum + cp + sync)\n", local, local / reference,
              local / durable_reference);
  std::printf("share, whole:          %6.3f s  (%.2fx b3sum + cp), of which %.3f s are the protocol's fixed pauses "
              "(3 manifest puts short of their quorum with one peer, each followed by a pause)\n",
              whole, whole / reference, pauses);
  std::printf("share, peak resident:  %6.1f MiB (child process: two engines started, one share)\n", peak_mib);
  std::printf("RESULT share_vs_b3sum_cp %.3f ratio\n", local / reference);
  std::printf("RESULT share_peak_rss %.1f MiB\n", peak_mib);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  quibex::log::set_level(spdlog::level::err);
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "--share-once") return share_once(args[1], args[2]);
    int runs = 5;
    if (args.size() == 2 && args[0] == "--runs") {
      runs = std::max(1, std::atoi(args[1].c_str()));
    } else if (!args.empty()) {
      std::fprintf(stderr, "usage: %s [--runs N] | --share-once FILE DIR\n", argv[0]);
      return 2;
    }
    return bench(runs);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "share_bench: %s\n", error.what());
    return 1;
  }
}
