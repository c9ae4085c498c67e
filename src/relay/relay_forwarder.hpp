#pragma once
// RelayForwarder: one outbound RTMP or RTMPS publishing connection to one
// destination.
//
// Everything of a relay runs on the event loop; it starts no thread. While
// connected it owns a reader task ("RTMPForwarder-reader") and, while its output
// queue holds data, a flush task; while reconnect() runs, the task of its
// attempts ("RTMPForwarder-reconnect"), which disconnect() and teardown() end
// before they return. Media sends never wait on the network: a
// message goes to the transport at once while the transport holds less than
// WRITE_WINDOW_BYTES and nothing is queued, otherwise into the relay's own queue.
//
// A relay must be owned by a std::shared_ptr (its tasks keep it alive). A lost
// connection is reported once per connection to the owner's callback (given at
// construction, replaced by set_on_disconnect()), which runs inside the
// reporting task: it must only schedule work, never wait for this relay's
// reconnect/teardown/disconnect.
//
// Unit files: relay_forwarder.cpp (state, URL), relay_connect.cpp (connect,
// handshake, command exchange), relay_inbound.cpp (inbound messages, reader
// loop), relay_output.cpp (framing, send path, write window, congestion, stall),
// relay_lifecycle.cpp (reconnect, teardown, disconnect).
#include "aio/clock.hpp"
#include "aio/stream.hpp"
#include "aio/sync.hpp"
#include "aio/task.hpp"
#include "aio/types.hpp"
#include "infra/trust_store.hpp"
#include "relay/destination.hpp"
#include "rtmp/bitrate_meter.hpp"
#include "rtmp/chunk_reader.hpp"
#include "rtmp/connection_stats.hpp"
#include "rtmp/constants.hpp"

#include <atomic>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qh {

// "EOF", "MIDMSG_TIMEOUT", "NETERR", "UNEXPECTED", "TWITCH_COMMAND", "STALL", or
// "reader_crash: " and a message.
using RelayDisconnectReason = std::string;

struct RelayOptions {
  // Time source for every relay time and time limit; the system clock when null.
  aio::Clock* clock = nullptr;
  // TLS context for rtmps destinations; infra::client_context() when null.
  infra::SslContextPtr tls_context;
};

// The operations a caller drives are virtual so that tests can stand a
// recording double in for a relay.
class RelayForwarder : public std::enable_shared_from_this<RelayForwarder> {
 public:
  // The owner's callback for a lost connection: a plain function (which should
  // return at once) or an asynchronous operation (which is waited for).
  using PlainCallback = std::function<void(const RelayDisconnectReason&)>;
  using AsyncCallback = std::function<aio::Awaitable<void>(RelayDisconnectReason)>;
  using DisconnectCallback = std::variant<std::monostate, PlainCallback, AsyncCallback>;

  using Options = RelayOptions;

  // The message type ids are rtmp::MSG_*.
  static constexpr uint32_t RTMP_CHUNK_SIZE = rtmp::RTMP_CHUNK_SIZE;
  static constexpr size_t RTMP_HANDSHAKE_SIZE = rtmp::RTMP_HANDSHAKE_SIZE;
  static constexpr int64_t AUDIO_LOG_INTERVAL = 200;
  static constexpr int MAX_RECONNECT_ATTEMPTS = 5;
  static constexpr double RECONNECT_BASE_DELAY = 2.0;
  static constexpr double RECONNECT_MAX_DELAY = 30.0;
  static constexpr double NETWORK_RETRY_DELAY = 2.0;
  static constexpr double GHOST_WINDOW_S = 30.0;
  static constexpr int64_t MAX_BASE_REVISION_MS = 5000;
  static constexpr double CONGESTION_MAX_S = 5.0;
  static constexpr int64_t CONGESTION_MIN_BYTES = 4194304;
  static constexpr double CONGESTION_RESUME_FRACTION = 0.5;
  static constexpr double CONGESTION_RESUME_WINDOW_S = 10.0;
  static constexpr double GRACEFUL_DISCONNECT_TIMEOUT_S = 2.0;
  static constexpr double STALL_TIMEOUT_S = 10.0;
  static constexpr int64_t WRITE_WINDOW_BYTES = 262144;

