/*
 * Loads the node's keypair from disk, or makes and stores one the first time.
 * load_or_create_identity settles on a path and tries to read the file there; only a missing file
 * leads on to generating a key. Any other failure, whether in reading, decoding or writing, comes
 * back as an error, so an existing file that cannot be read is not taken for a first start.
 */
#include "engine/dht/identity.hpp"

#include "common/env.hpp"
#include "engine/atomic_file.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace quibex::engine {
namespace {

constexpr const char* kKeyFileName = "identity.key";

// nullopt when the file does not exist; otherwise its bytes or the read error.
std::optional<Result<std::vector<std::uint8_t>, std::error_code>> read_key_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return fail(std::error_code(errno, std::generic_category()));
  }
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // A signal can interrupt a read before any byte arrives; the bytes collected so far stay and
      // the read is tried again.
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      const std::error_code error(errno, std::generic_category());
      ::close(fd);
      return fail(error);
    }
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  ::close(fd);
  return bytes;
}

}  // namespace

std::filesystem::path identity_key_path(const std::optional<std::filesystem::path>& data_dir) {
  // This value names the file itself, while the two folders below get the file name added:
  // NODE_STORAGE=/srv/node gives /srv/node/identity.key.
  if (auto explicit_path = env_text("NODE_KEY_PATH")) return *explicit_path;
  if (data_dir) return *data_dir / kKeyFileName;
  if (auto storage = env_text("NODE_STORAGE")) return std::filesystem::path(*storage) / kKeyFileName;
  return std::filesystem::path(".") / kKeyFileName;
}

EngineResult<p2p::Keypair> load_or_create_identity(const std::optional<std::filesystem::path>& data_dir) {
  const auto path = identity_key_path(data_dir);

  if (auto existing = read_key_file(path)) {
    if (!*existing) return engine_error(existing->error().message());
    auto keypair = p2p::Keypair::decode_protobuf(existing->value());
    // The reason stays out of the text: it would only echo bytes of a secret.
    if (!keypair) return engine_error(fmt::format("invalid identity key at {}", path.string()));
    return std::move(keypair).value();
  }

  // The write below reports a folder that could not be made.
  std::error_code ignored;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);

  auto keypair = p2p::Keypair::generate_ed25519();
  const auto encoded = keypair.encode_protobuf();
  // The new key is returned only once it is stored, so the node does not run under an identity
  // that a restart would lose.
  if (auto error = write_file_atomically(path, encoded, 0600)) return engine_error(error.message());
  return keypair;
}

}  // namespace quibex::engine
