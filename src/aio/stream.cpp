#include "aio/stream.hpp"

#include "aio/cancel.hpp"
#include "aio/timeout.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

namespace qh::aio {

namespace {
constexpr size_t kReadChunk = 64 * 1024;
// However the peer behaves, a close ends within this time (seconds): the flush
// of what is buffered, then the TLS close_notify exchange, each bounded by it.
constexpr double kCloseLimit = 2.0;
}  // namespace

std::shared_ptr<Stream> Stream::from_socket(tcp::socket socket) {
  return std::shared_ptr<Stream>(new Stream(std::move(socket)));
}

Stream::Stream(tcp::socket socket)
    : sock_(std::move(socket)),
      read_deadline_(sock_.get_executor(), [this] { read_stop_.emit(asio::cancellation_type::terminal); }) {
  boost::system::error_code ec;
  auto ep = sock_.remote_endpoint(ec);
  if (!ec) peer_ = ep;
}

Stream::~Stream() {
  boost::system::error_code ec;
  tls_.reset();
  sock_.close(ec);
}

tcp::socket& Stream::socket() { return sock_; }

std::string Stream::peer_address() const {
  if (!peer_) return {};
  return peer_->address().to_string() + ":" + std::to_string(peer_->port());
}

// ---- TLS -------------------------------------------------------------------

Awaitable<void> Stream::start_tls_client(asio::ssl::context& ctx, const std::string& host_name, double timeout) {
  tls_.emplace(sock_, ctx);
  tls_->set_verify_mode(asio::ssl::verify_peer);
  tls_->set_verify_callback(asio::ssl::host_name_verification(host_name));
  // SNI is sent for names only, never for address literals.
  boost::system::error_code addr_ec;
  asio::ip::make_address(host_name, addr_ec);
  if (addr_ec && !SSL_set_tlsext_host_name(tls_->native_handle(), host_name.c_str())) {
    throw StreamError(StreamError::Kind::tls, {}, "TLS: cannot set server name");
  }
  auto self = shared_from_this();
  auto handshake = [self]() -> Awaitable<void> {
    auto [ec] =
        co_await self->tls_->async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    co_await rethrow_if_cancelled(ec);
    if (ec) throw_stream_error(ec, "TLS handshake");
  };
  co_await with_timeout(handshake(), timeout);
}

Awaitable<void> Stream::start_tls_server(asio::ssl::context& ctx, double timeout) {
  tls_.emplace(sock_, ctx);
  auto self = shared_from_this();
  auto handshake = [self]() -> Awaitable<void> {
    auto [ec] =
        co_await self->tls_->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    co_await rethrow_if_cancelled(ec);
    if (ec) throw_stream_error(ec, "TLS handshake");
  };
  co_await with_timeout(handshake(), timeout);
}

// ---- reading ---------------------------------------------------------------

std::optional<Stream::TimePoint> Stream::deadline_after(double timeout) {
  if (detail::unlimited(timeout)) return std::nullopt;
  return std::chrono::steady_clock::now() + detail::to_duration(timeout);
}

// One read from the socket into `into`: the bytes read, 0 at EOF.
Awaitable<size_t> Stream::read_socket(std::span<uint8_t> into, std::optional<TimePoint> deadline) {
  if (closed_ || closing_)
    throw StreamError(StreamError::Kind::closed, asio::error::operation_aborted, "stream closed");
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_await raise_cancelled();
  if (deadline && std::chrono::steady_clock::now() >= *deadline) throw TimeoutError();
  auto self = shared_from_this();
  // The read listens to three stops: the task's cancellation, passed on here;
  // close() on this side; and, for a read with a time limit, the connection's
  // deadline. Each ends it through read_stop_.
  asio::cancellation_slot task_slot = cs.slot();
  if (task_slot.is_connected()) {
    task_slot.assign([this](asio::cancellation_type type) { read_stop_.emit(type); });
  }
  if (deadline) read_deadline_.start(*deadline);
  const auto buffer = asio::buffer(into.data(), into.size());
  boost::system::error_code ec;
  size_t n = 0;
  reading_ = true;
  if (tls_) {
    std::tie(ec, n) = co_await tls_->async_read_some(
        buffer, asio::bind_cancellation_slot(read_stop_.slot(), asio::as_tuple(asio::use_awaitable)));
  } else {
    std::tie(ec, n) = co_await sock_.async_read_some(
        buffer, asio::bind_cancellation_slot(read_stop_.slot(), asio::as_tuple(asio::use_awaitable)));
  }
  reading_ = false;
  if (task_slot.is_connected()) task_slot.clear();
  const bool timed_out = deadline && read_deadline_.finish();
  if (n > 0) co_return n;
  co_await rethrow_if_cancelled(ec);
  if (closing_ || closed_) {
    throw StreamError(StreamError::Kind::closed, ec ? ec : asio::error::operation_aborted, "stream closed");
  }
  if (timed_out) throw TimeoutError();
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return 0;
  if (ec) {
    if (!failure_) {
      try {
        throw_stream_error(ec, "read");
      } catch (...) {
        failure_ = std::current_exception();
      }
    }
    throw_stream_error(ec, "read");
  }
  co_return 0;
}

Awaitable<size_t> Stream::fill_once(std::optional<TimePoint> deadline) {
  if (rpos_ > 0 && rpos_ == rbuf_.size()) {
    rbuf_.clear();
    rpos_ = 0;
  }
  const size_t old = rbuf_.size();
  rbuf_.resize(old + kReadChunk);  // not zero-filled: the read overwrites it
  size_t n = 0;
  try {
    n = co_await read_socket(std::span(rbuf_.data() + old, kReadChunk), deadline);
  } catch (...) {
    rbuf_.resize(old);
    throw;
  }
  rbuf_.resize(old + n);
  co_return n;
}

// Reads until at least `want` bytes are buffered; returns what is buffered (less
// than want only at EOF).
Awaitable<size_t> Stream::fill(size_t want, double timeout) {
  if (rbuf_.size() - rpos_ >= want) {
    co_await check_cancelled();
    co_return rbuf_.size() - rpos_;
  }
  auto self = shared_from_this();
  const auto deadline = deadline_after(timeout);
  while (rbuf_.size() - rpos_ < want) {
    if (co_await fill_once(deadline) == 0) break;
  }
  co_return rbuf_.size() - rpos_;
}

Awaitable<void> Stream::read_exactly_into(std::span<uint8_t> out, double timeout) {
  size_t have = co_await fill(out.size(), timeout);
  if (have < out.size()) {
    rpos_ = rbuf_.size();
    throw StreamError(
        StreamError::Kind::eof, asio::error::eof,
        std::to_string(have) + " bytes read on a total of " + std::to_string(out.size()) + " expected bytes");
  }
  std::memcpy(out.data(), rbuf_.data() + rpos_, out.size());
  rpos_ += out.size();
}

Awaitable<Bytes> Stream::read_exactly(size_t n, double timeout) {
  Bytes out(n);
  co_await read_exactly_into(out, timeout);
  co_return out;
}

Awaitable<Bytes> Stream::read_some(size_t max_bytes, double timeout) {
  size_t have = co_await fill(1, timeout);
  size_t take = std::min(have, max_bytes);
  Bytes out(rbuf_.begin() + static_cast<std::ptrdiff_t>(rpos_),
            rbuf_.begin() + static_cast<std::ptrdiff_t>(rpos_ + take));
  rpos_ += take;
  co_return out;
}

// Not a coroutine of its own: with nothing buffered, the awaited read is the
// socket read itself (one coroutine frame per read, not two). Callers await it
// at once.
Awaitable<size_t> Stream::read_some_into(std::span<uint8_t> out, double timeout) {
  if (out.empty()) return []() -> Awaitable<size_t> { co_return 0; }();
  // Nothing buffered: the socket writes straight into the caller's buffer.
  if (rpos_ == rbuf_.size()) return read_socket(out, deadline_after(timeout));
  const size_t take = std::min(rbuf_.size() - rpos_, out.size());
  std::memcpy(out.data(), rbuf_.data() + rpos_, take);
  rpos_ += take;
  return [](size_t n) -> Awaitable<size_t> {
    co_await check_cancelled();
    co_return n;
  }(take);
}

// ---- writing ---------------------------------------------------------------

void Stream::queue_copy(std::span<const uint8_t> data) {
  // Small writes are coalesced into the last owned segment: the one copy.
  // Never into a segment the socket is writing from: growing it could move it.
  if (wqueue_.size() > inflight_segments_ && !wqueue_.back().shared &&
      wqueue_.back().owned.size() + data.size() <= kMaxWriteChunk) {
    auto& seg = wqueue_.back().owned;
    seg.insert(seg.end(), data.begin(), data.end());
  } else {
    Segment seg;
    seg.owned.assign(data.begin(), data.end());
    wqueue_.push_back(std::move(seg));
  }
  pending_bytes_ += data.size();
  if (pending_bytes_ > high_water_) paused_ = true;
}

void Stream::queue_shared(SharedBytes data) {
  pending_bytes_ += data->size();
  Segment seg;
  seg.shared = std::move(data);
  wqueue_.push_back(std::move(seg));
  if (pending_bytes_ > high_water_) paused_ = true;
}

void Stream::write(std::span<const uint8_t> data) {
  if (data.empty() || is_closing()) return;
  queue_copy(data);
  pump();
}

void Stream::write(SharedBytes data) {
  if (!data || data->empty() || is_closing()) return;
  queue_shared(std::move(data));
  pump();
}

void Stream::write(std::span<const uint8_t> head, SharedBytes body) {
  if (is_closing()) return;
  if (!body || body->empty()) {
    if (!head.empty()) queue_copy(head);
  } else if (head.size() <= Segment::kHeadMax) {
    // One segment: the header in place, the body shared.
    pending_bytes_ += head.size() + body->size();
    Segment seg;
    std::copy(head.begin(), head.end(), seg.head.begin());
    seg.head_len = static_cast<uint8_t>(head.size());
    seg.shared = std::move(body);
    wqueue_.push_back(std::move(seg));
    if (pending_bytes_ > high_water_) paused_ = true;
  } else {
    queue_copy(head);
    queue_shared(std::move(body));
  }
  pump();
}

void Stream::set_write_buffer_limits(size_t high, size_t low) {
  high_water_ = high;
  low_water_ = std::min(low, high);
  if (pending_bytes_ <= low_water_) {
    paused_ = false;
    wake_drainers();
  }
}

namespace {
// The memory of socket write operations, in blocks that each thread keeps and
// reuses: a write allocates nothing once the first have been made (the
// library's own per-thread cache holds two blocks, which the many operations of
// a busy loop keep taking from each other). A block given back once its
// thread's keeper is gone is freed at once.
struct WriteOpBlocks {
  static constexpr size_t kBlock = 512;
  static constexpr size_t kKept = 64;
  void* items[kKept];
  size_t count;
  bool closed;
};
thread_local WriteOpBlocks t_write_blocks{};

struct WriteOpBlocksKeeper {
  bool armed = false;
  ~WriteOpBlocksKeeper() {
    for (size_t i = 0; i < t_write_blocks.count; ++i) ::operator delete(t_write_blocks.items[i]);
    t_write_blocks.count = 0;
    t_write_blocks.closed = true;
  }
};
thread_local WriteOpBlocksKeeper t_write_blocks_keeper;

template <class T>
struct WriteOpAllocator {
  using value_type = T;
  WriteOpAllocator() = default;
  template <class U>
  WriteOpAllocator(const WriteOpAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    WriteOpBlocks& blocks = t_write_blocks;
    if (bytes <= WriteOpBlocks::kBlock && blocks.count > 0) return static_cast<T*>(blocks.items[--blocks.count]);
    if (!blocks.closed) t_write_blocks_keeper.armed = true;
    return static_cast<T*>(::operator new(std::max(bytes, WriteOpBlocks::kBlock)));
  }
  void deallocate(T* p, size_t n) {
    WriteOpBlocks& blocks = t_write_blocks;
    if (n * sizeof(T) <= WriteOpBlocks::kBlock && !blocks.closed && blocks.count < WriteOpBlocks::kKept) {
      t_write_blocks_keeper.armed = true;
      blocks.items[blocks.count++] = p;
      return;
    }
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const WriteOpAllocator<U>&) const noexcept {
    return true;
  }
};

// The pieces of one gathered socket write: a buffer sequence held by value in
// the write operation, without a heap allocation per write.
struct Gather {
  static constexpr size_t kMax = 16;
  std::array<asio::const_buffer, kMax> bufs;
  size_t count = 0;
  const asio::const_buffer* begin() const { return bufs.data(); }
  const asio::const_buffer* end() const { return bufs.data() + count; }
};
}  // namespace

void Stream::pump() {
  if (writing_ || failed_ || closed_ || wqueue_.empty()) return;
  // Gather up to 64 KiB across the queued segments, without copying.
  Gather bufs;
  size_t total = 0;
  size_t segments = 0;
  for (auto& seg : wqueue_) {
    if (total >= kMaxWriteChunk || bufs.count + 2 > Gather::kMax) break;
    for (const std::span<const uint8_t> piece : {seg.head_rest(), seg.body_rest()}) {
      if (piece.empty() || total >= kMaxWriteChunk) continue;
      const size_t take = std::min(piece.size(), kMaxWriteChunk - total);
      bufs.bufs[bufs.count++] = asio::const_buffer(piece.data(), take);
      total += take;
    }
    ++segments;
  }
  writing_ = true;
  inflight_segments_ = segments;
  auto self = shared_from_this();
  auto done = asio::bind_allocator(WriteOpAllocator<void>(),
                                   [self](const boost::system::error_code& ec, size_t n) { self->on_written(ec, n); });
  if (tls_) {
    tls_->async_write_some(bufs, done);
  } else {
    sock_.async_write_some(bufs, done);
  }
}

void Stream::on_written(const boost::system::error_code& ec, size_t n) {
  writing_ = false;
  inflight_segments_ = 0;
  pending_bytes_ -= std::min(n, pending_bytes_);
  while (n > 0 && !wqueue_.empty()) {
    auto& seg = wqueue_.front();
    size_t take = std::min(n, seg.size());
    seg.offset += take;
    n -= take;
    if (seg.size() == 0) wqueue_.pop_front();
  }
  if (ec) {
    fail(ec, "write");
    return;
  }
  if (paused_ && pending_bytes_ <= low_water_) {
    paused_ = false;
    wake_drainers();
  }
  if (!wqueue_.empty()) {
    pump();
  } else if (closing_) {
    finish_close();
  }
}

void Stream::fail(const boost::system::error_code& ec, const char* context) {
  if (!failure_) {
    try {
      throw_stream_error(ec, context);
    } catch (...) {
      failure_ = std::current_exception();
    }
  }
  failed_ = true;
  wqueue_.clear();
  pending_bytes_ = 0;
  wake_drainers();
  release_socket();
}

void Stream::wake_drainers() {
  auto waiters = std::move(drainers_);
  drainers_.clear();
  for (auto& w : waiters) w->notify();
}

Awaitable<void> Stream::drain() {
  co_await check_cancelled();
  auto self = shared_from_this();
  while (true) {
    if (failure_) std::rethrow_exception(failure_);
    if (closed_ || closing_) {
      throw StreamError(StreamError::Kind::closed, asio::error::operation_aborted, "stream closed");
    }
    if (!paused_) co_return;
    auto w = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    drainers_.push_back(w);
    try {
      co_await w->wait();
    } catch (...) {
      drainers_.remove(w);
      throw;
    }
  }
}

// ---- closing ---------------------------------------------------------------

void Stream::close() {
  if (closing_ || closed_) return;
  closing_ = true;
  // Nobody waits on a stream that is closing: a drain or a read in progress
  // ends now; the flush of the buffer goes on.
  wake_drainers();
  if (reading_) read_stop_.emit(asio::cancellation_type::terminal);
  if (!writing_ || failed_) {
    finish_close();
    return;
  }
  // A peer that does not read gets the rest of the buffer dropped.
  auto self = shared_from_this();
  flush_timer_ = std::make_shared<asio::steady_timer>(sock_.get_executor(), detail::to_duration(kCloseLimit));
  flush_timer_->async_wait([self](const boost::system::error_code& ec) {
    if (!ec) self->abort();
  });
}

void Stream::finish_close() {
  if (closed_ || shutdown_started_) return;
  shutdown_started_ = true;
  if (tls_ && !failed_) {
    // A bounded close_notify exchange; the socket is released whatever the peer does.
    auto self = shared_from_this();
    auto timer = std::make_shared<asio::steady_timer>(sock_.get_executor(), detail::to_duration(kCloseLimit));
    timer->async_wait([self](const boost::system::error_code& ec) {
      if (!ec) self->release_socket();
    });
    tls_->async_shutdown([self, timer](const boost::system::error_code&) {
      timer->cancel();
      self->release_socket();
    });
    return;
  }
  release_socket();
}

void Stream::abort() {
  closing_ = true;
  wqueue_.clear();
  pending_bytes_ = 0;
  paused_ = false;
  wake_drainers();
  release_socket(false);
}

void Stream::release_socket(bool graceful) {
  if (closed_) return;
  closed_ = true;
  if (flush_timer_) flush_timer_->cancel();
  read_deadline_.stop();
  boost::system::error_code ec;
  // A peer that resets during shutdown must not keep the socket open: errors of
  // shutdown are ignored and the descriptor is always closed. An abort skips the
  // shutdown, so unread data makes the kernel reset the connection at once.
  if (graceful) sock_.shutdown(tcp::socket::shutdown_both, ec);
  sock_.close(ec);
  auto waiters = std::move(close_waiters_);
  close_waiters_.clear();
  for (auto& w : waiters) w->notify();
  wake_drainers();
  if (on_closed_) {
    auto fn = std::move(on_closed_);
    on_closed_ = nullptr;
    fn();
  }
}

Awaitable<void> Stream::wait_closed() {
  co_await check_cancelled();
  if (closed_) co_return;
  auto self = shared_from_this();
  auto w = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  close_waiters_.push_back(w);
  try {
    co_await w->wait();
  } catch (...) {
    close_waiters_.remove(w);
    throw;
  }
}

Awaitable<bool> close_bounded(std::shared_ptr<Stream> stream, double limit, Clock& clock) {
  stream->close();
  if (stream->is_closed()) co_return true;
  try {
    co_await with_timeout(stream->wait_closed(), limit, clock);
    co_return true;
  } catch (const TimeoutError&) {
  } catch (const Cancelled&) {
    stream->abort();
    throw;
  }
  stream->abort();
  co_return false;
}

// ---- connecting and listening ----------------------------------------------

namespace {
Awaitable<std::shared_ptr<Stream>> connect_impl(std::string host, uint16_t port, ConnectOptions options) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, endpoints] =
      co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  co_await rethrow_if_cancelled(rec);
  if (rec) throw_stream_error(rec, "resolve " + host);
  tcp::socket socket(ex);
  auto [cec, ep] = co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
  co_await rethrow_if_cancelled(cec);
  if (cec) throw_stream_error(cec, "connect");
  auto stream = Stream::from_socket(std::move(socket));
  if (options.tls) {
    std::string name = options.server_hostname.empty() ? host : options.server_hostname;
    co_await stream->start_tls_client(*options.tls, name);
  }
  co_return stream;
}
}  // namespace

