#include "p2p/transport/yamux/session_core.hpp"

#include "common/log.hpp"
#include "p2p/transport/yamux/frame_reader.hpp"
#include "p2p/transport/yamux/yamux_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <limits>
#include <tuple>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quibex::p2p::yamux::detail {

namespace asio = boost::asio;

namespace {

// Frames at least this large are written straight from their own buffer; smaller ones are
// gathered so that a burst of window updates and small messages costs one write below.
constexpr std::size_t kDirectWrite = 16 * 1024;
constexpr std::size_t kGatherLimit = 64 * 1024;
// Data taken from the queue per round, so control frames queued meanwhile wait little.
constexpr std::size_t kDataPerRound = 512 * 1024;
// Idle frame buffers a session keeps for reuse, of one frame and of one batch of frames.
constexpr std::size_t kPooledBuffers = 16;
constexpr std::size_t kPooledBatches = 4;
// Control frames waiting to be sent. Honest traffic stays far below (a few per stream); a
// remote that keeps asking for answers (pings, data for closed streams) without reading them
// would otherwise grow the queue without end.
constexpr std::size_t kMaxQueuedControl = 8192;
// What a queued entry costs beside its buffer: the entry and the allocator's bookkeeping.
constexpr std::size_t kEntryOverhead = sizeof(OutFrame) + 16;
// Payloads below this share a block with the frames that follow them on the stream, so that a
// remote sending byte by byte makes us hold about what it sent, not an allocation per byte.
constexpr std::size_t kCoalesceBelow = 1024;
constexpr std::size_t kCoalesceBlock = 4096;
// A session that held this much at some time gives its freed memory back to the system when it
// goes, as a flood leaves the heap full of holes that the allocator would otherwise keep.
constexpr std::size_t kTrimAfter = 1024 * 1024;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("quibex_p2p::yamux");
  return instance;
}

OutFrame header_only(const FrameHeader& header) {
  OutFrame frame;
  frame.bytes = Buffer(kHeaderSize);
  frame.bytes.resize(kHeaderSize);
  encode_header(header, std::span<std::uint8_t, kHeaderSize>(frame.bytes.data(), kHeaderSize));
  frame.stream_id = header.stream_id;
  return frame;
}

[[noreturn]] void throw_io(IoErrorKind kind) { throw IoException(IoError::bare(kind)); }

}  // namespace

Core::Core(std::unique_ptr<ByteStream> connection, Role role, asio::any_io_executor executor, Config config)
    : role_(role),
      config_(config),
      budget_(config.node_budget ? config.node_budget->shared_from_this() : std::make_shared<NodeBudget>()),
      pool_(kHeaderSize + config.max_frame_payload, kPooledBuffers),
      batch_pool_(kFramesPerEntry * (kHeaderSize + config.max_frame_payload), kPooledBatches),
      read_executor_(executor),
      strand_(asio::make_strand(std::move(executor))),
      connection_(std::move(connection)),
      watchdog_(strand_),
      next_id_(role == Role::Client ? 1 : 2),
      streams_changed_at_(std::chrono::steady_clock::now()) {}

