#pragma once
// The local RTMP ingest: IngestServer accepts the broadcasting software's
// connections, IngestConnection serves one publisher from the handshake through
// the chunk stream and the publish exchange to the close, and hands every audio,
// video and data message with its timestamp, the stream key and the connection
// events to the callbacks it was given. Everything runs on one event loop.
//
// Both classes must be owned by std::shared_ptr: their tasks keep them alive.
#include "aio/clock.hpp"
#include "aio/stream.hpp"
#include "aio/sync.hpp"
#include "aio/task.hpp"
#include "aio/types.hpp"
#include "rtmp/amf0.hpp"
#include "rtmp/bitrate_meter.hpp"
#include "rtmp/chunk_reader.hpp"
#include "rtmp/connection_stats.hpp"
#include "rtmp/constants.hpp"

#include <concepts>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace qh {

// "stream_" followed by the ingest server's connection counter.
using StreamId = std::string;
// The payload of one RTMP audio, video or AMF0 data message as reassembled, an
// FLV tag body; passed on as the very buffer the reader built, never copied.
using MediaTagBody = SharedBytes;

// A callback that is either synchronous (returns nothing: called and done) or
// asynchronous (returns an Awaitable: called and waited for). Absent when empty.
// Calling it never catches: a failure of the callback is the caller's failure.
template <class... Args>
class IngestCallback {
 public:
  IngestCallback() = default;
  IngestCallback(std::nullptr_t) {}
  template <class F>
  requires(std::invocable<F&, Args...> && !std::same_as<std::decay_t<F>, IngestCallback>) IngestCallback(F f) {
    if constexpr (std::same_as<std::invoke_result_t<F&, Args...>, aio::Awaitable<void>>) {
      async_ = std::move(f);
    } else {
      sync_ = std::move(f);
    }
  }
  explicit operator bool() const { return sync_ || async_; }
  bool is_async() const { return static_cast<bool>(async_); }
  // Calls a synchronous callback without a coroutine (the media path's per-frame
  // form); an asynchronous one must be awaited through operator() instead.
  void call_sync(Args... args) const {
    if (sync_) sync_(std::forward<Args>(args)...);
  }

  aio::Awaitable<void> operator()(Args... args) const {
    if (async_) {
      co_await async_(args...);
    } else if (sync_) {
      sync_(args...);
    }
  }

 private:
  std::function<void(Args...)> sync_;
  std::function<aio::Awaitable<void>(Args...)> async_;
};

class IngestConnection;
using IngestConnectionPtr = std::shared_ptr<IngestConnection>;

struct IngestCallbacks {
  IngestCallback<const StreamId&, MediaTagBody, int64_t> on_video;
  IngestCallback<const StreamId&, MediaTagBody, int64_t> on_audio;
  IngestCallback<const StreamId&, IngestConnectionPtr> on_connect;
  IngestCallback<const StreamId&, IngestConnectionPtr> on_disconnect;
  IngestCallback<const StreamId&, const std::string&> on_stream_key;
  IngestCallback<const StreamId&, MediaTagBody, int64_t> on_metadata;
};

struct IngestConfig {
  std::string bind_host = "127.0.0.1";
  uint16_t bind_port = 1935;
  std::string stream_app = "live";  // shown in the start line only; any application is accepted
  bool multi_stream = false;        // not read by the ingest: any number of publishers is served
};

class IngestConnection : public std::enable_shared_from_this<IngestConnection> {
 public:
  static constexpr uint32_t RTMP_CHUNK_SIZE = rtmp::RTMP_CHUNK_SIZE;
  static constexpr size_t RTMP_HANDSHAKE_SIZE = rtmp::RTMP_HANDSHAKE_SIZE;
  static constexpr double OBS_GAP_THRESHOLD_S = 0.5;
  // Chunk arrival times kept by the throughput probe at most (its window is 5 s;
  // this only matters beyond 50,000 chunks a second).
  static constexpr size_t kMaxThroughputSamples = 1u << 18;
  // Bytes asked of the socket at most per read.
  static constexpr size_t kReadSize = 64 * 1024;

  struct Hooks {
    IngestCallback<const StreamId&, MediaTagBody, int64_t> on_video;
    IngestCallback<const StreamId&, MediaTagBody, int64_t> on_audio;
    IngestCallback<IngestConnectionPtr> on_connect;
    IngestCallback<IngestConnectionPtr> on_disconnect;
    IngestCallback<const StreamId&, const std::string&> on_stream_key;
    IngestCallback<const StreamId&, MediaTagBody, int64_t> on_metadata;
  };

