#pragma once
// The state shared by a Yamux session, its two connection loops and its substreams.
//
// Concurrency. The connection is touched only by two coroutines: the read loop (frames in) and
// the write loop (frames out). The connection below takes one reader and one writer at a
// time, so the two run apart and reading (and opening Noise frames) goes on while the writer
// seals and sends. The write loop, the watchdog and the connection's end share a strand; the
// read loop is a lone coroutine whose steps follow one another and needs none.
//
// Everything else - the stream table, the send queues, each stream's windows and received
// data - sits behind one mutex, which substream calls take briefly from whatever thread they
// run on: payload bytes are copied outside it. A caller that must wait (for data, for send window, for room
// in the send queue, for an inbound stream) checks under the mutex and then waits on a
// Wakeup, which the side that changes the state rings after the change.
//
// Frames go out in two queues: control frames (window updates, SYN, ACK, RST, ping answers)
// before data frames, so a window update never waits behind megabytes of data. A stream's
// data and its FIN share the data queue and keep their order; its SYN and ACK are queued
// before any of its data.

#include "p2p/transport/yamux/buffer_pool.hpp"
#include "p2p/transport/yamux/frame.hpp"
#include "p2p/transport/yamux/wakeup.hpp"
#include "p2p/transport/yamux/yamux_session.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace quibex::p2p::yamux::detail {

// Receive windows grow for readers that read half a window within kGrowWithin of the last
// update, up to kMaxReceiveWindow per stream and kMaxWindowGrowth beyond the initial windows
// for the whole session: enough for a fast loopback or a long path, while the memory that a
// reader who stops can leave filled stays bounded.
inline constexpr auto kGrowWithin = std::chrono::milliseconds(100);
inline constexpr std::uint32_t kMaxReceiveWindow = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxWindowGrowth = 32 * 1024 * 1024;

struct StreamState {
  StreamState(std::uint32_t id, bool outbound) : id(id), outbound(outbound) {}

  const std::uint32_t id;
  const bool outbound;

  // Guarded by Core::mutex_.
  std::uint32_t send_window = kInitialWindow;  // bytes we may still send
  std::uint32_t receive_credit = kInitialWindow;  // bytes the remote may still send
  // What we let the remote have in flight: the initial window, grown for a reader that keeps
  // up (see Core::consumed).
  std::uint32_t receive_window = kInitialWindow;
  std::uint32_t consumed = 0;  // read by the application since our last window update
  std::optional<std::chrono::steady_clock::time_point> last_grant;
  std::deque<Buffer> received;
  std::size_t held = 0;    // capacity of the buffers in `received`
  std::size_t queued = 0;  // cost of its frames in the data queue
  bool acknowledged = false;  // outbound: the remote has answered our SYN
  bool local_fin = false;
  bool remote_fin = false;
  bool local_reset = false;   // reads and writes fail at once
  bool remote_reset = false;  // writes fail; what arrived before it can still be read
  bool in_table = true;       // still in the session's stream table

  bool reset() const { return local_reset || remote_reset; }

  Wakeup readable;  // data, FIN, reset or session end
  Wakeup writable;  // send window, queue room, reset or session end
};

// Data frames of one stream that one write queues at most in one buffer, back to back.
inline constexpr std::size_t kFramesPerEntry = 4;

// Frames in wire form, header and payload in one buffer: one control frame, or up to
// kFramesPerEntry data frames of one stream.
struct OutFrame {
  Buffer bytes;
  std::uint32_t stream_id = 0;
  // Data frames: the stream whose writer they count against, and what they cost: the buffer's
  // capacity and the entry itself.
  std::shared_ptr<StreamState> owner;
  std::size_t cost = 0;
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(std::unique_ptr<ByteStream> connection, Role role, boost::asio::any_io_executor executor, Config config);
  void start();

  boost::asio::awaitable<Result<std::unique_ptr<ByteStream>, IoError>> open_stream();
  boost::asio::awaitable<std::unique_ptr<ByteStream>> accept_stream();
  void close();
  bool is_closed() const;
  std::size_t open_streams() const;
  std::chrono::steady_clock::time_point streams_changed_at() const;
  std::size_t held_bytes() const;
  ~Core();

