// A whole download between two of our engines on 127.0.0.1, against the secure channel that
// carries it, and against the reference seed serving the same file to one of our engines.
//
//   download_bench [--runs N]
//
// Engine A shares a 256 MiB file of random bytes (once, untimed); engine B, bootstrapped to A,
// downloads it with EngineHandle::download_to_path. Before every run B's chunk files and the
// destination are removed, so every chunk crosses the network; B keeps the manifest. The
// destination is compared with the file once. The secure channel figure is one Noise + Yamux
// connection carrying the same number of bytes (channel_transfer.hpp). When the reference peer
// is installed (scripts/test-peer-setup build/reference-peer), a reference seed serves A's
// chunk folder and provides its chunks, the manifest record is put into it with the probe, and
// a fresh engine C, bootstrapped only to that seed, downloads the file from it the same way.
// Every figure is the best of --runs (3) runs.

#include "bench/channel_transfer.hpp"
#include "bench/free_port.hpp"
#include "bench/random_file.hpp"
#include "bench/wait_until.hpp"
#include "common/async/runtime.hpp"
#include "common/log.hpp"
#include "engine/engine_api/engine_handle.hpp"
#include "engine/records/manifest.hpp"
#include "testing/reference_peer.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace engine = quibex::engine;
using quibex::bench::Clock;
using quibex::bench::free_port;
using quibex::bench::wait_until;

constexpr std::size_t kFileLength = std::size_t{256} << 20;
constexpr std::uint64_t kQuota = std::uint64_t{4} << 30;
// No ASCII letter or digit: the share writes no keyword record, which the download never reads.
constexpr const char* kTitle = "—";
// How long an engine may take to find the manifest record.
constexpr auto kManifestWait = std::chrono::seconds(60);

engine::EngineHandle new_handle() {
  return engine::EngineHandle([](const char*) -> std::optional<std::string> { return std::nullopt; });
}

// One engine on 127.0.0.1 in its own folder, shut down when this goes.
class BenchEngine {
 public:
  BenchEngine(const fs::path& data_dir, std::vector<std::string> bootstrap) : data_dir_(data_dir) {
    engine::EngineConfig config;
    config.data_dir = data_dir.string();
    config.quota_bytes = kQuota;
    config.listen_port = free_port();
    config.bootstrap_addrs = std::move(bootstrap);
    if (auto started = handle_.start_with_config(config); !started) {
      throw std::runtime_error("an engine did not start: " + started.error().message());
    }
    address_ = "/ip4/127.0.0.1/tcp/" + std::to_string(config.listen_port) + "/p2p/" +
               handle_.status().peer_id.value_or("");
  }
  ~BenchEngine() { handle_.shut_down_for_tests(); }
  BenchEngine(const BenchEngine&) = delete;
  BenchEngine& operator=(const BenchEngine&) = delete;

  const engine::EngineHandle& handle() const { return handle_; }
  const std::string& address() const { return address_; }
  fs::path chunk_folder() const { return data_dir_ / "chunks"; }

  // Every chunk file gone, so that the next download fetches them all again.
  void forget_chunks() const {
    for (const auto& entry : fs::directory_iterator(chunk_folder())) fs::remove(entry.path());
  }

 private:
  fs::path data_dir_;
  engine::EngineHandle handle_ = new_handle();
  std::string address_;
};

