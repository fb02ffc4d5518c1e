// Chunk throughput between our nodes on 127.0.0.1, against the secure channel that carries it,
// measured in the same run.
//
//   chunk_bench [--chunks N] [--runs N] [--threads N] [--only one|four]
//
// A client node fetches N chunks of 256 KiB (default 400) with DhtClient::request_chunk, one
// after another, from one serving node over one connection; then the same number spread over
// four serving nodes, one back-to-back fetcher per node, all at once. Both ends run the default
// run time (one thread per logical processor) unless --threads says otherwise. The secure
// channel figure is one Noise + Yamux connection carrying the same bytes (channel_transfer.hpp).
// When the reference peer is installed (scripts/test-peer-setup build/reference-peer), its seed
// serves the same chunks to a JavaScript client (chunk_client.mjs) for comparison. Every figure
// is the best of --runs runs. --only fetches from one peer or four and nothing else, for a
// profiler.

#include "bench/channel_transfer.hpp"
#include "common/async/runtime.hpp"
#include "common/log.hpp"
#include "engine/dht/start_dht.hpp"
#include "testing/child_process.hpp"
#include "testing/reference_peer.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace engine = quibex::engine;
using namespace quibex::bench;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kChunkSize = 256 * 1024;
// Chunk files per serving node, fetched in turn: enough that no single file is hot in a cache
// line sense, few enough that the page cache holds them all.
constexpr int kDistinctChunks = 16;
constexpr int kServers = 4;

struct Options {
  int chunks = 400;
  int runs = 3;
  unsigned threads = 0;
  std::string only;
};

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--chunks" && i + 1 < argc) {
      options.chunks = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--runs" && i + 1 < argc) {
      options.runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--threads" && i + 1 < argc) {
      options.threads = static_cast<unsigned>(std::max(0, std::atoi(argv[++i])));
    } else if (arg == "--only" && i + 1 < argc &&
               (std::string(argv[i + 1]) == "one" || std::string(argv[i + 1]) == "four")) {
      options.only = argv[++i];
    } else {
      throw std::invalid_argument("usage: chunk_bench [--chunks N] [--runs N] [--threads N] [--only one|four]");
    }
  }
  return options;
}


// The chunks every server keeps, as files named by a 64-digit hexadecimal identifier.
struct ChunkSet {
  std::vector<std::string> ids;
  std::vector<Bytes> contents;

  void write_to(const std::filesystem::path& folder) const {
    std::filesystem::create_directories(folder);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      std::ofstream out(folder / (ids[i] + ".bin"), std::ios::binary);
      out.write(reinterpret_cast<const char*>(contents[i].data()), static_cast<std::streamsize>(contents[i].size()));
    }
  }
};

ChunkSet make_chunks() {
  std::mt19937_64 random(42);
  ChunkSet set;
  for (int i = 0; i < kDistinctChunks; ++i) {
    std::string id;
    for (int digit = 0; digit < 64; ++digit) id += "0123456789abcdef"[random() % 16];
    Bytes content(kChunkSize);
    for (auto& byte : content) byte = static_cast<std::uint8_t>(random());
    set.ids.push_back(std::move(id));
    set.contents.push_back(std::move(content));
  }
  return set;
}

// `count` fetches from one peer, one after another; each answer is checked against the file.
awaitable<void> fetch_in_turn(engine::DhtClient client, quibex::p2p::PeerId peer, const ChunkSet& chunks, int count) {
  for (int i = 0; i < count; ++i) {
    const auto index = static_cast<std::size_t>(i % kDistinctChunks);
    auto fetched = co_await client.request_chunk(peer, chunks.ids[index], 5);
    if (!fetched) throw std::runtime_error("request_chunk failed: " + fetched.error().message());
    if (*fetched != chunks.contents[index]) throw std::runtime_error("request_chunk returned other bytes");
  }
}

// The fetches spread evenly over the peers, one fetcher per peer, all at once.
awaitable<Clock::duration> fetch_spread(engine::DhtClient client, std::vector<quibex::p2p::PeerId> peers,
                                        const ChunkSet& chunks, int count) {
  const auto started = Clock::now();
  const int each = count / static_cast<int>(peers.size());
  if (peers.size() == 1) {
    co_await fetch_in_turn(client, peers[0], chunks, count);
  } else {
    co_await (fetch_in_turn(client, peers[0], chunks, each) && fetch_in_turn(client, peers[1], chunks, each) &&
              fetch_in_turn(client, peers[2], chunks, each) && fetch_in_turn(client, peers[3], chunks, each));
  }
  co_return Clock::now() - started;
}

double per_second(int count, Clock::duration elapsed) {
  return count / std::chrono::duration<double>(elapsed).count();
}

