#include "engine/dht/identity.hpp"

#include "p2p/core/peer_id.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace quibex::engine {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A fresh folder and a clean environment for each test.
class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("NODE_KEY_PATH");
    ::unsetenv("NODE_STORAGE");
    root_ = fs::temp_directory_path() / ("quibex-identity-" + std::to_string(std::random_device{}()));
    fs::create_directories(root_);
  }
  void TearDown() override {
    ::unsetenv("NODE_KEY_PATH");
    ::unsetenv("NODE_STORAGE");
    fs::remove_all(root_);
  }
  fs::path root_;
};

TEST_F(IdentityTest, FirstStartCreatesAnOwnerOnlyKeyAndRestartsKeepThePeerId) {
  auto first = load_or_create_identity(root_);
  ASSERT_TRUE(first) << first.error().message();
  const auto key_file = root_ / "identity.key";
  const auto bytes = read_all(key_file);
  ASSERT_EQ(bytes.size(), 68u);
  EXPECT_EQ((std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4)), (std::vector<std::uint8_t>{8, 1, 0x12, 0x40}));
  struct stat info {};
  ASSERT_EQ(::stat(key_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto second = load_or_create_identity(root_);
  ASSERT_TRUE(second);
  EXPECT_EQ(p2p::PeerId::from_public_key(first->public_key()), p2p::PeerId::from_public_key(second->public_key()));
  EXPECT_EQ(read_all(key_file), bytes);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

TEST_F(IdentityTest, UndecodableKeyFilesAreRefusedAndLeftUntouched) {
  auto good = p2p::Keypair::generate_ed25519().encode_protobuf();
  auto other = p2p::Keypair::generate_ed25519().encode_protobuf();
  auto mismatched = good;
  std::copy(other.begin() + 36, other.end(), mismatched.begin() + 36);  // someone else's public half
  auto rsa = good;
  rsa[1] = 0x00;
  auto secp256k1 = good;
  secp256k1[1] = 0x02;
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
      {"truncated", {good.begin(), good.begin() + 5}},
      {"empty", {}},
      {"rsa type", rsa},
      {"secp256k1 type", secp256k1},
      {"mismatched public half", mismatched},
  };
  const auto key_file = root_ / "identity.key";
  for (const auto& [name, bytes] : cases) {
    write_all(key_file, bytes);
    auto loaded = load_or_create_identity(root_);
    ASSERT_FALSE(loaded) << name;
    EXPECT_EQ(loaded.error().message(), "invalid identity key at " + key_file.string()) << name;
    EXPECT_EQ(read_all(key_file), bytes) << name;
  }
}

TEST_F(IdentityTest, KeyPathFollowsTheEnvironment) {
  const auto storage = root_ / "storage";
  ::setenv("NODE_STORAGE", storage.c_str(), 1);
  EXPECT_EQ(identity_key_path(root_ / "data"), root_ / "data" / "identity.key");
  EXPECT_EQ(identity_key_path(std::nullopt), storage / "identity.key");
  ::unsetenv("NODE_STORAGE");
  EXPECT_EQ(identity_key_path(std::nullopt), fs::path("./identity.key"));

  // NODE_KEY_PATH wins over everything, unchanged and untrimmed.
  ::setenv("NODE_KEY_PATH", " odd name.key", 1);
  EXPECT_EQ(identity_key_path(root_), fs::path(" odd name.key"));
  // A value that is not valid UTF-8 counts as unset.
  ::setenv("NODE_KEY_PATH", "\xff\xfe", 1);
  EXPECT_EQ(identity_key_path(root_), root_ / "identity.key");
}

TEST_F(IdentityTest, NodeKeyPathIntoMissingFoldersCreatesThem) {
  const auto key_file = root_ / "a" / "b" / "node.key";
  ::setenv("NODE_KEY_PATH", key_file.c_str(), 1);
  auto created = load_or_create_identity(root_ / "ignored");
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(read_all(key_file).size(), 68u);
  EXPECT_FALSE(fs::exists(root_ / "ignored" / "identity.key"));
}

TEST_F(IdentityTest, EmptyNodeKeyPathFailsWithTheWriteError) {
  ::setenv("NODE_KEY_PATH", "", 1);
  auto created = load_or_create_identity(root_);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), std::make_error_code(std::errc::no_such_file_or_directory).message());
}

TEST_F(IdentityTest, UnreadableKeyFileGivesTheReadErrorAndIsNotReplaced) {
  if (::geteuid() == 0) {
    // Root reads any file; a folder in place of the key file fails the read instead.
    fs::create_directories(root_ / "identity.key");
  } else {
    write_all(root_ / "identity.key", {1, 2, 3});
    fs::permissions(root_ / "identity.key", fs::perms::none);
  }
  auto loaded = load_or_create_identity(root_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message().find("invalid identity key"), std::string::npos);
  EXPECT_FALSE(loaded.error().message().empty());
}

}  // namespace
}  // namespace quibex::engine
