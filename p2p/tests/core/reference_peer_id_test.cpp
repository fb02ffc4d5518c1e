// Our key files and peer ids against the JavaScript reference peer.

#include "p2p/core/keys.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"
#include "testing/require_reference_peer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace quibex::p2p {
namespace {

using namespace std::chrono_literals;
using testing::ReferencePeer;

// The stream buffer iterators copy raw bytes without skipping whitespace. A file that cannot be
// opened yields an empty vector, so callers must check the size.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is flushed and closed when the function returns, so a process started afterwards
// reads the whole file.
void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Gives each test its own temporary directory for key files and removes it afterwards.
class ReferencePeerId : public ::testing::Test {
 protected:
  void SetUp() override {
    QUIBEX_REQUIRE_REFERENCE_PEER();
    std::string pattern = (std::filesystem::temp_directory_path() / "quibex-keys-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and the
    // pattern holds the real path only after the call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // The directory is still empty here if SetUp stopped early, and then there is nothing to
    // remove. The error code overload keeps a failed cleanup from throwing.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  std::filesystem::path dir_;
};

TEST_F(ReferencePeerId, ReferencePeerDerivesOurIdFromOurKeyFile) {
  const auto keypair = Keypair::generate_ed25519();
  const auto key_file = dir_ / "ours.key";
  write_file(key_file, keypair.encode_protobuf());

  ReferencePeer seed({"--key", key_file.string()});
  EXPECT_EQ(seed.peer_id(), PeerId::from_public_key(keypair.public_key()).to_string());
  // The fallback is the wrong answer on purpose, so a missing key_created field fails the test
  // too.
  EXPECT_EQ(seed.info().value("key_created", true), false);
}

TEST_F(ReferencePeerId, WeDeriveTheReferencePeersIdFromItsKeyFileAndReadItsAddresses) {
  ReferencePeer seed({"--key", "seed.key"});
  // No key file exists yet in the peer's working directory, so the peer must create one, the
  // opposite of the test above.
  EXPECT_EQ(seed.info().value("key_created", false), true);

  const auto file = read_file(seed.working_dir() / "seed.key");
  // Four bytes of protobuf header (08 01 12 40) and 64 of key data, the 32-byte seed followed by
  // the 32-byte public key.
  ASSERT_EQ(file.size(), 68u);
  auto keypair = Keypair::decode_protobuf(file);
  ASSERT_TRUE(keypair) << keypair.error();
  // Encoding again must give the same bytes, which shows that decoding lost nothing.
  EXPECT_EQ(keypair->encode_protobuf(), file);
  const auto id = PeerId::from_public_key(keypair->public_key());
  EXPECT_EQ(id.to_string(), seed.peer_id());

  auto addresses = seed.addrs();
  addresses.push_back(seed.addr());
  // Each address goes from text to object and back, then through its binary form, before its parts
  // are compared with the peer's id and loopback address.
  for (const auto& text : addresses) {
    SCOPED_TRACE(text);
    auto parsed = Multiaddr::parse(text);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->to_string(), text);
    auto decoded = Multiaddr::from_bytes(parsed->to_bytes());
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, *parsed);
    EXPECT_EQ(parsed->peer_id(), id);
    EXPECT_EQ(parsed->ip_address(), boost::asio::ip::make_address("127.0.0.1"));
    // A missing port becomes 0 and fails just like a port of zero.
    EXPECT_NE(parsed->tcp_port().value_or(0), 0);
  }
}

TEST_F(ReferencePeerId, ReferencePeerSeesAProbeUnderTheIdOfOurKey) {
  const auto keypair = Keypair::generate_ed25519();
  const auto key_file = dir_ / "probe.key";
  write_file(key_file, keypair.encode_protobuf());
  const auto our_id = PeerId::from_public_key(keypair.public_key()).to_string();

  ReferencePeer seed;
  // The probe is a separate process that reads our key file, so its reported id, and the one the
  // seed sees on the connection, both depend on how others read our format.
  const auto probe = testing::run_probe({"identify", seed.addr(), "--identity", key_file.string()}, 60s);
  ASSERT_FALSE(probe.timed_out);
  ASSERT_EQ(probe.exit_code, 0) << probe.output;
  const auto report = probe.json();
  EXPECT_EQ(report.value("probe_peer_id", ""), our_id);
  EXPECT_EQ(report["identify"].value("peer_id", ""), seed.peer_id());

  const auto opened = seed.wait_for_event("connection_open", 30s);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->value("peer", ""), our_id);
  EXPECT_EQ(seed.stop(), 0);
}

TEST_F(ReferencePeerId, StartingASeedThatExitsEarlyThrows) {
  try {
    // Ports end at 65535, so the peer exits before it listens, and the constructor must report
    // that by throwing instead of waiting for an address.
    ReferencePeer seed({"--port", "99999"});
    FAIL() << "started with an impossible port";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("exited before printing its address"), std::string::npos) << error.what();
  }
}

TEST_F(ReferencePeerId, ProbeReportsItsExitCode) {
  // Without arguments the probe has no command to run. Checking the timeout first tells an exit by
  // its own choice from one that was forced.
  const auto usage = testing::run_probe({}, 60s);
  EXPECT_FALSE(usage.timed_out);
  EXPECT_EQ(usage.exit_code, 2);
}

}  // namespace
}  // namespace quibex::p2p
