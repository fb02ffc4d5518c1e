/*
 * Forwards each call on the public handle to a shared core, which the session's loops also hold
 * and which can therefore outlive the handle.
 */
#include "p2p/transport/yamux/yamux_session.hpp"

#include "p2p/transport/yamux/session_core.hpp"

namespace quibex::p2p::yamux {

Session::Session(std::unique_ptr<ByteStream> connection, Role role, boost::asio::any_io_executor executor,
                 Config config)
    : core_(std::make_shared<detail::Core>(std::move(connection), role, std::move(executor), config)) {
  // The loops hold shared pointers to the core, so they can start only once make_shared has
  // returned.
  core_->start();
}

// Does not wait: the core is freed later, when the last loop or pending call lets go.
Session::~Session() { core_->close(); }

// The calls keep the core alive while they wait, whatever happens to this handle meanwhile.
boost::asio::awaitable<Result<std::unique_ptr<ByteStream>, IoError>> Session::open_stream() {
  // Runs only when the awaitable is first awaited, so the handle must still exist then.
  const auto core = core_;
  co_return co_await core->open_stream();
}

boost::asio::awaitable<std::unique_ptr<ByteStream>> Session::accept_stream() {
  const auto core = core_;
  co_return co_await core->accept_stream();
}

void Session::close() { core_->close(); }

bool Session::is_closed() const { return core_->is_closed(); }

std::size_t Session::open_streams() const { return core_->open_streams(); }

std::chrono::steady_clock::time_point Session::streams_changed_at() const { return core_->streams_changed_at(); }

std::size_t Session::held_bytes() const { return core_->held_bytes(); }

}  // namespace quibex::p2p::yamux