  IngestConnection(std::shared_ptr<aio::Stream> stream, Hooks hooks, StreamId stream_id = {},
                   aio::Clock& clock = aio::system_clock(), rtmp::ChunkReader::Limits limits = {});

  // Time limit of the bounded flush when the connection closes its socket
  // (seconds of its clock): then whatever the publisher did not read is dropped.
  static constexpr double CLOSE_TIMEOUT_S = 1.0;

  // The connection's task: handshake, read loop, closing steps. Ends normally
  // in every case except a failing disconnect callback or a cancellation while
  // closing.
  aio::Awaitable<void> run();

  // ---- state read by the server and the controller --------------------------
  const StreamId& stream_id() const { return stream_id_; }
  // The socket (reader and writer); the controller closes or aborts it to drop
  // a silent publisher.
  const std::shared_ptr<aio::Stream>& stream() const { return stream_; }
  std::optional<int64_t> video_width() const { return _video_width; }
  std::optional<int64_t> video_height() const { return _video_height; }
  const std::optional<std::string>& stream_key() const { return _stream_key; }
  bool publish_ended_cleanly() const { return publish_ended_cleanly_; }
  const rtmp::ConnectionStats& stats() const { return stats_; }
  const rtmp::BitrateMeter& bitrate() const { return bitrate_; }
  uint32_t read_chunk_size() const { return reader_.chunk_size(); }
  uint32_t write_chunk_size() const { return write_chunk_size_; }

  // The read loop runs while this holds. stop_reading() ends it at the next
  // chunk boundary (the controller taking over a silent connection).
  bool running() const { return _running; }
  void stop_reading() { _running = false; }

  // Time limits of the handshake reads and of a chunk's payload (seconds);
  // applied before run().
  void set_time_limits(double handshake_s, double payload_s);

 private:
  // ---- protocol steps ------------------------------------------------------
  aio::Awaitable<bool> _do_handshake();
  aio::Awaitable<void> _read_messages();
  aio::Awaitable<void> _process_msg(uint8_t msg_type, uint32_t msg_stream_id, MediaTagBody body, uint32_t timestamp);
  // A video or audio message whose callback is synchronous is taken with a
  // plain call, without a coroutine per message: true when it was.
  bool _take_media_in_place(uint8_t msg_type, MediaTagBody& body, uint32_t timestamp);
  // The counts and the bitrate of a video or audio message.
  void _note_media(uint8_t msg_type, const Bytes& body, uint32_t timestamp);
  aio::Awaitable<void> _send_message(uint8_t msg_type, uint32_t msg_stream_id, std::span<const uint8_t> body);
  aio::Awaitable<void> _send_ack(uint64_t bytes_received);
  aio::Awaitable<void> _send_user_control(uint16_t event_type, uint32_t event_data);
  aio::Awaitable<void> _process_amf0_command(MediaTagBody body, uint32_t timestamp);
  aio::Awaitable<void> _handle_connect(double txn_id);
  aio::Awaitable<void> _handle_create_stream(double txn_id);
  aio::Awaitable<void> _handle_publish(MediaTagBody body, double txn_id);
  aio::Awaitable<void> _send_amf0_result(const std::string& command, double txn_id, const rtmp::amf0::Json& props,
                                         const rtmp::amf0::Json& info);
  aio::Awaitable<void> _send_amf0_status(const std::string& command, const rtmp::amf0::Json& info,
                                         uint32_t msg_stream_id);
  void _parse_metadata(std::span<const uint8_t> body);

  // One chunk of the read loop; true when the loop must end.
  aio::Awaitable<bool> read_chunk();
  void throughput_probe();
  const std::string& label() const;

  std::shared_ptr<aio::Stream> stream_;
  StreamId stream_id_;
  std::optional<int64_t> _video_width;
  std::optional<int64_t> _video_height;
  uint32_t write_chunk_size_ = rtmp::kDefaultChunkSize;
  uint32_t window_ack_size = 2500000;
  uint32_t peer_bandwidth = 2500000;
  rtmp::ConnectionStats stats_;
  rtmp::BitrateMeter bitrate_;
  bool _running = false;
  bool publish_ended_cleanly_ = false;
  std::optional<std::string> _stream_key;
  double handshake_timeout_s = 15.0;
  double payload_timeout_s = 30.0;

  Hooks hooks_;
  aio::Clock& clock_;
  rtmp::ChunkReader reader_;
  Bytes inbuf_;  // the bytes of the last read: inbuf_[inpos_, inlen_) not yet parsed
  size_t inpos_ = 0;
  size_t inlen_ = 0;
  double read_at_ = 0.0;  // clock reading of the last read (arrival of its bytes)
  std::optional<double> payload_deadline_;

