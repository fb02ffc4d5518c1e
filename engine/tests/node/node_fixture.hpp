#pragma once
// Nodes started for real on 127.0.0.1 inside one test, each with its own storage folder, on
// one run time with a fast clock.

#include "common/async/runtime.hpp"
#include "common/async/time.hpp"
#include "engine/dht/start_dht.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace quibex::engine::test {

namespace fs = std::filesystem;

// A port nothing listens on right now, for the one test that must name a node's port before the
// node starts; everywhere else a node takes port 0 and tells which port it got.
inline std::uint16_t free_port() {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor probe(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

// A port on 127.0.0.1 that refuses every connection while this lives: bound, never listened on,
// so that nobody else can take it meanwhile.
class RefusingPort {
 public:
  RefusingPort() : socket_(context_) {
    socket_.open(boost::asio::ip::tcp::v4());
    socket_.bind({boost::asio::ip::address_v4::loopback(), 0});
  }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }

 private:
  boost::asio::io_context context_;
  boost::asio::ip::tcp::socket socket_;
};

// True when a listener could take the port on all interfaces (no one holds it).
inline bool port_is_free(std::uint16_t port) {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor acceptor(context);
  boost::system::error_code error;
  acceptor.open(boost::asio::ip::tcp::v4(), error);
  acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), error);
  acceptor.bind({boost::asio::ip::address_v4::any(), port}, error);
  if (!error) acceptor.listen(1, error);
  return !error;
}

inline std::vector<std::uint8_t> random_bytes(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::mt19937 random(std::random_device{}());
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

inline void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct RunningNode {
  DhtNode node;
  std::uint16_t port = 0;

  // Where other nodes reach it.
  std::string address() const {
    return "/ip4/127.0.0.1/tcp/" + std::to_string(port) + "/p2p/" + node.peer_id.to_string();
  }
};

class NodeTest : public ::testing::Test {
 public:
  // Runs a client operation to its end from the test's thread.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

 protected:
  void SetUp() override {
    ::unsetenv("NODE_KEY_PATH");
    ::unsetenv("NODE_STORAGE");
    ::unsetenv("ADVERTISE_IP");
    root_ = fs::temp_directory_path() / ("quibex-node-" + std::to_string(std::random_device{}()));
    fs::create_directories(root_);
    auto timings = std::make_shared<Timings>();
    timings->speedup = 20;
    timings_ = timings;
  }
  void TearDown() override {
    stop_started_nodes();
    ::unsetenv("NODE_KEY_PATH");
    ::unsetenv("ADVERTISE_IP");
    fs::remove_all(root_);
  }

  fs::path data_dir(const std::string& name) const { return root_ / name; }

  // Every node started here is stopped when the test ends.
  EngineResult<DhtNode> try_start(DhtStartOptions options) {
    auto started = runtime_.block_on(start_dht(std::move(options), timings_));
    if (started) started_.push_back(started->loop_stop);
    return started;
  }

  // Stops every node this test started; a stop that hangs fails the test instead of hanging it.
  void stop_started_nodes() {
    for (auto& node : started_) {
      const bool stopped = runtime_.block_on(async::with_timeout(node->stop(), std::chrono::seconds(10)));
      EXPECT_TRUE(stopped) << "a node did not stop";
    }
    started_.clear();
  }

  // Starts a node in its own storage folder on a port the system chooses.
  RunningNode start(const std::string& name, std::vector<std::string> bootstrap = {},
                    PrivacyMode mode = PrivacyMode::Normal) {
    DhtStartOptions options;
    options.bootstrap_addresses = std::move(bootstrap);
    options.privacy_mode = mode;
    options.data_dir = data_dir(name);
    auto started = try_start(std::move(options));
    if (!started) throw std::runtime_error("node start failed: " + started.error().message());
    const auto port = started->bound_port;
    return RunningNode{std::move(*started), port};
  }

  // Stores a chunk in a node's folder under `id`.
  void store_chunk(const std::string& node, const std::string& id, const std::vector<std::uint8_t>& bytes) {
    write_file(data_dir(node) / "chunks" / (id + ".bin"), bytes);
  }

  fs::path root_;
  std::shared_ptr<const Timings> timings_;
  std::vector<std::shared_ptr<LoopStop>> started_;
  // Last, so that it stops first: node tasks must not outlive what they use.
  async::Runtime runtime_{4};
};

}  // namespace quibex::engine::test