  // Time limits of the connect sequence and the close.
  static constexpr double CONNECT_TIMEOUT_S = 15.0;
  static constexpr double HANDSHAKE_READ_TIMEOUT_S = 10.0;
  static constexpr double CONNECT_REPLY_TIMEOUT_S = 10.0;
  static constexpr double CREATE_STREAM_REPLY_TIMEOUT_S = 5.0;
  static constexpr double PUBLISH_REPLY_TIMEOUT_S = 5.0;
  static constexpr double READER_IDLE_TIMEOUT_S = 5.0;
  static constexpr double TRANSPORT_CLOSE_TIMEOUT_S = 1.0;

  RelayForwarder(std::string server_url, std::string broadcast_key, uint32_t stream_id = 1,
                 DisconnectCallback on_disconnect = {}, Options options = {});
  virtual ~RelayForwarder();
  RelayForwarder(const RelayForwarder&) = delete;
  RelayForwarder& operator=(const RelayForwarder&) = delete;

  // ---- properties ----
  bool is_connected() const { return _connected.load(); }
  bool is_reconnecting() const { return _is_reconnecting; }
  int reconnect_attempts() const { return _reconnect_attempts; }
  const std::optional<std::string>& last_connection_error() const { return _last_connection_error; }

  // New destination for the next connect (for a relay that is not connected).
  virtual void retarget(std::string server_url, std::string broadcast_key);

  // ---- connection ----
  virtual aio::Awaitable<bool> connect();
  virtual aio::Awaitable<bool> reconnect();
  double next_retry_delay(double current) const;
  virtual aio::Awaitable<void> teardown();
  virtual aio::Awaitable<void> disconnect();

  // ---- sending (never waits on the network) ----
  virtual aio::Awaitable<bool> send_video(SharedBytes data, int64_t timestamp);
  virtual aio::Awaitable<bool> send_audio(SharedBytes data, int64_t timestamp);
  virtual aio::Awaitable<bool> send_metadata(SharedBytes data);
  // The same send made at once, without suspending, when nothing stands before
  // it: the write lock free and no earlier send_video / send_audio of this relay
  // (nor a send_metadata) still to end. Its outcome; nothing when the frame
  // must take its turn through send_video / send_audio (which keep the relay's
  // order).
  virtual std::optional<bool> try_send_video(const SharedBytes& data, int64_t timestamp);
  virtual std::optional<bool> try_send_audio(const SharedBytes& data, int64_t timestamp);

  // ---- state other subsystems read ----
  const std::string& server_url() const { return server_url_; }
  const std::string& broadcast_key() const { return broadcast_key_; }
  // The message stream the session publishes on (as the server allocated it).
  uint32_t stream_id() const { return stream_id_; }
  bool use_tls() const { return use_tls_; }
  // The last attempt failed at the network level (not TLS, not a refusal).
  bool network_unreachable() const { return network_unreachable_; }
  const rtmp::ConnectionStats& stats() const { return stats_; }
  const rtmp::BitrateMeter& bitrate() const { return bitrate_; }
  int64_t frames_dropped_congestion() const { return frames_dropped_congestion_; }
  int64_t frames_dropped_keyframe_wait() const { return frames_dropped_keyframe_wait_; }
  // Replaces the owner's callback for a lost connection.
  void set_on_disconnect(DisconnectCallback callback) { _on_disconnect_cb = std::move(callback); }

 protected:
  // For test doubles that stand in for a relay (the controller's relay factory):
  // the connected flag, and the owner's callback to report a lost connection to.
  void set_connected(bool connected) { _connected.store(connected); }
  const DisconnectCallback& on_disconnect() const { return _on_disconnect_cb; }

 private:
  friend class RelayForwarderProbe;  // unit tests

  enum class Kind { video = 0, audio = 1 };
  static const char* kind_name(Kind kind) { return kind == Kind::video ? "video" : "audio"; }

