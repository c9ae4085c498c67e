#pragma once
// Shared pieces of the relay client tests: running relay operations on the test
// loop, a look inside a relay, and small tag builders.
#include "aio/clock.hpp"
#include "aio/task.hpp"
#include "relay/relay_forwarder.hpp"
#include "support/bytes.hpp"
#include "support/loop_fixture.hpp"

#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>

namespace qh {

// Read and poke the internals the tests check.
class RelayForwarderProbe {
 public:
  explicit RelayForwarderProbe(RelayForwarder& r) : r_(r) {}
  const std::string& host() const { return r_._host; }
  int64_t port() const { return r_._port; }
  const std::string& app_name() const { return r_._app_name; }
  uint32_t chunk_size() const { return r_._chunk_size; }
  uint32_t read_chunk_size() const { return r_._inbound.chunk_size(); }
  bool ghost_refusal() const { return r_._ghost_refusal; }
  double ghost_until() const { return r_._ghost_until; }
  void arm_ghost_window() { r_._arm_ghost_window(); }
  bool retry_quickly() const { return r_._retry_quickly(); }
  bool dead_reported() const { return r_._dead_reported; }
  bool declared_dead() const { return r_._declared_dead; }
  bool closing() const { return r_._closing; }
  bool has_writer() const { return static_cast<bool>(r_.writer); }
  std::shared_ptr<aio::Stream> writer() const { return r_.writer; }
  bool reader_running() const { return r_._reader_task && !r_._reader_task.done(); }
  bool flush_running() const { return r_._flush_task && !r_._flush_task.done(); }
  aio::Lock& write_lock() { return r_._write_lock; }
  int64_t outq_bytes() const { return r_._outq_bytes; }
  size_t outq_size() const { return r_._outq.size(); }
  int64_t pending_bytes() const { return r_._pending_bytes(); }
  int64_t transport_pending() const { return r_._transport_pending(); }
  int64_t bytes_written() const { return r_._bytes_written; }
  bool congested() const { return r_._congested; }
  double rate_bps() const { return r_._rate_bps; }
  double congestion_cap() const { return r_._congestion_cap(); }
  bool in_keyframe_wait() const { return r_._resumed_tracks.has_value(); }
  std::optional<int64_t> timestamp_base() const { return r_._timestamp_base; }
  void note_written(int64_t n, double now) { r_._note_written(n, now); }
  bool congestion_verdict(bool video, bool config, bool key, int track) {
    return r_._congestion_verdict(video, config, key, track);
  }
  bool check_stall() { return r_._check_stall(); }
  int64_t normalize(int64_t ts, bool video) {
    return r_._normalize_timestamp(ts, video ? RelayForwarder::Kind::video : RelayForwarder::Kind::audio);
  }
  void set_connected(bool v) { r_._connected = v; }
  void set_network_unreachable(bool v) { r_.network_unreachable_ = v; }
  void set_last_connection_error(std::optional<std::string> e) { r_._last_connection_error = std::move(e); }
  void set_frames_dropped_congestion(int64_t n) { r_.frames_dropped_congestion_ = n; }
  rtmp::ConnectionStats& stats() { return r_.stats_; }
  // Without a writer the backlog is the queue's byte count alone.
  void set_outq_bytes(int64_t n) { r_._outq_bytes = n; }

 private:
  RelayForwarder& r_;
};

namespace relay_test {

template <class T>
aio::Awaitable<void> store(aio::Awaitable<T> op, std::shared_ptr<std::optional<T>> out) {
  *out = co_await std::move(op);
}

// Runs one operation of a relay to its end on the test loop and returns its result.
template <class T>
T run_value(asio::io_context& ctx, aio::Awaitable<T> op, double limit_s = 30.0) {
  auto out = std::make_shared<std::optional<T>>();
  support::run(ctx, store(std::move(op), out), limit_s);
  if (!out->has_value()) throw std::runtime_error("operation did not finish");
  return std::move(**out);
}

// Starts an operation in the background; its result appears in the optional.
template <class T>
std::shared_ptr<std::optional<T>> start(asio::io_context& ctx, aio::Awaitable<T> op, aio::Task* task = nullptr) {
  auto out = std::make_shared<std::optional<T>>();
  auto t = aio::Task::spawn(ctx.get_executor(), "test-op", store(std::move(op), out));
  if (task) *task = t;
  return out;
}

inline aio::Awaitable<void> store_done(aio::Awaitable<void> op, std::shared_ptr<std::optional<bool>> out) {
  co_await std::move(op);
  *out = true;
}

// The same for an operation without a result: the optional holds true once it ended.
inline std::shared_ptr<std::optional<bool>> start(asio::io_context& ctx, aio::Awaitable<void> op,
                                                  aio::Task* task = nullptr) {
  auto out = std::make_shared<std::optional<bool>>();
  auto t = aio::Task::spawn(ctx.get_executor(), "test-op", store_done(std::move(op), out));
  if (task) *task = t;
  return out;
}

// A function object as a coroutine body, kept alive for the run.
template <class F>
aio::Awaitable<void> invoke(F f) {
  co_await f();
}

using support::cat;
using support::hex;
using support::pattern;

inline SharedBytes bytes(std::initializer_list<uint8_t> head, size_t total = 0) {
  Bytes b(head);
  if (b.size() < total) b.resize(total, 0x5A);
  return std::make_shared<const Bytes>(std::move(b));
}

// Legacy AVC keyframe / inter frame / sequence header, AAC frame / header.
inline SharedBytes keyframe(size_t size = 2000) { return bytes({0x17, 0x01, 0, 0, 0}, size); }
inline SharedBytes interframe(size_t size = 800) { return bytes({0x27, 0x01, 0, 0, 0}, size); }
inline SharedBytes video_header() { return bytes({0x17, 0x00, 0, 0, 0, 1, 0x64, 0, 0x1F}); }
inline SharedBytes audio_frame(size_t size = 200) { return bytes({0xAF, 0x01}, size); }
inline SharedBytes audio_header() { return bytes({0xAF, 0x00, 0x12, 0x10}); }

}  // namespace relay_test
}  // namespace qh
