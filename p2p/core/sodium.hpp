#pragma once
// libsodium needs one initialisation per process before its random source and primitives may
// be used. Every p2p function that calls into libsodium calls this first, so that no caller
// (nor main()) has to remember it.

namespace quibex::p2p {

// Initialises libsodium on first use; later calls return at once. Safe from any thread.
// Throws std::runtime_error if the library cannot be initialised.
void ensure_sodium();

}  // namespace quibex::p2p
