#pragma once
// A stream connection over TCP or TLS, in the manner of a reader/writer pair.
//
// Writing never blocks: write() appends to the stream's own transport buffer,
// which a pump feeds to the socket in pieces of at most 64 KiB. write_buffer_size()
// is what the socket has not accepted yet; drain() waits while it is above the
// high-water mark. Reads take an optional time limit (seconds, <= 0 for none).
//
// Errors: StreamError (kind eof / reset / tls / refused / closed / ...),
// TimeoutError, Cancelled.
//
// Closing: close() and abort() wake a task waiting in drain() or in a read at
// once, with StreamError(closed). close() sends what is buffered first, for 2 s
// at most; a caller that must know when the socket is gone, on its own clock
// and bound, uses close_bounded() below.
#include "aio/clock.hpp"
#include "aio/errors.hpp"
#include "aio/sync.hpp"
#include "aio/timeout.hpp"
#include "aio/types.hpp"

#include <array>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <optional>
#include <span>
#include <string>

namespace qh::aio {

using tcp = asio::ip::tcp;

class Stream : public std::enable_shared_from_this<Stream> {
 public:
  static constexpr size_t kMaxWriteChunk = 64 * 1024;
  static constexpr size_t kDefaultHighWater = 64 * 1024;
  static constexpr size_t kDefaultLowWater = 16 * 1024;

  // Wraps a connected TCP socket (plain).
  static std::shared_ptr<Stream> from_socket(tcp::socket socket);
  ~Stream();

  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // TLS on an already connected plain stream. Client: verifies the peer and
  // `host_name` (also sent as SNI). Server: presents the context's certificate.
  Awaitable<void> start_tls_client(asio::ssl::context& ctx, const std::string& host_name, double timeout = 0);
  Awaitable<void> start_tls_server(asio::ssl::context& ctx, double timeout = 0);
  bool is_tls() const { return tls_.has_value(); }

  // Reads exactly n bytes. EOF before n bytes: StreamError kind eof.
  Awaitable<Bytes> read_exactly(size_t n, double timeout = 0);
  Awaitable<void> read_exactly_into(std::span<uint8_t> out, double timeout = 0);
  // Reads at least one byte and at most max_bytes; an empty result means EOF.
  Awaitable<Bytes> read_some(size_t max_bytes = 64 * 1024, double timeout = 0);
  // The same into the caller's buffer (no allocation; with nothing buffered,
  // straight from the socket): the number of bytes read, 0 at EOF.
  Awaitable<size_t> read_some_into(std::span<uint8_t> out, double timeout = 0);

  // Queues bytes for sending (one copy into the transport buffer). Ignored once
  // the stream is closing; the failure, if any, surfaces in drain().
  void write(std::span<const uint8_t> data);
  // Queues a shared buffer without copying it.
  void write(SharedBytes data);
  // Queues a header (copied) and a shared body (not copied) that go to the
  // socket together, in one write when the socket takes them.
  void write(std::span<const uint8_t> head, SharedBytes body);
  size_t write_buffer_size() const { return pending_bytes_; }
  void set_write_buffer_limits(size_t high, size_t low);
  size_t high_water() const { return high_water_; }
  // Waits while the transport buffer is above its high-water mark (until it
  // falls to the low-water mark). Throws the connection's failure, or
  // StreamError(closed) once this side closes or aborts the stream.
  Awaitable<void> drain();

  // Sends what is buffered, then closes (TLS: a close_notify exchange). Reads
  // and drains stop at once. Bounded: what the peer has not taken after 2 s is
  // dropped. Never throws; a peer resetting meanwhile still closes and releases
  // the socket.
  void close();
  // Waits until the socket is closed and released.
  Awaitable<void> wait_closed();
  // Closes at once, discarding the buffer.
  void abort();
  bool is_closing() const { return closing_ || failed_; }
  bool is_closed() const { return closed_; }
  // The first failure the connection met (read or write), if any.
  std::exception_ptr failure() const { return failure_; }

  tcp::socket& socket();
  std::string peer_address() const;  // "ip:port", empty when unknown
  std::optional<tcp::endpoint> peer_endpoint() const { return peer_; }

  // Test and diagnostics hook: called when the socket is finally closed.
  void on_closed(std::function<void()> fn) { on_closed_ = std::move(fn); }