  // One outbound message as the transport receives it: its own header and its
  // body with the continuation headers (shared between destinations when the
  // chunk layout is the same).
  struct WireMessage {
    Bytes head;
    SharedBytes body;
    size_t size() const { return head.size() + (body ? body->size() : 0); }
  };

  aio::Clock& clock() const { return *_clock; }

  // URL (relay_forwarder.cpp)
  void _parse_url();
  std::string log_url() const { return _log_url; }
  std::string excerpt(std::span<const uint8_t> body, size_t max_bytes) const;

  // connect sequence (relay_connect.cpp)
  aio::Awaitable<bool> _do_handshake();
  aio::Awaitable<bool> _send_connect();
  aio::Awaitable<bool> _create_stream();
  aio::Awaitable<bool> _publish();
  aio::Awaitable<void> _write_command(Bytes body);
  aio::Awaitable<std::vector<Bytes>> _send_stream_command(Bytes body, double response_timeout,
                                                          std::vector<std::string> expect_commands);

  // inbound (relay_inbound.cpp)
  aio::Awaitable<std::optional<rtmp::RtmpMessage>> _read_one_message(double timeout = READER_IDLE_TIMEOUT_S);
  aio::Awaitable<std::vector<Bytes>> _read_messages_until(double timeout, std::vector<std::string> expect_commands,
                                                          std::optional<int64_t> expect_txn);
  void _apply_server_chunk_size(std::span<const uint8_t> body);
  aio::Awaitable<void> _send_control_message(uint8_t msg_type, Bytes body);
  aio::Awaitable<void> _reader_loop();
  aio::Awaitable<void> _report_read_failure(std::exception_ptr failure);
  aio::Awaitable<void> _reader_main();
  void _handle_server_command(std::span<const uint8_t> body);
  aio::Awaitable<void> _notify_disconnect(RelayDisconnectReason reason);
  aio::Awaitable<void> _call_disconnect_cb(const RelayDisconnectReason& reason);

  // output (relay_output.cpp)
  // Counts a media or metadata send from its creation to its end; it lives in the send's
  // coroutine frame, so a send destroyed before it ran is let go as well.
  class PendingSend {
   public:
    explicit PendingSend(int64_t* count) : count_(count) { ++*count_; }
    PendingSend(PendingSend&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
    PendingSend& operator=(PendingSend&&) = delete;
    ~PendingSend() {
      if (count_) --*count_;
    }

   private:
    int64_t* count_;
  };
  aio::Awaitable<bool> _send_media(Kind kind, SharedBytes data, int64_t timestamp, PendingSend pending);
  std::optional<bool> _try_send_media(Kind kind, const SharedBytes& data, int64_t timestamp);
  aio::Awaitable<bool> _send_metadata(SharedBytes data, PendingSend pending);
  // The write of one frame, which never suspends; `guard` (when given) is the
  // write lock, let go before the closing log line.
  bool _write_media(Kind kind, SharedBytes data, int64_t timestamp, double t0, double acquired_lock_at,
                    aio::Lock::Guard* guard);
  void _send_message(uint8_t msg_type, uint32_t msg_stream_id, const SharedBytes& body, int64_t timestamp);
  int64_t _normalize_timestamp(int64_t timestamp, Kind kind);
  int64_t _wire_position_for_config(int64_t timestamp, Kind kind) const;
  // One message's header (copied) and body (shared): into the transport at
  // once when the window allows, else queued for the flush task.
  void _write_wire(std::span<const uint8_t> head, SharedBytes body);
  void _write_to(aio::Stream& stream, const WireMessage& wire);
  int64_t _transport_pending() const;
  int64_t _pending_bytes() const;
  aio::Awaitable<void> _flush_loop(std::shared_ptr<aio::Stream> for_writer);
  aio::Awaitable<void> _drain();
  void _note_written(int64_t nbytes, double now);
  double _congestion_cap() const;
  // `now`: a clock reading the caller already took (else the clock is read).
  bool _congestion_verdict(bool is_video, bool is_config, bool is_keyframe, int track,
                           std::optional<double> now = std::nullopt);
  void _reset_congestion();
  void _reset_outq();
  void _abort_transport();
  bool _check_stall(std::optional<double> now = std::nullopt);

