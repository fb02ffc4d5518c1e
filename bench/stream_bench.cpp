// The streaming server against what it is built on and against a plain file server.
//
//   stream_bench [--runs N]
//
// First byte: node A holds a 32 MiB file of random bytes (its chunks announced, its manifest
// record stored); node B, bootstrapped to A, runs the streaming server. Each run asks B for one
// 256 KiB chunk-aligned range that B has not stored (runs are 8 chunks apart, beyond the
// read-ahead of the run before) and times the first byte of the body from the request's
// send; then, on the same connection between the nodes, one DhtClient::request_chunk of the
// same chunk from A. The ratio is the best first byte over the best round trip (15 runs; the
// medians are printed too).
//
// Throughput: a 1 GiB file of random bytes stored as chunks with its manifest in a folder of
// its own, streamed whole (no Range) by a server with no network behind it, every chunk
// checked against its identifier as it is read; against `python3 -m http.server` serving the
// original file. Both are read by curl into /dev/null, taking turns; the ratio is best over best
// of --runs (5), the ratio of the medians is printed too.

#include "bench/random_file.hpp"
#include "bench/wait_until.hpp"
#include "common/async/channel.hpp"
#include "common/async/runtime.hpp"
#include "common/log.hpp"
#include "engine/dht/start_dht.hpp"
#include "engine/hash/blake3.hpp"
#include "engine/records/manifest.hpp"
#include "engine/streaming/start_streaming_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace engine = quibex::engine;
using Clock = std::chrono::steady_clock;
using quibex::bench::wait_until;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kChunk = 262'144;
constexpr std::size_t kRemoteChunks = 128;
constexpr std::size_t kRunSpacing = 8;
constexpr std::size_t kLocalLength = std::size_t{1} << 30;

template <typename T>
T checked(engine::EngineResult<T> result, const std::string& what) {
  if (!result) throw std::runtime_error(what + ": " + result.error().message());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

void write_file(const fs::path& path, const void* data, std::size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Cuts `file` into chunk files below `data_dir` and writes its manifest there.
engine::Manifest store_as_chunks(const fs::path& file, const fs::path& data_dir) {
  std::ifstream in(file, std::ios::binary);
  engine::hash::Blake3Hasher whole;
  engine::Manifest manifest{"", "bench", "application/octet-stream", fs::file_size(file), kChunk, {}};
  Bytes chunk(kChunk);
  while (in) {
    in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(kChunk));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    const std::span<const std::uint8_t> bytes(chunk.data(), got);
    whole.update(bytes);
    const auto id = engine::hash::to_hex(engine::hash::blake3(bytes));
    write_file(data_dir / "chunks" / (id + ".bin"), bytes.data(), bytes.size());
    manifest.chunks.push_back(id);
  }
  manifest.file_id = engine::hash::to_hex(whole.finalize());
  const auto json = engine::serialize_manifest(manifest, engine::JsonForm::Compact);
  write_file(data_dir / "manifests" / (manifest.file_id + ".json"), json.data(), json.size());
  return manifest;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::shared_ptr<const engine::StreamingState> state_of(fs::path data_dir, std::string peer_id, engine::DhtClient dht) {
  return std::make_shared<const engine::StreamingState>(
      engine::StreamingState{std::move(data_dir), std::move(peer_id), std::move(dht), engine::ChunkWaiters()});
}

// Seconds from sending a GET of `range` to the first byte of its body; the rest is read and
// its length checked.
double first_byte_seconds(std::uint16_t port, const std::string& target, const std::string& range,
                          std::size_t body_length) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("connect");
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nRange: " + range + "\r\nConnection: close\r\n\r\n";
  std::string received;
  std::array<char, 65536> block{};
  const auto sent = Clock::now();
  if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
    throw std::runtime_error("send");
  }
  double first = -1;
  for (;;) {
    const auto n = ::recv(fd, block.data(), block.size(), 0);
    if (n <= 0) break;
    received.append(block.data(), static_cast<std::size_t>(n));
    const auto head_end = received.find("\r\n\r\n");
    if (first < 0 && head_end != std::string::npos && received.size() > head_end + 4) {
      first = std::chrono::duration<double>(Clock::now() - sent).count();
    }
  }
  ::close(fd);
  const auto head_end = received.find("\r\n\r\n");
  if (received.rfind("HTTP/1.1 206", 0) != 0 || head_end == std::string::npos ||
      received.size() - head_end - 4 != body_length) {
    throw std::runtime_error("unexpected answer: " + received.substr(0, std::min<std::size_t>(received.size(), 200)));
  }
  return first;
}