template <typename T>
T checked(engine::EngineResult<T> result, const std::string& what) {
  if (!result) throw std::runtime_error(what + ": " + result.error().chain());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

double megabytes_per_second(double seconds) { return static_cast<double>(kFileLength) / 1e6 / seconds; }

// The best of `runs` downloads of `file_id` by `fetcher` to `destination`, in MB/s; each run
// starts with no chunk file and no destination.
double best_download(const BenchEngine& fetcher, const std::string& file_id, const fs::path& destination, int runs,
                     const char* label) {
  double best = 0;
  for (int run = 1; run <= runs; ++run) {
    fetcher.forget_chunks();
    fs::remove(destination);
    fs::remove(destination.string() + ".download");
    const auto started = Clock::now();
    checked(fetcher.handle().download_to_path(file_id, destination.string()), label);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf("  run %d  %-34s %7.3f s %8.1f MB/s\n", run, label, seconds, megabytes_per_second(seconds));
    std::fflush(stdout);
    best = std::max(best, megabytes_per_second(seconds));
  }
  return best;
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  if (fs::file_size(a) != fs::file_size(b)) return false;
  std::ifstream left(a, std::ios::binary);
  std::ifstream right(b, std::ios::binary);
  std::vector<char> x(1 << 20);
  std::vector<char> y(1 << 20);
  while (left && right) {
    left.read(x.data(), static_cast<std::streamsize>(x.size()));
    right.read(y.data(), static_cast<std::streamsize>(y.size()));
    if (left.gcount() != right.gcount() || !std::equal(x.begin(), x.begin() + left.gcount(), y.begin())) return false;
  }
  return left.eof() && right.eof();
}

// The reference seed serving `chunk_folder` and providing every chunk in it, with the manifest
// record put into it; engine C, bootstrapped only to the seed, downloads the file from it. MB/s,
// or nothing when the reference peer is not installed.
std::optional<double> from_reference_seed(const fs::path& root, const fs::path& chunk_folder,
                                          const engine::Manifest& manifest, int runs) {
  if (!quibex::testing::reference_peer_available()) return std::nullopt;
  quibex::testing::ReferencePeer seed({"--chunk-dir", chunk_folder.string(), "--provide-chunks"});
  if (!seed.wait_for_event("chunks_provided", std::chrono::seconds(30))) {
    throw std::runtime_error("the reference seed did not provide its chunks");
  }
  const auto put = quibex::testing::run_probe({"dht-put", seed.addr(), "--key", "manifest:" + manifest.file_id,
                                               "--value", engine::serialize_manifest(manifest, engine::JsonForm::Compact)},
                                              std::chrono::seconds(60));
  if (put.exit_code != 0) throw std::runtime_error("the probe's dht-put failed: " + put.output);

  const BenchEngine fetcher(root / "C", {seed.addr()});
  if (!wait_until([&] { return static_cast<bool>(fetcher.handle().get_manifest(manifest.file_id)); }, kManifestWait)) {
    throw std::runtime_error("engine C did not find the manifest in the reference seed");
  }
  const double best = best_download(fetcher, manifest.file_id, root / "C-downloads" / "file.bin", runs,
                                    "C from reference seed");
  // The seed goes first: an engine shut down while its relay reservation at the seed is still
  // held crashes in the relay client (it reports to a swarm that is already gone).
  seed.stop();
  return best;
}

int bench(int runs) {
  const fs::path root = fs::temp_directory_path() / ("quibex-download-bench-" + std::to_string(getpid()));
  fs::create_directories(root);
  struct Cleanup {
    fs::path root;
    ~Cleanup() { fs::remove_all(root); }
  } cleanup{root};

  const fs::path source = root / "source.bin";
  quibex::bench::write_random_file(source, kFileLength);

  double download = 0;
  engine::Manifest manifest;
  fs::path sharer_chunks;
  {
    const BenchEngine sharer(root / "A", {});
    const BenchEngine fetcher(root / "B", {sharer.address()});
    const auto file_id = checked(sharer.handle().share_file(source.string(), kTitle), "share on A");
    // B learns the manifest once, as a user would before downloading; every run reuses B's copy.
    if (!wait_until([&] { return static_cast<bool>(fetcher.handle().get_manifest(file_id)); }, kManifestWait)) {
      throw std::runtime_error("engine B did not find the manifest");
    }
    manifest = checked(fetcher.handle().get_manifest(file_id), "B's get_manifest");
    sharer_chunks = sharer.chunk_folder();

    std::printf("%s: %zu bytes in %zu chunks, best of %d runs each\n", source.c_str(), kFileLength,
                manifest.chunks.size(), runs);
    const fs::path destination = root / "B-downloads" / "file.bin";
    download = best_download(fetcher, file_id, destination, runs, "B from A (download_to_path)");
    if (!same_bytes(source, destination)) throw std::runtime_error("B's download differs from the file");
    fs::remove(destination);
  }
  // A's chunk files stay for the reference seed.

  double channel = 0;
  {
    quibex::async::Runtime runtime;
    for (int run = 1; run <= runs; ++run) {
      const auto elapsed = runtime.block_on(quibex::bench::transfer(quibex::bench::Stack::NoiseYamux, kFileLength));
      const double rate = quibex::bench::megabytes_per_second(kFileLength, elapsed);
      std::printf("  run %d  %-34s %7.3f s %8.1f MB/s\n", run, "secure channel (Noise + Yamux)",
                  std::chrono::duration<double>(elapsed).count(), rate);
      channel = std::max(channel, rate);
    }
  }

  std::optional<double> reference;
  std::string reference_note;
  try {
    reference = from_reference_seed(root, sharer_chunks, manifest, runs);
    if (!reference) reference_note = "not installed (scripts/test-peer-setup build/reference-peer)";
  } catch (const std::exception& e) {
    reference_note = std::string("no figure: ") + e.what();
  }

  std::printf("%-44s %8.1f MB/s\n", "download, engine A to engine B", download);
  std::printf("%-44s %8.1f MB/s\n", "secure channel (Noise + Yamux)", channel);
  if (reference) {
    std::printf("%-44s %8.1f MB/s\n", "download, reference seed to engine C", *reference);
  } else {
    std::printf("reference seed: %s\n", reference_note.c_str());
  }
  std::printf("RESULT download_vs_channel %.3f ratio\n", download / channel);
  if (reference) {
    std::printf("RESULT download_vs_reference_seed %.3f ratio\n", download / *reference);
  } else {
    std::printf("RESULT download_vs_reference_seed nan ratio\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  quibex::log::set_level(spdlog::level::err);
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    int runs = 3;
    if (args.size() == 2 && args[0] == "--runs") {
      runs = std::max(1, std::atoi(args[1].c_str()));
    } else if (!args.empty()) {
      std::fprintf(stderr, "usage: %s [--runs N]\n", argv[0]);
      return 2;
    }
    return bench(runs);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "download_bench: %s\n", error.what());
    return 1;
  }
}