  std::deque<double> _obs_throughput_window;
  int _obs_throughput_window_seconds = 5;
  double _obs_throughput_baseline = 0.0;
  double _last_obs_throughput_log = 0.0;
  uint64_t _bytes_since_ack = 0;
  uint64_t _ack_threshold = 1250000;
  int _consecutive_errors = 0;
  double _last_video_at = 0.0;
};

class IngestServer : public std::enable_shared_from_this<IngestServer> {
 public:
  static std::shared_ptr<IngestServer> create(const aio::Executor& ex, IngestConfig config = {},
                                              IngestCallbacks callbacks = {}, aio::Clock& clock = aio::system_clock());

  // How long stop() waits for the cancelled connections to run their closing
  // steps (seconds of the server's clock); see stop().
  static constexpr double STOP_TIMEOUT_S = 2.0;

  // Opens the listener unless it is open already; fails with the listening
  // socket's error (address in use, access refused). Publishers that connect
  // wait in the backlog until start().
  void listen();
  // Opens the listener when listen() has not, then accepts publishers; fails
  // as listen() does.
  aio::Awaitable<void> start();
  // Closes the listener and ends every connection the server accepted: each
  // connection's task is cancelled and runs its closing steps (on_disconnect,
  // then a close of its socket with a flush bounded by CLOSE_TIMEOUT_S). A task
  // still running after STOP_TIMEOUT_S (a callback that does not return) has its
  // socket aborted and is cancelled once more, for at most CLOSE_TIMEOUT_S.
  // So stop() returns within STOP_TIMEOUT_S + CLOSE_TIMEOUT_S of the server's
  // clock whatever the peers do.
  aio::Awaitable<void> stop();

  bool is_connected() const { return !_connections.empty(); }
  // A snapshot the caller owns.
  rtmp::ConnectionStats stats() const;
  // The registry: every accepted connection until it ends (its disconnect
  // hook leaves it at once, before its departure waits for a turn).
  const std::vector<IngestConnectionPtr>& connections() const { return _connections; }
  IngestConnectionPtr find(const StreamId& id) const;
  // The listening port (useful with bind_port 0); 0 when not listening.
  uint16_t port() const;

  IngestConfig config;
  IngestCallbacks callbacks;
  // Applied to each new connection (tests shorten them).
  double handshake_timeout_s = 15.0;
  double payload_timeout_s = 30.0;
  rtmp::ChunkReader::Limits limits;

  // Each connection has its own read buffers, freed when it ends but kept by
  // the allocator: this long after a connection ends (seconds of the server's
  // clock), what the process has freed is handed back to the system, in one
  // pass for every connection that ended meanwhile. A pass still due at stop()
  // is dropped.
  static constexpr double RELEASE_MEMORY_DELAY_S = 2.0;
  // The pass (tests count its calls).
  std::function<void()> release_memory;

  IngestServer(const aio::Executor& ex, IngestConfig config, IngestCallbacks callbacks, aio::Clock& clock);

 private:
  // The task of one accepted connection and its socket.
  struct ConnectionTask {
    aio::Task task;
    std::shared_ptr<aio::Stream> stream;
  };
  // Waits until every task has ended, at most `limit` seconds of the server's
  // clock; true when they all did.
  aio::Awaitable<bool> wait_within(const std::vector<ConnectionTask>& tasks, double limit);

  aio::Awaitable<void> accept_loop(std::shared_ptr<aio::Listener> listener);
  aio::Awaitable<void> _handle_client(std::shared_ptr<aio::Stream> stream);
  aio::Awaitable<void> _on_client_connect(IngestConnectionPtr conn);
  aio::Awaitable<void> _on_client_disconnect(IngestConnectionPtr conn);
  void _accumulate_conn_stats(const IngestConnection& conn);
  // Arranges the pass of release_memory after a connection has ended, unless
  // one is due already or the server is stopping.
  void _release_memory_soon();
  aio::Awaitable<void> _release_memory_later();

  aio::Executor ex_;
  aio::Clock& clock_;
  std::shared_ptr<aio::Listener> _listener;
  aio::Task accept_task_;
  aio::Task release_task_;
  // Every accepted connection's task, until it has ended (or stop() ended it).
  std::vector<ConnectionTask> connection_tasks_;
  std::vector<IngestConnectionPtr> _connections;
  // The same connections by stream id (find()): a lookup takes the same time
  // however many are open.
  std::unordered_map<StreamId, IngestConnectionPtr> _by_stream;
  // The closing steps of connections that end together take turns with the
  // loop's other work, one connection per pass (aio::Turns).
  aio::Turns _departures;
  uint64_t _stream_counter = 0;
  rtmp::ConnectionStats _conn_stats;
};

}  // namespace qh
