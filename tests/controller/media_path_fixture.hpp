#pragma once
// A controller for media-path tests: fake clocks, recording relays, a loop that
// the test runs on its own thread (kept from running out of work, so that it is
// "stopped" only when a test stops it), and helpers that set up what relay
// management and delay control would have set up for a stream.
#include "controller/server.hpp"

#include "support/fake_relay.hpp"
#include "support/log_capture.hpp"
#include "support/loop_fixture.hpp"
#include "support/net.hpp"
#include "support/scoped_env.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qh::test {

using support::FakeRelay;

inline SharedBytes tag(std::initializer_list<uint8_t> bytes) { return std::make_shared<const Bytes>(bytes); }

// A video frame as a buffer releases it (legacy AVC coded frame by default).
inline Packet video_frame(std::optional<int64_t> pts, bool keyframe = false, std::optional<int64_t> epoch = std::nullopt,
                          SharedBytes data = nullptr) {
  Packet p;
  p.data = data ? data : tag({static_cast<uint8_t>(keyframe ? 0x17 : 0x27), 0x01, 0, 0, 0, 0xAA, 0xBB});
  p.media_type = "video";
  p.pts = pts;
  p.keyframe = keyframe;
  p.epoch = epoch;
  return p;
}

// A legacy AAC frame.
inline Packet audio_frame(std::optional<int64_t> pts, std::optional<int64_t> epoch = std::nullopt,
                          SharedBytes data = nullptr) {
  Packet p;
  p.data = data ? data : tag({0xAF, 0x01, 0x21, 0x10});
  p.media_type = "audio";
  p.pts = pts;
  p.epoch = epoch;
  return p;
}

class MediaPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ControllerSeams seams;
    seams.monotonic = seams.hires = seams.wall = seams.sleeper = &clock_;
    seams.relay_factory = relays_.factory();
    c = std::make_unique<StreamController>(ctx_.get_executor(), std::nullopt, std::move(seams));
  }
  void TearDown() override {
    // No dispatch thread may call into the controller while it goes away.
    for (const auto& [id, buffer] : c->_stream_buffers) buffer->stop();
    support::poll(ctx_);
    c.reset();
  }

  // Records the test's loop the way start() does.
  void record_loop() { c->_event_loop.store(std::make_shared<const aio::Executor>(ctx_.get_executor())); }

  // A relay of the stream, registered the way relay management does.
  std::shared_ptr<FakeRelay> add_relay(const StreamId& id, const std::string& url = "rtmp://dest.example/app",
                                       const std::string& key = "key-1", bool connected = true) {
    auto relay = std::static_pointer_cast<FakeRelay>(c->_new_relay(url, key, 1, {}));
    relay->force_connected(connected);
    c->_stream_relays[id].push_back(relay);
    c->_publish_relay_registry();
    return relay;
  }

  // A delay buffer of the stream, its releases going to the controller's send
  // callbacks; without a dispatch thread the test drives it (dispatch_tick).
  BufferPtr add_buffer(const StreamId& id, int64_t delay_ms = 0, bool dispatch_thread = false) {
    MediaSyncBufferConfig config;
    config.max_duration_seconds = 60;
    config.delay_ms = delay_ms;
    config.on_video_ready = [this, id](Packet frame) { c->_send_video(id, std::move(frame)); };
    config.on_audio_ready = [this, id](Packet frame) { c->_send_audio(id, std::move(frame)); };
    config.can_dispatch = [this] { return c->_can_dispatch(); };
    config.clock = &clock_;
    config.run_dispatch_thread = dispatch_thread;
    auto buffer = MediaSyncBuffer::create(std::move(config));
    c->_stream_buffers.insert_or_assign(id, buffer);
    return buffer;
  }

  void run(aio::Awaitable<void> body) { support::run(ctx_, std::move(body)); }

  support::TempDir dir_;
  support::ScopedEnv env_{{{"APPDATA", dir_.path()}}};
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ctx_.get_executor()};
  aio::FakeClock clock_;
  support::FakeRelayFactory relays_;
  support::LogCapture logs_;
  std::unique_ptr<StreamController> c;
};

}  // namespace qh::test