// curl's wall time for the whole body of `url` into /dev/null; the body's length is checked.
double curl_seconds(const std::string& url, std::size_t expected) {
  const std::string command = "curl -s -o /dev/null -w '%{size_download} %{time_total}' '" + url + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run curl");
  std::array<char, 256> out{};
  const auto n = std::fread(out.data(), 1, out.size() - 1, pipe);
  ::pclose(pipe);
  std::size_t size = 0;
  double seconds = 0;
  if (std::sscanf(std::string(out.data(), n).c_str(), "%zu %lf", &size, &seconds) != 2 || size != expected) {
    throw std::runtime_error("curl read " + std::to_string(size) + " bytes of " + url);
  }
  return seconds;
}

// A child process serving `folder` with python3 -m http.server on a port the system chooses,
// read back from the line the server prints; stopped when this goes.
class PythonServer {
 public:
  explicit PythonServer(const fs::path& folder) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("cannot make a pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      ::execlp("python3", "python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
               folder.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    ::close(out[1]);
    output_ = out[0];
    if (pid_ < 0) {
      ::close(output_);
      throw std::runtime_error("cannot start python3");
    }
    try {
      port_ = read_port();
    } catch (...) {
      stop();
      throw;
    }
  }
  ~PythonServer() { stop(); }
  PythonServer(const PythonServer&) = delete;
  PythonServer& operator=(const PythonServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  // "Serving HTTP on 127.0.0.1 port 12345 (http://127.0.0.1:12345/) ...", within 20 seconds.
  std::uint16_t read_port() {
    std::string line;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd ready{output_, POLLIN, 0};
      if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) != 1) break;
      std::array<char, 256> block{};
      const auto n = ::read(output_, block.data(), block.size());
      if (n <= 0) break;
      line.append(block.data(), static_cast<std::size_t>(n));
    }
    unsigned port = 0;
    const auto at = line.find(" port ");
    if (at == std::string::npos || std::sscanf(line.c_str() + at, " port %u", &port) != 1 || port == 0 ||
        port > 65535) {
      throw std::runtime_error("python3 -m http.server did not say its port: " + line);
    }
    return static_cast<std::uint16_t>(port);
  }

  void stop() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ::close(output_);
  }

  pid_t pid_ = -1;
  int output_ = -1;
  std::uint16_t port_ = 0;
};

void first_byte(quibex::async::Runtime& runtime, const fs::path& root, int runs) {
  const auto source = root / "remote.bin";
  quibex::bench::write_random_file(source, kRemoteChunks * kChunk);
  const auto manifest = store_as_chunks(source, root / "a");

  engine::DhtStartOptions a_start;
  a_start.data_dir = root / "a";
  auto a = checked(runtime.block_on(engine::start_dht(std::move(a_start))), "node A");
  const auto a_address = "/ip4/127.0.0.1/tcp/" + std::to_string(a.bound_port) + "/p2p/" + a.peer_id.to_string();
  engine::DhtStartOptions b_start;
  b_start.data_dir = root / "b";
  b_start.bootstrap_addresses = {a_address};
  auto b = checked(runtime.block_on(engine::start_dht(std::move(b_start))), "node B");
  fs::create_directories(root / "b" / "chunks");
  fs::create_directories(root / "b" / "manifests");

  for (const auto& id : manifest.chunks) checked(runtime.block_on(a.client.announce(id)), "announce");
  const std::string key = "manifest:" + manifest.file_id;
  const auto json = engine::serialize_manifest(manifest, engine::JsonForm::Compact);
  (void)runtime.block_on(a.client.put_record(Bytes(key.begin(), key.end()), Bytes(json.begin(), json.end())));
  checked(runtime.block_on(b.client.wait_for_identify(a.peer_id, 10)), "identify");

  const auto port = checked(runtime.block_on(engine::start_streaming_server(
                                state_of(root / "b", b.peer_id.to_string(), b.client), 0)),
                            "streaming server");
  const auto target = "/stream/" + manifest.file_id;
  auto range_of = [](std::size_t index) {
    return "bytes=" + std::to_string(index * kChunk) + "-" + std::to_string((index + 1) * kChunk - 1);
  };
  auto stored_at_b = [&](std::size_t index) {
    return fs::exists(root / "b" / "chunks" / (manifest.chunks[index] + ".bin"));
  };
  auto read_ahead_done = [&](std::size_t index) {
    return wait_until([&] { return stored_at_b(std::min(index + 5, kRemoteChunks - 1)); }, std::chrono::seconds(30));
  };
  // The manifest lookup, the connection and the first provider lookup happen before any clock.
  first_byte_seconds(port, target, range_of(0), kChunk);
  read_ahead_done(0);
  checked(runtime.block_on(b.client.request_chunk(a.peer_id, manifest.chunks[0], 5)), "request_chunk");

  double best_stream = 1e9;
  double best_request = 1e9;
  std::vector<double> streams;
  std::vector<double> requests;
  for (int run = 0; run < runs && (run + 1) * kRunSpacing < kRemoteChunks; ++run) {
    const auto index = (static_cast<std::size_t>(run) + 1) * kRunSpacing;
    if (stored_at_b(index)) throw std::runtime_error("chunk already stored before its run");
    const double stream = first_byte_seconds(port, target, range_of(index), kChunk);
    read_ahead_done(index);
    const auto started = Clock::now();
    const auto bytes = checked(runtime.block_on(b.client.request_chunk(a.peer_id, manifest.chunks[index], 5)),
                               "request_chunk");
    const double request = std::chrono::duration<double>(Clock::now() - started).count();
    if (bytes.size() != kChunk) throw std::runtime_error("request_chunk gave a short chunk");
    streams.push_back(stream);
    requests.push_back(request);
    std::printf("  run %d  chunk %3zu  stream first byte %8.3f ms   request_chunk %8.3f ms\n", run + 1, index,
                stream * 1e3, request * 1e3);
    std::fflush(stdout);
    best_stream = std::min(best_stream, stream);
    best_request = std::min(best_request, request);
  }
  std::printf("stream first byte    best %8.3f ms  median %8.3f ms\n", best_stream * 1e3, median(streams) * 1e3);
  std::printf("request_chunk        best %8.3f ms  median %8.3f ms\n", best_request * 1e3, median(requests) * 1e3);
  std::printf("ratio of medians %.3f x\n", median(streams) / median(requests));
  std::printf("RESULT stream_first_byte_vs_request_chunk %.3f x\n", best_stream / best_request);
  std::fflush(stdout);
  runtime.block_on(a.loop_stop->stop());
  runtime.block_on(b.loop_stop->stop());
}