  // For substreams. What a reader finds when its own buffer is empty:
  struct Received {
    enum class Kind { Chunk, End, Wait } kind = Kind::Wait;
    Buffer chunk;
  };
  Received next_received(StreamState& stream);
  // The application has read `bytes` more; gives the remote more window when due.
  void consumed(StreamState& stream, std::size_t bytes);
  boost::asio::awaitable<void> write(const std::shared_ptr<StreamState>& stream, std::span<const std::uint8_t> data);
  void close_write(StreamState& stream);
  void reset(StreamState& stream);
  // The application dropped the substream: reset it unless it finished both ways.
  void release(StreamState& stream);
  // Takes back a buffer that a reader has emptied.
  void recycle(Buffer buffer) { pool_.give(std::move(buffer)); }

 private:
  // Holds mutex_. Wake-ups rung meanwhile (wake()) go out once it is released: a ring may
  // complete a waiting coroutine, and when the run time is shutting down that completion is
  // destroyed on the spot, taking with it frames whose substreams would lock the session
  // again.
  class Lock {
   public:
    explicit Lock(const Core& core);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    friend class Core;
    const Core& core_;
    std::unique_lock<std::mutex> lock_;
    Lock* outer_;  // the lock this thread held before, of this session or another
    std::vector<async::Sender<bool>> deferred_;
  };

  // Rings `wakeup`, after the lock is released when this thread holds it.
  void wake(Wakeup& wakeup);
  void wake(async::Sender<bool> ringer);

  // The loops hold `self` so that the session lives until both have finished.
  boost::asio::awaitable<void> read_loop(std::shared_ptr<Core> self);
  boost::asio::awaitable<void> write_loop(std::shared_ptr<Core> self);
  boost::asio::awaitable<void> close_watchdog(std::shared_ptr<Core> self);
  boost::asio::awaitable<void> send_frames(std::vector<OutFrame>& frames, std::vector<std::uint8_t>& gather);
  void loop_finished(bool& flag);  // on the writer's strand

  // The following run under mutex_. The frame handlers return a protocol violation, or
  // nullptr when the frame was fine.
  const char* handle_frame(const FrameHeader& header, Buffer& payload);
  const char* handle_stream_frame(const FrameHeader& header, Buffer& payload);
  std::shared_ptr<StreamState> open_inbound(std::uint32_t id);
  void queue_control(const FrameHeader& header);
  void remove(StreamState& stream);
  // Gives back what a stream leaving the table had reserved.
  void unreserve(StreamState& stream);
  void store_received(StreamState& stream, Buffer& payload);
  void discard_received(StreamState& stream);
  void hold(std::size_t bytes);
  void unhold(std::size_t bytes);
  void queue_reset(std::uint32_t stream_id);
  void drop_queued_data(std::uint32_t stream_id);
  void release_queue(std::size_t bytes);
  void wake_openers();
  void end(std::optional<GoAwayCode> goaway, const char* reason);
  // Lets `stream` receive up to `wanted` more bytes in flight, as far as the bounds per stream,
  // per session and per node allow; how much it got. Holds mutex_.
  std::size_t grow_window(StreamState& stream, std::size_t wanted);
  void throw_if_unwritable(const StreamState& stream) const;

  const Role role_;
  const Config config_;
  const std::shared_ptr<NodeBudget> budget_;
  BufferPool pool_;
  BufferPool batch_pool_;
  boost::asio::any_io_executor read_executor_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;  // the writer's

  // The writer's strand only.
  std::unique_ptr<ByteStream> connection_;
  boost::asio::steady_timer watchdog_;
  bool reader_done_ = false;
  bool writer_done_ = false;

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::map<std::uint32_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> accept_queue_;
  std::deque<OutFrame> control_queue_;
  std::deque<OutFrame> data_queue_;
  std::size_t queued_bytes_ = 0;  // cost of the data queue
  std::size_t held_ = 0;          // received and unread, and queued_bytes_
  std::size_t peak_held_ = 0;
  std::size_t inbound_ = 0;       // inbound streams in the table
  std::size_t committed_ = 0;     // receive windows of the streams in the table
  std::vector<std::shared_ptr<StreamState>> queue_waiters_;
  std::vector<std::shared_ptr<Wakeup>> open_waiters_;
  std::size_t unacknowledged_ = 0;
  // The largest receive window ever granted: the longest data frame the remote may send.
  std::atomic<std::uint32_t> largest_window_{kInitialWindow};
  std::size_t window_growth_ = 0;  // receive windows beyond the initial one, over all streams
  std::uint64_t next_id_;
  bool ended_ = false;
  std::optional<GoAwayCode> goaway_to_send_;
  std::chrono::steady_clock::time_point streams_changed_at_;

  Wakeup writer_wake_;
  Wakeup accept_wake_;
};

}  // namespace quibex::p2p::yamux::detail