Core::~Core() {
  // Frames that were still queued when the connection went.
  budget_->remove_held(held_);
  for (auto& ringer : budget_->unqueue(queued_bytes_)) ringer.try_send(true);
  if (peak_held_ < kTrimAfter) return;
  pool_.clear();
  batch_pool_.clear();
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void Core::start() {
  asio::co_spawn(read_executor_, read_loop(shared_from_this()), asio::detached);
  asio::co_spawn(strand_, write_loop(shared_from_this()), asio::detached);
}

// ---- the application's side -------------------------------------------------------------

asio::awaitable<Result<std::unique_ptr<ByteStream>, IoError>> Core::open_stream() {
  std::shared_ptr<Wakeup> waiter;
  for (;;) {
    if (waiter) co_await waiter->wait();
    Lock lock(*this);
    if (ended_) {
      co_return fail(IoError::custom(IoErrorKind::ConnectionAborted, "yamux session closed"));
    }
    if (unacknowledged_ >= config_.max_ack_backlog) {
      if (!waiter) waiter = std::make_shared<Wakeup>();
      open_waiters_.push_back(waiter);
      continue;
    }
    if (streams_.size() >= config_.max_streams) {
      co_return fail(IoError::custom(IoErrorKind::Other, "too many yamux streams"));
    }
    if (next_id_ > std::numeric_limits<std::uint32_t>::max()) {
      co_return fail(IoError::custom(IoErrorKind::Other, "yamux stream ids exhausted"));
    }
    const auto id = static_cast<std::uint32_t>(next_id_);
    next_id_ += 2;
    auto state = std::make_shared<StreamState>(id, true);
    streams_.emplace(id, state);
    // Our own streams are not refused for memory: what they may receive is the price of
    // what we chose to ask.
    committed_ += kInitialWindow;
    budget_->reserve_window(kInitialWindow);
    ++unacknowledged_;
    streams_changed_at_ = std::chrono::steady_clock::now();
    // A stream we open is most often a request whose answer is a whole chunk: 256 KiB and its
    // framing, just over the initial window. Twice that window in the SYN lets the answer come
    // in one go instead of its last bytes waiting a round trip for our window update.
    const auto extra = static_cast<std::uint32_t>(grow_window(*state, kInitialWindow));
    state->receive_credit += extra;
    // The SYN goes out at once, so the remote learns of the stream even if we only read.
    queue_control({FrameType::WindowUpdate, flag::kSyn, id, extra});
    co_return std::make_unique<Stream>(shared_from_this(), std::move(state));
  }
}

asio::awaitable<std::unique_ptr<ByteStream>> Core::accept_stream() {
  for (;;) {
    {
      Lock lock(*this);
      while (!accept_queue_.empty()) {
        auto state = std::move(accept_queue_.front());
        accept_queue_.pop_front();
        if (!state->in_table) {  // reset by the remote before anyone took it
          discard_received(*state);
          continue;
        }
        // Acknowledged only now: the remote counts streams that nobody has taken yet.
        queue_control({FrameType::WindowUpdate, flag::kAck, state->id, 0});
        co_return std::make_unique<Stream>(shared_from_this(), std::move(state));
      }
      if (ended_) co_return nullptr;
    }
    co_await accept_wake_.wait();
  }
}

void Core::close() {
  Lock lock(*this);
  end(GoAwayCode::Normal, "closed locally");
}

bool Core::is_closed() const {
  Lock lock(*this);
  return ended_;
}

std::size_t Core::open_streams() const {
  Lock lock(*this);
  return streams_.size();
}

std::chrono::steady_clock::time_point Core::streams_changed_at() const {
  Lock lock(*this);
  return streams_changed_at_;
}

std::size_t Core::held_bytes() const {
  Lock lock(*this);
  return held_;
}

// ---- substreams -------------------------------------------------------------------------

Core::Received Core::next_received(StreamState& stream) {
  Lock lock(*this);
  if (stream.local_reset) throw_io(IoErrorKind::ConnectionReset);
  if (!stream.received.empty()) {
    Received next{Received::Kind::Chunk, std::move(stream.received.front())};
    stream.received.pop_front();
    stream.held -= next.chunk.capacity();
    unhold(next.chunk.capacity());
    return next;
  }
  if (stream.remote_fin) return {Received::Kind::End, {}};
  if (stream.remote_reset) throw_io(IoErrorKind::ConnectionReset);
  if (ended_) throw_io(IoErrorKind::ConnectionAborted);
  return {Received::Kind::Wait, {}};
}

void Core::consumed(StreamState& stream, std::size_t bytes) {
  Lock lock(*this);
  stream.consumed += static_cast<std::uint32_t>(bytes);
  // The remote gets more window once half of it has been read, not when frames arrive, so
  // a slow reader holds the sender back instead of piling up data here.
  if (stream.consumed < stream.receive_window / 2) return;
  std::uint32_t delta = std::exchange(stream.consumed, 0);
  if (ended_ || !stream.in_table || stream.reset() || stream.remote_fin) return;
  // A reader that used up the last half window quickly is held back by the window rather
  // than by its own pace: the window doubles (the remote learns of it as a larger update),
  // within a bound per stream and one for the whole session.
  const auto now = std::chrono::steady_clock::now();
  if (stream.last_grant && now - *stream.last_grant < kGrowWithin) {
    delta += static_cast<std::uint32_t>(grow_window(stream, stream.receive_window));
  }
  stream.last_grant = now;
  stream.receive_credit += delta;
  queue_control({FrameType::WindowUpdate, 0, stream.id, delta});
}

std::size_t Core::grow_window(StreamState& stream, std::size_t wanted) {
  const std::size_t room = committed_ < config_.max_receive_memory ? config_.max_receive_memory - committed_ : 0;
  std::size_t growth =
      std::min({wanted, std::size_t{kMaxReceiveWindow - stream.receive_window}, kMaxWindowGrowth - window_growth_, room});
  if (growth > 0 && !budget_->try_reserve_window(growth)) growth = 0;
  committed_ += growth;
  stream.receive_window += static_cast<std::uint32_t>(growth);
  if (stream.receive_window > largest_window_.load()) largest_window_.store(stream.receive_window);
  window_growth_ += growth;
  return growth;
}

void Core::throw_if_unwritable(const StreamState& stream) const {
  if (stream.reset()) throw_io(IoErrorKind::ConnectionReset);
  if (stream.local_fin) throw_io(IoErrorKind::BrokenPipe);
  if (ended_) throw_io(IoErrorKind::ConnectionAborted);
}

asio::awaitable<void> Core::write(const std::shared_ptr<StreamState>& stream, std::span<const std::uint8_t> data) {
  StreamState& s = *stream;
  const std::size_t frame_payload = config_.max_frame_payload;
  std::size_t offset = 0;
  while (offset < data.size()) {
    std::size_t n = 0;
    std::size_t frames = 0;
    std::size_t size = 0;
    std::size_t cost = 0;
    {
      Lock lock(*this);
      throw_if_unwritable(s);
      const bool room = queued_bytes_ < config_.max_queued_bytes && s.queued < config_.max_stream_queued_bytes;
      if (s.send_window > 0 && room) {
        n = std::min({data.size() - offset, std::size_t{s.send_window}, kFramesPerEntry * frame_payload});
        frames = (n + frame_payload - 1) / frame_payload;
        size = n + frames * kHeaderSize;
        cost = (frames == 1 ? pool_ : batch_pool_).capacity_for(size) + kEntryOverhead;
        // Other sessions ring when the node's queues have drained.
        if (!budget_->try_queue(cost, s.writable.ringer())) n = 0;
      } else if (s.send_window > 0) {
        queue_waiters_.push_back(stream);
      }
      if (n > 0) {
        s.send_window -= static_cast<std::uint32_t>(n);
        s.queued += cost;
        queued_bytes_ += cost;
        hold(cost);
      }
    }
    if (n == 0) {
      co_await s.writable.wait();
      continue;
    }
    // The frames are laid out back to back in one buffer, which the write loop sends in one
    // piece; the copy is made outside the lock, on the writer's own thread.
    OutFrame entry;
    entry.bytes = frames == 1 ? pool_.take_fitting(size) : batch_pool_.take_fitting(size);
    std::uint8_t* out = entry.bytes.data();
    for (std::size_t done = 0; done < n;) {
      const std::size_t part = std::min(frame_payload, n - done);
      encode_header({FrameType::Data, 0, s.id, static_cast<std::uint32_t>(part)},
                    std::span<std::uint8_t, kHeaderSize>(out, kHeaderSize));
      std::memcpy(out + kHeaderSize, data.data() + offset + done, part);
      out += kHeaderSize + part;
      done += part;
    }
    entry.stream_id = s.id;
    entry.owner = stream;
    entry.cost = cost;
    {
      Lock lock(*this);
      if (s.reset() || ended_) {
        s.queued -= cost;
        release_queue(cost);
        throw_if_unwritable(s);
      }
      data_queue_.push_back(std::move(entry));
      wake(writer_wake_);
    }
    offset += n;
  }
}

void Core::close_write(StreamState& stream) {
  Lock lock(*this);
  if (stream.reset()) throw_io(IoErrorKind::ConnectionReset);
  if (stream.local_fin) return;
  if (ended_) throw_io(IoErrorKind::ConnectionAborted);
  stream.local_fin = true;
  // Behind the stream's data in the same queue.
  data_queue_.push_back(header_only({FrameType::Data, flag::kFin, stream.id, 0}));
  wake(writer_wake_);
  if (stream.remote_fin) remove(stream);
}

void Core::reset(StreamState& stream) {
  Lock lock(*this);
  if (stream.local_reset) return;
  stream.local_reset = true;
  discard_received(stream);  // reads fail from now on
  wake(stream.readable);
  wake(stream.writable);
  if (!stream.in_table || stream.remote_reset) return;  // nothing left to tell the remote
  remove(stream);
  queue_reset(stream.id);
}

void Core::release(StreamState& stream) {
  Lock lock(*this);
  discard_received(stream);
  if (!stream.in_table) return;
  if (stream.local_fin) {
    // Everything we meant to send is queued; the stream is only forgotten. Data the remote
    // still sends is answered with RST when it arrives.
    remove(stream);
    return;
  }
  stream.local_reset = true;
  remove(stream);
  queue_reset(stream.id);
}

// Behind what the stream wrote before, as the remote reads the two in order: a multistream
// refusal written just before the listener gives up on the stream must still arrive.
void Core::queue_reset(std::uint32_t stream_id) {
  data_queue_.push_back(header_only({FrameType::WindowUpdate, flag::kRst, stream_id, 0}));
  wake(writer_wake_);
}

// ---- locking ---------------------------------------------------------------------------

namespace {
// The innermost session lock this thread holds.
thread_local void* held_lock = nullptr;
}  // namespace

Core::Lock::Lock(const Core& core) : core_(core), lock_(core.mutex_), outer_(static_cast<Lock*>(held_lock)) {
  held_lock = this;
}

Core::Lock::~Lock() {
  held_lock = outer_;
  auto rings = std::move(deferred_);
  lock_.unlock();
  for (auto& ring : rings) ring.try_send(true);
}

void Core::wake(Wakeup& wakeup) { wake(wakeup.ringer()); }

void Core::wake(async::Sender<bool> ringer) {
  auto* held = static_cast<Lock*>(held_lock);
  for (; held != nullptr; held = held->outer_) {
    if (&held->core_ == this) {
      held->deferred_.push_back(std::move(ringer));
      return;
    }
  }
  ringer.try_send(true);
}

// ---- shared bookkeeping (under mutex_) --------------------------------------------------

void Core::queue_control(const FrameHeader& header) {
  if (control_queue_.size() >= kMaxQueuedControl) {
    end(GoAwayCode::InternalError, "the remote does not read what it asks for");
    return;
  }
  control_queue_.push_back(header_only(header));
  wake(writer_wake_);
}

void Core::remove(StreamState& stream) {
  if (!stream.in_table) return;
  stream.in_table = false;
  unreserve(stream);
  streams_.erase(stream.id);
  streams_changed_at_ = std::chrono::steady_clock::now();
  if (stream.outbound && !stream.acknowledged) {
    --unacknowledged_;
    wake_openers();
  }
}

void Core::unreserve(StreamState& stream) {
  window_growth_ -= stream.receive_window - kInitialWindow;
  committed_ -= stream.receive_window;
  budget_->release_window(stream.receive_window);
  if (!stream.outbound) {
    --inbound_;
    budget_->remove_inbound_stream();
  }
}

void Core::store_received(StreamState& stream, Buffer& payload) {
  const std::size_t n = payload.size();
  if (!stream.received.empty()) {
    Buffer& tail = stream.received.back();
    if (tail.capacity() - tail.size() >= n) {
      std::memcpy(tail.data() + tail.size(), payload.data(), n);
      tail.resize(tail.size() + n);
      return;
    }
  }
  Buffer kept;
  if (n < kCoalesceBelow) {
    // No larger than what the remote may still send on the stream.
    kept = Buffer(std::max(n, std::min(kCoalesceBlock, n + std::size_t{stream.receive_credit})));
    std::memcpy(kept.data(), payload.data(), n);
    kept.resize(n);
  } else {
    kept = std::move(payload);
  }
  stream.held += kept.capacity();
  hold(kept.capacity());
  stream.received.push_back(std::move(kept));
}

void Core::discard_received(StreamState& stream) {
  unhold(stream.held);
  stream.held = 0;
  stream.received.clear();
}

void Core::hold(std::size_t bytes) {
  held_ += bytes;
  peak_held_ = std::max(peak_held_, held_);
  budget_->add_held(bytes);
}

void Core::unhold(std::size_t bytes) {
  held_ -= bytes;
  budget_->remove_held(bytes);
}

void Core::drop_queued_data(std::uint32_t stream_id) {
  std::size_t dropped = 0;
  std::erase_if(data_queue_, [&](const OutFrame& frame) {
    if (frame.stream_id != stream_id) return false;
    if (frame.owner) frame.owner->queued -= frame.cost;
    dropped += frame.cost;
    return true;
  });
  release_queue(dropped);
}

void Core::release_queue(std::size_t bytes) {
  queued_bytes_ -= bytes;
  unhold(bytes);
  if (bytes > 0) {
    for (auto& ringer : budget_->unqueue(bytes)) wake(std::move(ringer));
  }
  if (queued_bytes_ >= config_.max_queued_bytes) return;
  for (auto& waiter : queue_waiters_) wake(waiter->writable);
  queue_waiters_.clear();
}

void Core::wake_openers() {
  for (auto& waiter : open_waiters_) wake(*waiter);
  open_waiters_.clear();
}

void Core::end(std::optional<GoAwayCode> goaway, const char* reason) {
  if (ended_) return;
  ended_ = true;
  goaway_to_send_ = goaway;
  logger()->debug("yamux session ended: {}", reason);
  for (auto& [id, stream] : streams_) {
    stream->in_table = false;
    unreserve(*stream);
    wake(stream->readable);
    wake(stream->writable);
  }
  if (!streams_.empty()) streams_changed_at_ = std::chrono::steady_clock::now();
  streams_.clear();
  for (auto& stream : accept_queue_) discard_received(*stream);  // nobody will read them
  accept_queue_.clear();
  unacknowledged_ = 0;
  wake_openers();
  for (auto& waiter : queue_waiters_) wake(waiter->writable);
  queue_waiters_.clear();
  wake(accept_wake_);
  wake(writer_wake_);
  asio::co_spawn(strand_, close_watchdog(shared_from_this()), asio::detached);
}

// ---- the connection's side (on the strand) ----------------------------------------------

asio::awaitable<void> Core::read_loop(std::shared_ptr<Core>) {
  const char* violation = nullptr;
  const char* reason = "connection closed by the remote";
  try {
    FrameReader reader(pool_, largest_window_);
    std::vector<std::pair<FrameHeader, Buffer>> frames;
    for (;;) {
      // Every whole frame that one read brought is handled under one lock.
      FrameHeader header;
      Buffer payload;
      FrameReader::Status status;
      while ((status = reader.next(header, payload)) == FrameReader::Status::Frame) {
        frames.emplace_back(header, std::move(payload));
      }
      if (!frames.empty()) {
        Lock lock(*this);
        for (auto& [frame_header, frame_payload] : frames) {
          violation = handle_frame(frame_header, frame_payload);
          if (violation) break;
        }
      }
      for (auto& frame : frames) pool_.give(std::move(frame.second));  // unless a stream took it
      frames.clear();
      if (violation) break;
      if (status == FrameReader::Status::Malformed) {
        violation = "unknown frame version or type";
        break;
      }
      if (status == FrameReader::Status::TooLarge) {
        violation = "data frame larger than the receive window";
        break;
      }
      bool clean = true;
      if (!co_await reader.fill(*connection_, clean)) {
        if (!clean) throw IoException(IoError::bare(IoErrorKind::UnexpectedEof));
        break;
      }
    }
  } catch (const std::exception& e) {
    logger()->debug("yamux connection read failed: {}", log::escape(e.what()));
    reason = "connection failed";
  }
  {
    Lock lock(*this);
    if (violation) {
      end(GoAwayCode::ProtocolError, violation);
    } else {
      end(std::nullopt, reason);
    }
  }
  // The connection's bookkeeping lives on the writer's strand.
  asio::post(strand_, [self = shared_from_this()] { self->loop_finished(self->reader_done_); });
}

const char* Core::handle_frame(const FrameHeader& header, Buffer& payload) {
  if (ended_) return nullptr;  // a closing session only drains the connection
  switch (header.type) {
    case FrameType::Ping:
      if (header.has(flag::kSyn)) queue_control({FrameType::Ping, flag::kAck, 0, header.length});
      return nullptr;
    case FrameType::GoAway:
      logger()->debug("yamux remote sent GoAway with code {}", header.length);
      end(std::nullopt, "GoAway from the remote");
      return nullptr;
    case FrameType::Data:
    case FrameType::WindowUpdate:
      return handle_stream_frame(header, payload);
  }
  return nullptr;
}

const char* Core::handle_stream_frame(const FrameHeader& header, Buffer& payload) {
  const std::uint32_t id = header.stream_id;
  if (id == 0) return "stream frame on stream 0";
  std::shared_ptr<StreamState> stream;
  if (header.has(flag::kSyn)) {
    const bool remote_parity = (id % 2 == 1) == (role_ == Role::Server);
    if (!remote_parity) return "SYN with a stream id of our own parity";
    if (streams_.contains(id)) return "SYN for a stream that is open";
    stream = open_inbound(id);
    if (!stream) return nullptr;
  } else {
    auto it = streams_.find(id);
    if (it == streams_.end()) {
      // A stream we reset or forgot: tell a remote that still sends data that nobody reads.
      if (header.type == FrameType::Data && header.length > 0 && !header.has(flag::kRst)) {
        queue_control({FrameType::WindowUpdate, flag::kRst, id, 0});
      }
      return nullptr;
    }
    stream = it->second;
  }
  StreamState& s = *stream;
  if (header.has(flag::kAck) && s.outbound && !s.acknowledged) {
    s.acknowledged = true;
    --unacknowledged_;
    wake_openers();
  }
  if (header.type == FrameType::WindowUpdate) {
    if (std::uint64_t{s.send_window} + header.length > std::numeric_limits<std::uint32_t>::max()) {
      return "send window above 4 GiB";
    }
    s.send_window += header.length;
    if (header.length > 0) wake(s.writable);
  } else if (header.length > 0) {
    if (s.remote_fin) return "data after FIN";
    if (header.length > s.receive_credit) return "data beyond the receive window";
    s.receive_credit -= header.length;
    store_received(s, payload);
    wake(s.readable);
  }
  if (header.has(flag::kRst)) {
    s.remote_reset = true;
    remove(s);
    drop_queued_data(id);
    wake(s.readable);
    wake(s.writable);
  } else if (header.has(flag::kFin) && !s.remote_fin) {
    s.remote_fin = true;
    wake(s.readable);
    if (s.local_fin) remove(s);
  }
  return nullptr;
}

std::shared_ptr<StreamState> Core::open_inbound(std::uint32_t id) {
  // Each inbound stream is granted its window at once, so it is admitted only while the
  // connection and the node can afford that window.
  const char* refusal = nullptr;
  if (streams_.size() >= config_.max_streams || inbound_ >= config_.max_inbound_streams ||
      accept_queue_.size() >= config_.max_accept_backlog) {
    refusal = "too many streams";
  } else if (committed_ + kInitialWindow > config_.max_receive_memory) {
    refusal = "the connection's receive memory is taken";
  } else if (!budget_->try_add_inbound_stream()) {
    refusal = "the node has too many inbound streams";
  } else if (!budget_->try_reserve_window(kInitialWindow)) {
    budget_->remove_inbound_stream();
    refusal = "the node's receive memory is taken";
  }
  if (refusal) {
    logger()->debug("yamux refusing inbound stream {}: {}", id, refusal);
    queue_control({FrameType::WindowUpdate, flag::kRst, id, 0});
    return nullptr;
  }
  ++inbound_;
  committed_ += kInitialWindow;
  auto stream = std::make_shared<StreamState>(id, false);
  streams_.emplace(id, stream);
  accept_queue_.push_back(stream);
  streams_changed_at_ = std::chrono::steady_clock::now();
  wake(accept_wake_);
  return stream;
}

asio::awaitable<void> Core::send_frames(std::vector<OutFrame>& frames, std::vector<std::uint8_t>& gather) {
  for (auto& frame : frames) {
    if (frame.bytes.size() >= kDirectWrite) {
      if (!gather.empty()) {
        co_await connection_->write_all(gather);
        gather.clear();
      }
      co_await connection_->write_all(frame.bytes.span());
      continue;
    }
    const auto bytes = frame.bytes.span();
    gather.insert(gather.end(), bytes.begin(), bytes.end());
    if (gather.size() >= kGatherLimit) {
      co_await connection_->write_all(gather);
      gather.clear();
    }
  }
  if (!gather.empty()) {
    co_await connection_->write_all(gather);
    gather.clear();
  }
}

asio::awaitable<void> Core::write_loop(std::shared_ptr<Core>) {
  std::vector<OutFrame> frames;
  std::vector<std::uint8_t> gather;
  bool failed = false;
  try {
    for (;;) {
      bool finished = false;
      {
        Lock lock(*this);
        for (auto& frame : control_queue_) frames.push_back(std::move(frame));
        control_queue_.clear();
        std::size_t taken = 0;
        while (!data_queue_.empty() && taken < kDataPerRound) {
          auto& next = data_queue_.front();
          taken += next.cost;
          if (next.owner) next.owner->queued -= next.cost;
          frames.push_back(std::move(next));
          data_queue_.pop_front();
        }
        release_queue(taken);
        finished = frames.empty() && ended_;
      }
      if (finished) break;
      if (frames.empty()) {
        co_await writer_wake_.wait();
        continue;
      }
      co_await send_frames(frames, gather);
      for (auto& frame : frames) {
        auto& home = frame.bytes.capacity() == batch_pool_.block() ? batch_pool_ : pool_;
        home.give(std::move(frame.bytes));
      }
      frames.clear();
    }
    std::optional<GoAwayCode> goaway;
    {
      Lock lock(*this);
      goaway = goaway_to_send_;
    }
    if (goaway) {
      const auto frame = encode_header({FrameType::GoAway, 0, 0, static_cast<std::uint32_t>(*goaway)});
      co_await connection_->write_all(frame);
    }
    co_await connection_->close_write();
  } catch (const std::exception& e) {
    logger()->debug("yamux connection write failed: {}", log::escape(e.what()));
    failed = true;
  }
  if (failed) {
    Lock lock(*this);
    end(std::nullopt, "connection failed");
  }
  loop_finished(writer_done_);
}

asio::awaitable<void> Core::close_watchdog(std::shared_ptr<Core>) {
  if (reader_done_ && writer_done_) co_return;
  watchdog_.expires_after(config_.close_timeout);
  const auto waited = co_await watchdog_.async_wait(asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(waited) || (reader_done_ && writer_done_)) co_return;
  logger()->debug("yamux remote did not close in time; resetting the connection");
  // Fails whatever the loops wait for on the connection.
  connection_->reset();
}

void Core::loop_finished(bool& flag) {
  flag = true;
  if (!(reader_done_ && writer_done_)) return;
  watchdog_.cancel();
  connection_.reset();
}

}  // namespace quibex::p2p::yamux::detail