void local_throughput(quibex::async::Runtime& runtime, const fs::path& root, int runs) {
  const auto web = root / "web";
  fs::create_directories(web);
  const auto original = web / "original.bin";
  quibex::bench::write_random_file(original, kLocalLength);
  const auto manifest = store_as_chunks(original, root / "local");

  // No network: every chunk is in the store.
  auto [commands, closed] = quibex::async::make_channel<engine::DhtCommand>(1);
  const auto port = checked(
      runtime.block_on(engine::start_streaming_server(
          state_of(root / "local", "12D3KooWBench", engine::DhtClient(std::move(commands),
                                                                       std::make_shared<const engine::Timings>())),
          0)),
      "streaming server");
  PythonServer python(web);
  const auto python_url = "http://127.0.0.1:" + std::to_string(python.port()) + "/original.bin";
  if (!wait_until([&] { return std::system(("curl -s -o /dev/null -r 0-0 " + python_url).c_str()) == 0; },
                  std::chrono::seconds(20))) {
    throw std::runtime_error("python3 -m http.server did not answer");
  }
  const auto stream_url = "http://127.0.0.1:" + std::to_string(port) + "/stream/" + manifest.file_id;

  double best_stream = 1e9;
  double best_python = 1e9;
  std::vector<double> streams;
  std::vector<double> pythons;
  const double megabytes = static_cast<double>(kLocalLength) / 1e6;
  for (int run = 1; run <= runs; ++run) {
    const double stream = curl_seconds(stream_url, kLocalLength);
    const double served = curl_seconds(python_url, kLocalLength);
    std::printf("  run %d  stream %7.3f s %8.1f MB/s   python http.server %7.3f s %8.1f MB/s\n", run, stream,
                megabytes / stream, served, megabytes / served);
    std::fflush(stdout);
    best_stream = std::min(best_stream, stream);
    best_python = std::min(best_python, served);
    streams.push_back(stream);
    pythons.push_back(served);
  }
  std::printf("stream from local chunks (best)  %8.1f MB/s\n", megabytes / best_stream);
  std::printf("python3 -m http.server (best)    %8.1f MB/s\n", megabytes / best_python);
  std::printf("ratio of medians %.3f x\n", median(pythons) / median(streams));
  std::printf("RESULT stream_local_vs_http_server %.3f x\n", best_python / best_stream);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  const auto root = fs::temp_directory_path() / ("quibex-stream-bench-" + std::to_string(::getpid()));
  try {
    quibex::log::set_level(spdlog::level::warn);
    fs::create_directories(root);
    quibex::async::Runtime runtime(4);
    const int first_byte_runs = static_cast<int>(kRemoteChunks / kRunSpacing) - 1;
    std::printf("== first byte of a remote range (%d runs)\n", first_byte_runs);
    first_byte(runtime, root, first_byte_runs);
    std::printf("== 1 GiB from local chunks (%d runs)\n", runs);
    local_throughput(runtime, root, runs);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "stream_bench: %s\n", error.what());
    fs::remove_all(root);
    return 1;
  }
  fs::remove_all(root);
  return 0;
}