  // lifecycle (relay_lifecycle.cpp)
  void _arm_ghost_window();
  bool _retry_quickly() const;
  aio::Awaitable<void> _stop_reader_task();
  // The attempts of reconnect(), run as the relay's task "RTMPForwarder-reconnect".
  aio::Awaitable<void> _reconnect_cycle();
  // Ends a reconnect() in progress (its task, and the calls still waiting for
  // the lock): after it, no attempt of that reconnect() connects.
  aio::Awaitable<void> _end_reconnect();
  aio::Awaitable<void> _send_fcunpublish();
  aio::Awaitable<void> _send_delete_stream();
  aio::Awaitable<void> _send_close_command(const char* name, Bytes body);
  aio::Awaitable<void> _graceful();

  // Takes the event loop of the calling task for the relay's own tasks.
  aio::Awaitable<void> _bind_executor();
  // Spawns a task of this relay that keeps it alive while it runs.
  aio::Task spawn(std::string name, aio::Awaitable<void> (RelayForwarder::*body)());

  std::string server_url_;
  std::string broadcast_key_;
  uint32_t stream_id_;
  bool use_tls_ = false;
  bool network_unreachable_ = false;
  rtmp::ConnectionStats stats_;
  rtmp::BitrateMeter bitrate_;
  int64_t frames_dropped_congestion_ = 0;
  int64_t frames_dropped_keyframe_wait_ = 0;
  DisconnectCallback _on_disconnect_cb;

  aio::Clock* _clock;
  infra::SslContextPtr _tls_context;
  aio::Executor _ex;
  bool _have_ex = false;

  // destination
  std::string _host;
  int64_t _port = 1935;
  std::string _app_name = "live";
  relay::Destination _dest;
  std::string _log_url;

  // connection and command exchange
  std::shared_ptr<aio::Stream> reader;
  std::shared_ptr<aio::Stream> writer;
  // Read from other threads (the dispatch path asks whether a relay is connected).
  std::atomic<bool> _connected{false};
  bool _closing = false;
  aio::Task _reader_task;
  uint32_t _chunk_size = rtmp::kDefaultChunkSize;
  bool _ghost_refusal = false;
  bool _peer_closed = false;

  // inbound chunk stream (read chunk size, previous headers, partial messages);
  // a type-3 chunk on a chunk stream never seen reads against an all-zero header
  rtmp::ChunkReader _inbound{rtmp::ChunkReader::Limits{}, rtmp::ChunkReader::UnseenType3::zero_header};

  // outbound timestamps
  std::optional<int64_t> _timestamp_base;
  bool _ts_seen_kinds[2] = {false, false};
  std::optional<int64_t> _last_written_ts[2];

  // output queue, congestion, progress
  std::deque<WireMessage> _outq;
  int64_t _outq_bytes = 0;
  aio::Task _flush_task;
  bool _congested = false;
  double _congested_since = 0.0;
  int64_t _congestion_dropped = 0;
  std::optional<std::set<int>> _resumed_tracks;
  double _resume_started = 0.0;
  bool _resume_after_connect = false;
  double _rate_window_start = 0.0;
  int64_t _rate_window_bytes = 0;
  double _rate_bps = 0.0;
  int64_t _bytes_written = 0;
  int64_t _accepted_mark = 0;
  double _progress_at = 0.0;

  // loss, reporting, reconnection
  bool _dead_reported = false;
  bool _declared_dead = false;
  bool _is_reconnecting = false;
  int _reconnect_attempts = 0;
  aio::Task _reconnect_task;
  bool _reconnect_succeeded = false;
  uint64_t _reconnects_ended = 0;  // moved on by disconnect() and teardown()
  double _ghost_until = 0.0;
  std::optional<std::string> _last_connection_error;

  aio::Lock _reconnect_lock;
  aio::Lock _write_lock;
  int64_t _pending_sends = 0;  // media and metadata sends created and not ended
  aio::Lock _drain_lock;
};

}  // namespace qh
