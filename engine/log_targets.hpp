#pragma once
// The engine's log targets, one per module.

namespace quibex::engine::log_target {

inline constexpr const char* kEngineApi = "quibex_engine::engine_api";
inline constexpr const char* kDht = "quibex_engine::dht";
inline constexpr const char* kStreaming = "quibex_engine::streaming";
inline constexpr const char* kTorTransport = "quibex_engine::tor_transport";

}  // namespace quibex::engine::log_target
