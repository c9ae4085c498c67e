#pragma once
// A controller for media-path tests: fake clocks, recording relays, a loop that
// the test runs on its own thread (kept from running out of work, so that it is
// "stopped" only when a test stops it), and helpers that set up what relay
// management and delay control would have set up for a stream.
#include "controller/server.hpp"

#include "support/controller_fixture.hpp"
#include "support/controller_probe.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

namespace qh::test {

using support::FakeRelay;

inline SharedBytes tag(std::initializer_list<uint8_t> bytes) { return std::make_shared<const Bytes>(bytes); }

// A video frame as a buffer releases it (legacy AVC coded frame by default).
inline Packet video_frame(std::optional<int64_t> pts, bool keyframe = false,
                          std::optional<int64_t> epoch = std::nullopt, SharedBytes data = nullptr) {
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

class MediaPathTest : public support::ControllerFixture {
 protected:
  void SetUp() override {
    ControllerFixture::SetUp();
    c = &make({.monotonic = &clock_,
               .hires = &clock_,
               .wall = &clock_,
               .sleeper = &clock_,
               .buffer_dispatch_threads = dispatch_threads()});
  }
  // Whether the streams' buffers release on dispatch threads of their own;
  // without, a test drives them (MediaSyncBuffer::dispatch_tick).
  virtual bool dispatch_threads() const { return false; }
  void TearDown() override {
    // No dispatch thread may call into the controller while it goes away.
    for (const auto& [id, buffer] : support::ControllerProbe::stream_buffers(*c)) buffer->stop();
    support::poll(ctx_);
    ControllerFixture::TearDown();
  }

  // Records the test's loop the way start() does.
  void record_loop() {
    support::ControllerProbe::event_loop(*c).store(std::make_shared<const aio::Executor>(ctx_.get_executor()));
  }

  // A relay of the stream, registered the way relay management does.
  std::shared_ptr<FakeRelay> add_relay(const StreamId& id, const std::string& url = "rtmp://dest.example/app",
                                       const std::string& key = "key-1", bool connected = true) {
    auto relay = std::static_pointer_cast<FakeRelay>(c->_new_relay(url, key, 1, {}));
    relay->force_connected(connected);
    support::ControllerProbe::stream_relays(*c)[id].push_back(relay);
    c->_publish_relay_registry();
    return relay;
  }

  // A new delay buffer for the stream, made by delay control with its
  // callbacks wired to the dispatch, at the given delay.
  BufferPtr add_buffer(const StreamId& id, int64_t delay_ms = 0) {
    support::ControllerProbe::stream_buffers(*c).erase(id);
    const int64_t delay_in_force = support::ControllerProbe::delay_ms(*c).load();
    support::ControllerProbe::delay_ms(*c) = delay_ms;
    BufferPtr buffer = c->_get_or_create_stream_buffer(id);
    support::ControllerProbe::delay_ms(*c) = delay_in_force;
    return buffer;
  }

  void run(aio::Awaitable<void> body) { await(std::move(body)); }

  // The controller's clocks: the fixture's, which outlives the controller.
  aio::FakeClock& clock_ = sleeper_;
  // Kept from running out of work, the loop is "stopped" only when a test stops it.
  asio::executor_work_guard<asio::io_context::executor_type> work_{ctx_.get_executor()};
  support::LogCapture logs_;
  StreamController* c = nullptr;
};

}  // namespace qh::test
