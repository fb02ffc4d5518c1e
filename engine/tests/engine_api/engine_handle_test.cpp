/*
 * Starts real engines through their handle and checks what a caller can observe: status, stream
 * addresses, error messages, log lines, folders on disk and HTTP answers. A start is followed
 * through its stages, with one test for a failure at the folders, one at the node and one at the
 * streaming server, since each leaves the engine in a different state. Handles and configurations
 * come from the fixture, which keeps a copy of each handle and shuts them all down before it
 * removes the temporary folder. Apart from the tests about ports, nothing fixes a port number, so
 * engines can run beside each other.
 */
#include "engine/engine_api/engine_handle.hpp"
#include "engine/engine_api/engine_state.hpp"
#include "engine/tests/engine_api/engine_fixture.hpp"

#include "common/log_capture.hpp"
#include "engine/log_targets.hpp"
#include "engine/tests/node/log_lines.hpp"
#include "engine/tests/node/node_fixture.hpp"
#include "engine/tests/streaming/http_exchange.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

namespace quibex::engine::test {
namespace {

// Sixteen hex digits four times over, 64 characters in all. Tests derive bad identifiers from it
// by dropping, adding or replacing characters, and it contains letters so that upper-casing it
// makes a different string.
const std::string kFileId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kStreamPrefix = "http://127.0.0.1:";

// Also compared after failed starts, where equality shows that nothing of the refused
// configuration has leaked into the status. The quota of 2 GiB differs from the quotas the tests
// configure, so a leaked one would show.
EngineInfo fresh_info() {
  EngineInfo info;
  info.started = false;
  info.storage_used_bytes = 0;
  info.storage_quota_bytes = 2'147'483'648;
  info.privacy_mode = PrivacyMode::Normal;
  info.tor_connected = false;
  return info;
}

// The port of a stream address, after checking the rest of it.
std::uint16_t stream_port(const std::string& url, const std::string& file_id) {
  // The checks are EXPECT and not ASSERT because ASSERT returns without a value, which a function
  // returning a port cannot do. The digits are what is left between prefix and suffix: with port
  // 8081 the address has 17 + 4 + 72 = 93 characters, and 93 - 17 - 72 leaves 4.
  const auto suffix = "/stream/" + file_id;
  EXPECT_EQ(url.rfind(kStreamPrefix, 0), 0u) << url;
  EXPECT_TRUE(url.size() > suffix.size() && url.ends_with(suffix)) << url;
  const auto digits = url.substr(kStreamPrefix.size(), url.size() - kStreamPrefix.size() - suffix.size());
  return static_cast<std::uint16_t>(std::stoul(digits));
}

// Holds a port on `address` until it is destroyed.
struct PortHolder {
  // Port 0 lets the system pick a free port, and the acceptor binds and listens at once, so port()
  // returns the number really held.
  explicit PortHolder(const char* address) : acceptor(context, {boost::asio::ip::make_address(address), 0}) {}
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  // Must stay declared before the acceptor: members are built in this order and destroyed in
  // reverse, and the acceptor needs a living context at both ends.
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor acceptor;
};

// The malformed identifier gets the same message as the good one, so the check for a started
// engine comes before the check of the identifier.
TEST_F(EngineTest, BeforeItsStartTheEngineReportsItsFreshState) {
  auto handle = engine();
  EXPECT_EQ(handle.status(), fresh_info());
  for (const auto& id : {kFileId, std::string("not an id")}) {
    auto url = handle.get_stream_url(id);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().message(), "engine not started");
  }
}

TEST_F(EngineTest, StartsALocalNodeAndItsServerAndReportsThem) {
  // Opened before the start, because the lines checked below are written while the engine starts.
  log::ScopedCapture capture;
  auto handle = engine();
  auto started = handle.start_with_config(config("s", 5'000));
  ASSERT_TRUE(started) << started.error().message();

  const auto info = handle.status();
  EXPECT_TRUE(info.started);
  ASSERT_TRUE(info.peer_id);
  EXPECT_EQ(info.peer_id->rfind("12D3KooW", 0), 0u) << *info.peer_id;
  // The node's address is reported with the configured port 0 and not the port it bound. The
  // stream address further down differs in this: it carries the real port.
  EXPECT_EQ(info.listen_addrs, std::vector<std::string>{"/ip4/0.0.0.0/tcp/0"});
  EXPECT_EQ(info.storage_used_bytes, 0u);
  EXPECT_EQ(info.storage_quota_bytes, 5'000u);
  EXPECT_EQ(info.data_dir, (root_ / "s").string());
  EXPECT_EQ(info.privacy_mode, PrivacyMode::Normal);
  EXPECT_FALSE(info.tor_connected);
  for (const auto* folder : {"chunks", "manifests", "index", "downloads"})
    EXPECT_TRUE(std::filesystem::is_directory(root_ / "s" / folder)) << folder;
  EXPECT_TRUE(logged(capture, log_target::kEngineApi, "[engine] privacy_mode=Normal tor_socks_port=None"));

  // The address carries the port the server actually bound, and the server answers there.
  auto url = handle.get_stream_url(kFileId);
  ASSERT_TRUE(url) << url.error().message();
  const auto port = stream_port(*url, kFileId);
  EXPECT_NE(port, 0);
  EXPECT_TRUE(logged(capture, log_target::kStreaming,
                     "[streaming] server started on http://127.0.0.1:" + std::to_string(port) + ", data_dir=\"" +
                         (root_ / "s").string() + "\""));
  const auto health = http_get(port, "/health");
  EXPECT_EQ(health.result(), http::status::ok);
  EXPECT_EQ(health.body(), "ok");
}

// The identifier is checked for length first and for hex characters second, and an accepted one
// appears in the address with its letter case unchanged.
TEST_F(EngineTest, StreamAddressesTakeOnlyHexadecimalIdentifiersAndKeepThemAsGiven) {
  auto handle = engine();
  ASSERT_TRUE(handle.start_with_config(config("s")));
  std::string upper = kFileId;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& id : {kFileId, upper}) {
    auto url = handle.get_stream_url(id);
    ASSERT_TRUE(url) << id << ": " << url.error().message();
    // Called for its checks alone: it fails unless the address ends in the identifier exactly as
    // it was passed.
    stream_port(*url, id);
  }
  // The last three rows are built to be exactly 64 bytes long, so they pass the length check and
  // reach the format check. For example, "../" plus the 61 characters left after substr(3) makes
  // 64.
  const struct {
    std::string id;
    std::string message;
  } refused[] = {
      {kFileId.substr(1), "invalid file_id: invalid id length: expected 64, got 63"},
      {kFileId + "0", "invalid file_id: invalid id length: expected 64, got 65"},
      {"", "invalid file_id: invalid id length: expected 64, got 0"},
      {"g" + kFileId.substr(1), "invalid file_id: invalid id format: must be hex characters only"},
      {"../" + kFileId.substr(3), "invalid file_id: invalid id format: must be hex characters only"},
      // 32 two-byte characters: 64 bytes, so it fails as a format, not a length.
      {[] {
         std::string id;
         for (int i = 0; i < 32; ++i) id += "\xc3\xa9";
         return id;
       }(),
       "invalid file_id: invalid id format: must be hex characters only"},
  };
  for (const auto& c : refused) {
    auto url = handle.get_stream_url(c.id);
    ASSERT_FALSE(url) << c.id;
    EXPECT_EQ(url.error().message(), c.message) << c.id;
  }
}

TEST_F(EngineTest, ASecondStartChangesNothing) {
  auto handle = engine();
  ASSERT_TRUE(handle.start_with_config(config("first", 1'000)));
  const auto before = handle.status();
  auto before_url = handle.get_stream_url(kFileId);
  ASSERT_TRUE(before_url);

  // Differs from the first configuration in folder, quota, privacy mode and Tor port, so that any
  // setting taken over would show in the status, the address or on disk.
  auto other = config("second", 2'000);
  other.privacy_mode = PrivacyMode::Tor;
  other.tor_socks_port = 9050;
  auto again = handle.start_with_config(other);
  EXPECT_TRUE(again) << again.error().message();
  EXPECT_EQ(handle.status(), before);
  EXPECT_EQ(handle.get_stream_url(kFileId).value(), *before_url);
  EXPECT_FALSE(std::filesystem::exists(root_ / "second"));
}

TEST_F(EngineTest, TheEnvironmentOverridesTheConfigurationAtTheStart) {
  log::ScopedCapture capture;
  // A peer to bootstrap from, named only by the environment. The ports here are named before
  // the starts: an engine reports the port it was given, and the environment's ports are what
  // this test is about.
  auto seed = engine();
  // The seed has to be running before the second engine is set up, because its bootstrap address
  // contains the peer id that is read from its status.
  auto seed_config = config("seed");
  seed_config.listen_port = free_port();
  ASSERT_TRUE(seed.start_with_config(seed_config));
  const auto seed_peer = seed.status().peer_id.value();
  const auto seed_address = "/ip4/127.0.0.1/tcp/" + std::to_string(seed_config.listen_port) + "/p2p/" + seed_peer;

  const auto listen_port = free_port();
  const auto streaming = free_port();
  // The values are deliberately untidy, with a plus sign, spaces, an empty piece after the comma
  // and mixed case, so the tolerant parsing is exercised through a whole start.
  auto handle = engine({{"NODE_STORAGE", (root_ / "from-env").string()},
                        {"LISTEN_PORT", "+" + std::to_string(listen_port)},
                        {"BOOTSTRAP_ADDRS", " " + seed_address + " , "},
                        {"PRIVACY_MODE", "Relay_Only"},
                        {"TOR_SOCKS_PORT", "9999"},
                        {"STREAMING_PORT", std::to_string(streaming)}});
  auto started = handle.start_with_config(config("configured"));
  ASSERT_TRUE(started) << started.error().message();

  const auto info = handle.status();
  EXPECT_EQ(info.data_dir, (root_ / "from-env").string());
  EXPECT_EQ(info.listen_addrs, std::vector<std::string>{"/ip4/0.0.0.0/tcp/" + std::to_string(listen_port)});
  EXPECT_EQ(info.privacy_mode, PrivacyMode::RelayOnly);
  EXPECT_FALSE(info.tor_connected);
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "from-env" / "chunks"));
  // The configured folder is never created: the override is applied before anything touches the
  // disk.
  EXPECT_FALSE(std::filesystem::exists(root_ / "configured"));
  EXPECT_TRUE(logged(capture, log_target::kEngineApi, "[engine] privacy_mode=RelayOnly tor_socks_port=Some(9999)"));
  EXPECT_EQ(handle.get_stream_url(kFileId).value(),
            kStreamPrefix + std::to_string(streaming) + "/stream/" + kFileId);
  EXPECT_EQ(http_get(streaming, "/health").body(), "ok");
  // Waits for the line, since the connection to the seed may complete only after the start has
  // returned.
  EXPECT_TRUE(wait_for_line(capture, log_target::kDht, "[dht] connected peer_id=" + seed_peer));
}

TEST_F(EngineTest, AFolderThatCannotBeMadeFailsTheStartAndALaterStartSucceeds) {
  auto handle = engine();
  // A regular file where the storage folder should be.
  std::ofstream(root_ / "blocked") << "x";
  // Making a folder below a regular file fails with ENOTDIR, and the engine passes on the system's
  // own text for it.
  auto failed = handle.start_with_config(config("blocked"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), std::system_category().message(ENOTDIR));
  EXPECT_EQ(handle.status(), fresh_info());
  EXPECT_EQ(handle.get_stream_url(kFileId).error().message(), "engine not started");

  // A regular file where "manifests" should be: "chunks" is made first and stays.
  std::filesystem::create_directories(root_ / "half");
  std::ofstream(root_ / "half" / "manifests") << "x";
  // Folder creation stops at the first failure: "chunks" exists, "manifests" is blocked and
  // "index" is never tried. What was already made is not rolled back.
  failed = handle.start_with_config(config("half"));
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().message().empty());
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "half" / "chunks"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "half" / "index"));
  EXPECT_EQ(handle.status(), fresh_info());

  // The same handle is used again, so two failed starts must not have marked it as started.
  auto started = handle.start_with_config(config("good"));
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_TRUE(handle.status().started);
  EXPECT_EQ(handle.status().data_dir, (root_ / "good").string());
}

TEST_F(EngineTest, ANodeThatCannotStartLeavesTheEngineUnstarted) {
  PortHolder taken("0.0.0.0");
  auto handle = engine();
  auto busy = config("s");
  busy.listen_port = taken.port();
  auto failed = handle.start_with_config(busy);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().message().empty());
  EXPECT_EQ(handle.status(), fresh_info());

  // Uses the same folder as the failed attempt, so whatever that attempt left there must not
  // hinder this one.
  auto started = handle.start_with_config(config("s"));
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_TRUE(handle.status().started);
}

// The node is up before the server tries to bind, so a failure here returns an error and still
// leaves the engine started. A caller cannot take a failed start to mean an engine that is not
// running.
TEST_F(EngineTest, AServerThatCannotBindLeavesTheEngineStartedWithoutStreamAddresses) {
  PortHolder taken("127.0.0.1");
  auto handle = engine({{"STREAMING_PORT", std::to_string(taken.port())}});
  auto failed = handle.start_with_config(config("s", 7'000));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), std::system_category().message(EADDRINUSE));

  const auto info = handle.status();
  EXPECT_TRUE(info.started);
  EXPECT_TRUE(info.peer_id);
  EXPECT_EQ(info.storage_quota_bytes, 7'000u);
  EXPECT_EQ(handle.get_stream_url(kFileId).error().message(), "streaming server not started");
  // Started is started: a further start does nothing, not even retry the server.
  EXPECT_TRUE(handle.start_with_config(config("s")));
  EXPECT_EQ(handle.get_stream_url(kFileId).error().message(), "streaming server not started");
}

TEST_F(EngineTest, SeveralEnginesRunSideBySideInOneProcess) {
  auto a = engine();
  auto b = engine();
  // Each thread writes only its own result. Both handles are created before the threads begin,
  // because engine() appends to the fixture's unlocked list.
  EngineResult<void> a_started, b_started;
  {
    // Leaving the block joins both threads, so the results are complete before they are read
    // below.
    std::jthread a_start([&] { a_started = a.start_with_config(config("a")); });
    std::jthread b_start([&] { b_started = b.start_with_config(config("b")); });
  }
  ASSERT_TRUE(a_started) << a_started.error().message();
  ASSERT_TRUE(b_started) << b_started.error().message();
  EXPECT_NE(a.status().peer_id, b.status().peer_id);
  const auto a_port = stream_port(a.get_stream_url(kFileId).value(), kFileId);
  const auto b_port = stream_port(b.get_stream_url(kFileId).value(), kFileId);
  EXPECT_NE(a_port, b_port);
  EXPECT_EQ(http_get(a_port, "/health").body(), "ok");
  EXPECT_EQ(http_get(b_port, "/health").body(), "ok");

  // Ending one leaves the other serving.
  a.shut_down_for_tests();
  EXPECT_THROW(http_get(a_port, "/health"), std::exception);
  EXPECT_EQ(http_get(b_port, "/health").body(), "ok");
}

}  // namespace
}  // namespace quibex::engine::test
