#pragma once
// Two connected in-memory byte streams: what one writes, the other reads. For tests of the
// protocols that run over a stream, and for wiring two stacks together in one process.

#include "p2p/core/byte_stream.hpp"

#include <memory>
#include <utility>

namespace quibex::p2p {

std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> make_memory_pipe();

}  // namespace quibex::p2p