 private:
  explicit Stream(tcp::socket socket);
  // Queued bytes: a short header held in place (a message header: no
  // allocation), then a body, shared or owned.
  struct Segment {
    static constexpr size_t kHeadMax = 16;
    std::array<uint8_t, kHeadMax> head{};
    uint8_t head_len = 0;
    SharedBytes shared;  // the body: either shared ...
    Bytes owned;         // ... or owned (small writes are coalesced here)
    size_t offset = 0;   // bytes already written, the header's first
    std::span<const uint8_t> body() const {
      return shared ? std::span<const uint8_t>(*shared) : std::span<const uint8_t>(owned);
    }
    size_t size() const { return head_len + body().size() - offset; }
    // What is left to write, in at most two pieces.
    std::span<const uint8_t> head_rest() const {
      return offset < head_len ? std::span<const uint8_t>(head.data() + offset, head_len - offset)
                               : std::span<const uint8_t>();
    }
    std::span<const uint8_t> body_rest() const { return body().subspan(offset > head_len ? offset - head_len : 0); }
  };
  // Bytes of the read buffer: grown without zero-filling what the socket
  // overwrites next.
  struct NoInit : std::allocator<uint8_t> {
    template <class U>
    struct rebind {
      using other = NoInit;
    };
    void construct(uint8_t* p) { ::new (static_cast<void*>(p)) uint8_t; }
    template <class... A>
    void construct(uint8_t* p, A&&... a) {
      ::new (static_cast<void*>(p)) uint8_t(std::forward<A>(a)...);
    }
  };
  using ReadBuffer = std::vector<uint8_t, NoInit>;
  using TimePoint = std::chrono::steady_clock::time_point;
  Awaitable<size_t> fill(size_t want, double timeout);
  Awaitable<size_t> fill_once(std::optional<TimePoint> deadline);
  Awaitable<size_t> read_socket(std::span<uint8_t> into, std::optional<TimePoint> deadline);
  static std::optional<TimePoint> deadline_after(double timeout);
  void queue_copy(std::span<const uint8_t> data);
  void queue_shared(SharedBytes data);
  void pump();
  void on_written(const boost::system::error_code& ec, size_t n);
  void fail(const boost::system::error_code& ec, const char* context);
  void finish_close();
  void release_socket(bool graceful = true);
  void wake_drainers();

  tcp::socket sock_;
  std::optional<asio::ssl::stream<tcp::socket&>> tls_;
  std::optional<tcp::endpoint> peer_;

  ReadBuffer rbuf_;
  size_t rpos_ = 0;
  bool reading_ = false;
  // Ends the socket read in progress when this side closes the stream, when
  // the reading task is cancelled, or when the read's time limit passes.
  asio::cancellation_signal read_stop_;
  // The time limit of reads with a timeout: one per connection.
  Deadline read_deadline_;

  std::deque<Segment> wqueue_;
  size_t pending_bytes_ = 0;
  size_t high_water_ = kDefaultHighWater;
  size_t low_water_ = kDefaultLowWater;
  bool writing_ = false;
  size_t inflight_segments_ = 0;
  bool paused_ = false;
  std::list<std::shared_ptr<Waiter>> drainers_;

  bool closing_ = false;
  std::shared_ptr<asio::steady_timer> flush_timer_;
  bool failed_ = false;
  bool closed_ = false;
  bool shutdown_started_ = false;
  std::exception_ptr failure_;
  std::list<std::shared_ptr<Waiter>> close_waiters_;
  std::function<void()> on_closed_;
};

// Closes `stream` with a bounded flush: what it still buffers may go out for at
// most `limit` seconds of `clock`; whatever is left then is discarded (abort).
// Returns false when the limit ran out. A cancellation of the caller aborts the
// stream and passes on. Every close that must end in time goes through here.
Awaitable<bool> close_bounded(std::shared_ptr<Stream> stream, double limit, Clock& clock = system_clock());

struct ConnectOptions {
  // TLS when set: the peer and its host name are verified against this context.
  asio::ssl::context* tls = nullptr;
  // Name checked in the certificate and sent as SNI; defaults to the host.
  std::string server_hostname;
  // Overall limit for resolve + connect + TLS handshake; <= 0 for none.
  double timeout = 0;
};

// Opens a connection to host:port.
Awaitable<std::shared_ptr<Stream>> open_connection(std::string host, uint16_t port, ConnectOptions options = {});

// A TCP listener that hands out one Stream per accepted connection.
class Listener {
 public:
  // Binds host:port (port 0 picks a free one). Throws boost::system::system_error.
  Listener(const Executor& ex, const std::string& host, uint16_t port, bool reuse_address = true);
  uint16_t port() const;
  std::string host() const;
  // Waits for the next connection. Throws StreamError(closed) once close() ran.
  Awaitable<std::shared_ptr<Stream>> accept();
  void close();
  bool is_open() const { return acceptor_.is_open(); }
  tcp::acceptor& acceptor() { return acceptor_; }

 private:
  tcp::acceptor acceptor_;
};

}  // namespace qh::aio