Awaitable<std::shared_ptr<Stream>> open_connection(std::string host, uint16_t port, ConnectOptions options) {
  double limit = options.timeout;
  co_return co_await with_timeout(connect_impl(std::move(host), port, std::move(options)), limit);
}

Listener::Listener(const Executor& ex, const std::string& host, uint16_t port, bool reuse_address) : acceptor_(ex) {
  tcp::endpoint ep(asio::ip::make_address(host), port);
  acceptor_.open(ep.protocol());
  if (reuse_address) acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen(asio::socket_base::max_listen_connections);
}

uint16_t Listener::port() const {
  boost::system::error_code ec;
  auto ep = acceptor_.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

std::string Listener::host() const {
  boost::system::error_code ec;
  auto ep = acceptor_.local_endpoint(ec);
  return ec ? std::string() : ep.address().to_string();
}

Awaitable<std::shared_ptr<Stream>> Listener::accept() {
  co_await check_cancelled();
  while (true) {
    if (!acceptor_.is_open())
      throw StreamError(StreamError::Kind::closed, asio::error::bad_descriptor, "listener closed");
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    co_await rethrow_if_cancelled(ec);
    if (!ec) co_return Stream::from_socket(std::move(socket));
    if (ec == asio::error::operation_aborted || !acceptor_.is_open())
      throw StreamError(StreamError::Kind::closed, ec, "listener closed");
    // Transient failures (a connection aborted before accept, descriptor
    // exhaustion) must not end the listener: wait a little and go on.
    if (ec == asio::error::connection_aborted) continue;
    co_await aio::sleep(0.1);
  }
}

void Listener::close() {
  boost::system::error_code ec;
  acceptor_.close(ec);
}

}  // namespace qh::aio
