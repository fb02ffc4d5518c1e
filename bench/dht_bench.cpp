// Wall time of 1,000 record puts and 1,000 gets across 20 nodes on 127.0.0.1, each
// bootstrapped to the first. Run by hand: dht_bench [nodes] [operations].

#include "common/async/runtime.hpp"
#include "common/log.hpp"
#include "engine/dht/start_dht.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace quibex;
using Clock = std::chrono::steady_clock;


// Brings up a group of DHT nodes on one runtime, then times record puts, record gets and node
// stops in three separate stretches. The first node has to be running before the rest, because its
// bound port and peer id make up the address they bootstrap to. The gets rebuild the keys that the
// puts wrote, so the puts have to finish first. Each operation is waited for before the next
// begins, so a stretch divided by its count is the mean time of one operation.
engine::Bytes bytes_of(const std::string& text) { return engine::Bytes(text.begin(), text.end()); }

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int node_count = argc > 1 ? std::stoi(argv[1]) : 20;
  const int operations = argc > 2 ? std::stoi(argv[2]) : 1000;
  log::set_level(spdlog::level::warn);
  // The process id in the name gives each running bench its own folder.
  const auto root = std::filesystem::temp_directory_path() / ("quibex-dht-bench-" + std::to_string(::getpid()));
  async::Runtime runtime;

  std::vector<engine::DhtNode> nodes;
  std::string first_address;
  for (int i = 0; i < node_count; ++i) {
    engine::DhtStartOptions options;
    options.data_dir = root / ("n" + std::to_string(i));
    if (i > 0) options.bootstrap_addresses = {first_address};
    auto started = runtime.block_on(engine::start_dht(std::move(options)));
    if (!started) {
      std::fprintf(stderr, "node %d did not start: %s\n", i, started.error().message().c_str());
      return 1;
    }
    if (i == 0) {
      // The port is read from the started node, so this address can only be built once that node
      // is up.
      first_address = "/ip4/127.0.0.1/tcp/" + std::to_string(started->bound_port) + "/p2p/" +
                      started->peer_id.to_string();
    }
    nodes.push_back(std::move(*started));
  }
  // Starts at 1 because node 0 is the peer being waited for. The result is dropped, so a wait that
  // fails does not end the run.
  for (int i = 1; i < node_count; ++i) {
    (void)runtime.block_on(nodes[i].client.wait_for_identify(nodes[0].peer_id, 10));
  }

  // The fixed seed gives the same sequence of nodes on every run with the same arguments. The gets
  // continue that sequence, so a key is usually read through another node than the one that put
  // it.
  std::mt19937 random(7);
  auto any_node = [&] { return random() % nodes.size(); };
  int put_failures = 0;
  const auto puts_started = Clock::now();
  for (int i = 0; i < operations; ++i) {
    auto put = runtime.block_on(nodes[any_node()].client.put_record(bytes_of("kw:bench" + std::to_string(i)),
                                                                     bytes_of("value " + std::to_string(i))));
    // Fewer than 11 peers answer with QuorumFailed though the record is stored; count only
    // puts that reached nobody.
    if (!put && put.error().message().find("success: []") != std::string::npos) ++put_failures;
  }
  const double put_seconds = seconds_since(puts_started);

  int found = 0;
  const auto gets_started = Clock::now();
  for (int i = 0; i < operations; ++i) {
    auto got = runtime.block_on(nodes[any_node()].client.get_record(bytes_of("kw:bench" + std::to_string(i))));
    // Two conditions: the lookup succeeded, and it returned a record.
    if (got && got->has_value()) ++found;
  }
  const double get_seconds = seconds_since(gets_started);

  std::printf("%d nodes, %d puts: %.2f s (%.2f ms each), %d reached no peer\n", node_count, operations, put_seconds,
              1000.0 * put_seconds / operations, put_failures);
  std::printf("%d gets: %.2f s (%.2f ms each), %d found\n", operations, get_seconds, 1000.0 * get_seconds / operations,
              found);

  const auto stops_started = Clock::now();
  for (const auto& node : nodes) runtime.block_on(node.stop());
  const double stop_seconds = seconds_since(stops_started);
  std::printf("%d stops: %.3f s (%.2f ms each)\n", node_count, stop_seconds, 1000.0 * stop_seconds / node_count);
  std::printf("RESULT dht_put %.2f ms\n", 1000.0 * put_seconds / operations);
  std::printf("RESULT dht_get %.2f ms\n", 1000.0 * get_seconds / operations);
  std::filesystem::remove_all(root);
  return 0;
}
