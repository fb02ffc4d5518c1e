#pragma once
// Yamux stream multiplexing over one secured connection: many substreams, each a ByteStream
// with its own flow control (windows of 256 KiB at first, grown for a reader that keeps up),
// half-close and reset.
//
// Every method may be called from any thread of the run time; a substream takes one reader
// and one writer at a time, and any number of substreams may be used at once. See
// session_core.hpp for how the session keeps that safe.

#include "common/result.hpp"
#include "p2p/core/byte_stream.hpp"
#include "p2p/core/io_error.hpp"
#include "p2p/transport/yamux/node_budget.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace quibex::p2p::yamux {

// The dialer of the connection is the client (odd stream ids), the listener the server (even).
enum class Role { Client, Server };

struct Config {
  // Streams open at once, in both directions; an inbound stream beyond it is reset.
  std::size_t max_streams = 512;
  // Inbound streams open at once; one beyond it is reset. go-libp2p's resource manager allows
  // a peer 256.
  std::size_t max_inbound_streams = 256;
  // Receive window the session grants over all its streams, the most that remotes may make it
  // buffer: an inbound stream that would take it beyond is reset, and windows stop growing.
  // go-libp2p's resource manager allows a connection 32 MiB.
  std::size_t max_receive_memory = 32 * 1024 * 1024;
  // Inbound streams waiting for accept_stream(); one beyond it is reset.
  std::size_t max_accept_backlog = 256;
  // Our streams that the remote has not acknowledged yet; open_stream() waits beyond it.
  std::size_t max_ack_backlog = 256;
  // Largest payload of one data frame sent.
  std::uint32_t max_frame_payload = 64 * 1024;
  // Bytes of data frames queued for the connection, counted with the buffers that hold them,
  // before writers wait: for the whole session, and for one stream, so that one stream's
  // writer cannot take all of it.
  std::size_t max_queued_bytes = 1024 * 1024;
  std::size_t max_stream_queued_bytes = 256 * 1024;
  // How long a closing session waits for the remote to close its side before it resets
  // the connection.
  std::chrono::steady_clock::duration close_timeout = std::chrono::seconds(10);
  // What the sessions of one node share; null gives the session a budget of its own. Whoever
  // sets it keeps it alive (it is owned by a shared_ptr) until the sessions made with it have
  // started; each session then holds its own reference. A plain pointer keeps Config trivial,
  // which coroutines that take it by value need with GCC 12.
  NodeBudget* node_budget = nullptr;
};

namespace detail {
class Core;
}

class Session {
 public:
  // Starts reading and writing `connection` on `executor` at once.
  Session(std::unique_ptr<ByteStream> connection, Role role, boost::asio::any_io_executor executor,
          Config config = {});
  // Closes the session as close() does.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A new outbound substream; fails once the session has ended or the remote said GoAway.
  boost::asio::awaitable<Result<std::unique_ptr<ByteStream>, IoError>> open_stream();
  // The next inbound substream, or null once the session has ended. One caller at a time.
  boost::asio::awaitable<std::unique_ptr<ByteStream>> accept_stream();

  // Ends the session: queued frames are sent, then GoAway, then the connection's sending side
  // is closed. Substreams fail from then on. Returns at once.
  void close();

  // True once the session has ended, by close(), the remote's GoAway or a connection failure.
  bool is_closed() const;
  // Substreams open now (accepted or not), and when that number last changed.
  std::size_t open_streams() const;
  std::chrono::steady_clock::time_point streams_changed_at() const;
  // Bytes held in buffers for the substreams: received and not yet read, and queued to send.
  std::size_t held_bytes() const;

 private:
  std::shared_ptr<detail::Core> core_;
};

}  // namespace quibex::p2p::yamux
