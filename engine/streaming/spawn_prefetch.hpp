#pragma once
// The read-ahead after a range answer: the chunks that follow it, fetched into the store in the
// background so that the media element's next range finds them there.

#include "engine/records/manifest.hpp"
#include "engine/streaming/streaming_state.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quibex::engine {

// At most this many chunks after the range, at most this many fetched at once.
inline constexpr std::size_t kReadAheadChunks = 5;
inline constexpr std::size_t kReadAheadFetchesAtOnce = 3;

// Returns at once. Starts nothing when `next_index` is past the file's chunks, or while the
// server's read-aheads are all running.
// The read-ahead runs on `executor`.
void spawn_prefetch(const boost::asio::any_io_executor& executor, std::shared_ptr<const StreamingState> state,
                    const Manifest& manifest, std::size_t next_index);

// The identifiers whose file ("{id}.bin") is not in `chunk_folder`, in order.
std::vector<std::string> missing_chunk_ids(const std::filesystem::path& chunk_folder,
                                           const std::vector<std::string>& chunk_ids);

}  // namespace quibex::engine
