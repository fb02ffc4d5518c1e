#pragma once
// The node's identity key: an Ed25519 keypair kept in a key file and created on first start,
// so that peers recognise the node again after a restart.

#include "engine/engine_error.hpp"
#include "p2p/core/keys.hpp"

#include <filesystem>
#include <optional>

namespace quibex::engine {

// Where the key lives: NODE_KEY_PATH as given, else "identity.key" in the data folder, else
// in NODE_STORAGE, else "./identity.key".
std::filesystem::path identity_key_path(const std::optional<std::filesystem::path>& data_dir);

// Reads the key file, or creates it (owner-only) when it does not exist. A file that cannot be
// decoded is an error and is left untouched.
EngineResult<p2p::Keypair> load_or_create_identity(const std::optional<std::filesystem::path>& data_dir);

}  // namespace quibex::engine