// The reference seed serving the same chunk files, fetched by a JavaScript client over one
// connection; chunks per second, or nothing when the reference peer is not installed.
std::optional<double> reference_chunks_per_second(const ChunkSet& chunks, const std::filesystem::path& folder,
                                                  const Options& options) {
  if (!quibex::testing::reference_peer_available()) return std::nullopt;
  quibex::testing::ReferencePeer seed({"--chunk-dir", folder.string()});
  std::vector<std::string> args = {QUIBEX_CHUNK_CLIENT_SCRIPT, quibex::testing::reference_peer_dir().string(),
                                   seed.addr(), std::to_string(options.chunks), std::to_string(options.runs)};
  args.insert(args.end(), chunks.ids.begin(), chunks.ids.end());
  quibex::testing::ChildProcess client("node", args);
  const auto line = client.wait_for_line([](std::string_view text) { return text.starts_with("{"); },
                                         std::chrono::minutes(5));
  if (!line) throw std::runtime_error("the JavaScript client gave no result");
  const auto result = nlohmann::json::parse(*line);
  if (result.contains("error")) throw std::runtime_error("JavaScript client: " + result["error"].get<std::string>());
  return result["chunks_per_second"].get<double>();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = parse_options(argc, argv);
    quibex::log::set_level(spdlog::level::warn);
    const auto root = std::filesystem::temp_directory_path() / ("quibex-chunk-bench-" + std::to_string(::getpid()));
    const ChunkSet chunks = make_chunks();
    quibex::async::Runtime runtime(options.threads);

    std::vector<engine::DhtNode> servers;
    std::vector<std::string> server_addresses;
    for (int i = 0; i < kServers; ++i) {
      engine::DhtStartOptions start;
      start.data_dir = root / ("server" + std::to_string(i));
      chunks.write_to(*engine::chunks_dir_of(start.data_dir));
      auto started = runtime.block_on(engine::start_dht(std::move(start)));
      if (!started) throw std::runtime_error("a serving node did not start: " + started.error().message());
      server_addresses.push_back("/ip4/127.0.0.1/tcp/" + std::to_string(started->bound_port) + "/p2p/" +
                                 started->peer_id.to_string());
      servers.push_back(std::move(*started));
    }
    engine::DhtStartOptions client_start;
    client_start.data_dir = root / "client";
    client_start.bootstrap_addresses = server_addresses;
    auto client = runtime.block_on(engine::start_dht(std::move(client_start)));
    if (!client) throw std::runtime_error("the client node did not start: " + client.error().message());

    std::vector<quibex::p2p::PeerId> peers;
    for (const auto& server : servers) peers.push_back(server.peer_id);
    // Connections and identification are up before any clock starts.
    for (const auto& peer : peers) runtime.block_on(fetch_in_turn(client->client, peer, chunks, 1));

    const auto total_bytes = static_cast<std::size_t>(options.chunks) * kChunkSize;
    double one_peer = 0;
    double four_peers = 0;
    double channel = 0;
    // The contenders take turns, so a burst of load elsewhere on the machine hurts them alike.
    auto fetch = [&](const std::vector<quibex::p2p::PeerId>& from) {
      return per_second(options.chunks, runtime.block_on(fetch_spread(client->client, from, chunks, options.chunks)));
    };
    for (int run = 0; run < options.runs; ++run) {
      if (options.only != "four") one_peer = std::max(one_peer, fetch({peers[0]}));
      if (options.only != "one") four_peers = std::max(four_peers, fetch(peers));
      if (!options.only.empty()) continue;
      channel = std::max(channel, megabytes_per_second(total_bytes,
                                                       runtime.block_on(transfer(Stack::NoiseYamux, total_bytes))));
    }
    if (!options.only.empty()) {
      std::printf("one peer %.1f chunks/s, four peers %.1f chunks/s\n", one_peer, four_peers);
      return 0;
    }
    const double chunk_megabytes = static_cast<double>(kChunkSize) / 1e6;
    std::printf("%d chunks of %zu bytes per run, best of %d runs, %u run-time threads\n", options.chunks, kChunkSize,
                options.runs, options.threads == 0 ? std::thread::hardware_concurrency() : options.threads);
    std::printf("%-44s %8.1f chunks/s %8.1f MB/s\n", "one peer, one connection", one_peer, one_peer * chunk_megabytes);
    std::printf("%-44s %8.1f chunks/s %8.1f MB/s\n", "four peers at once", four_peers, four_peers * chunk_megabytes);
    std::printf("%-44s %26.1f MB/s\n", "secure channel (Noise + Yamux)", channel);

    try {
      const auto reference = reference_chunks_per_second(chunks, *engine::chunks_dir_of(root / "server0"), options);
      if (reference) {
        std::printf("%-44s %8.1f chunks/s %8.1f MB/s\n", "reference seed to JavaScript client", *reference,
                    *reference * chunk_megabytes);
      } else {
        std::printf("reference seed: not installed (scripts/test-peer-setup build/reference-peer)\n");
      }
    } catch (const std::exception& e) {
      std::printf("reference seed: no figure: %s\n", e.what());
    }

    std::filesystem::remove_all(root);
    std::printf("RESULT chunk_one_peer_vs_channel %.3f ratio\n", one_peer * chunk_megabytes / channel);
    std::printf("RESULT chunk_four_peers_vs_one %.3f ratio\n", four_peers / one_peer);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "chunk_bench: %s\n", e.what());
    return 1;
  }
}
