#pragma once
// Frames and a look inside the delay buffer for its tests.
#include "buffer/ring_buffer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qh {

// Reaches the queue's internals that only the dispatch side uses.
struct RingBufferTestPeer {
  static std::optional<Packet> dequeue(DelayQueue& q) { return q._dequeue_one(); }
  static std::vector<Packet> packets(const DelayQueue& q) {
    std::lock_guard g(q._lock);
    return {q._packets.begin(), q._packets.end()};
  }
  static std::vector<Packet> history(const DelayQueue& q) {
    std::lock_guard g(q._lock);
    return {q._history.begin(), q._history.end()};
  }
  static int64_t splice_id(const DelayQueue& q) {
    std::lock_guard g(q._lock);
    return q._splice_id;
  }
  static bool standby_hold(const DelayQueue& q) {
    std::lock_guard g(q._lock);
    return q._standby_hold;
  }
  static std::optional<double> buffer_start(const DelayQueue& q) {
    std::lock_guard g(q._lock);
    return q._buffer_start_time;
  }
  static DelayQueue& video(MediaSyncBuffer& b) { return b._video_queue; }
  static DelayQueue& audio(MediaSyncBuffer& b) { return b._audio_queue; }
  static std::optional<double> live_deadline(MediaSyncBuffer& b) {
    std::lock_guard g(b._lock);
    return b._pending_live_deadline;
  }
  // Whether the dispatch thread is in its wait, and how long the wait it last began was.
  static bool thread_waits(MediaSyncBuffer& b) { return b._cond._waiters.load() > 0; }
  static double last_wait(MediaSyncBuffer& b) { return b._cond._last_wait_s.load(); }
  // How many times the dispatch thread's condition has been notified.
  static uint32_t wakeups(MediaSyncBuffer& b) { return b._cond._wakeups.load(); }
};

namespace test {

inline SharedBytes bytes(size_t n, uint8_t fill = 0x27) { return std::make_shared<const Bytes>(n, fill); }

// An Enhanced RTMP multitrack video tag body carrying `track`.
inline SharedBytes multitrack_tag(int track, size_t n = 16) {
  Bytes b(n < 7 ? 7 : n, 0);
  b[0] = 0x96;
  b[6] = static_cast<uint8_t>(track);
  return std::make_shared<const Bytes>(std::move(b));
}

inline Packet frame(double ts, bool keyframe = false, std::optional<int64_t> pts = std::nullopt, size_t size = 100,
                    const std::string& media = "video") {
  Packet p;
  p.data = bytes(size);
  p.timestamp = ts;
  p.media_type = media;
  p.pts = pts;
  p.keyframe = keyframe;
  return p;
}

inline Packet audio(double ts, size_t size = 50) { return frame(ts, false, std::nullopt, size, "audio"); }

inline Packet track_frame(double ts, int track, bool keyframe, int64_t pts) {
  Packet p = frame(ts, keyframe, pts);
  p.data = multitrack_tag(track);
  return p;
}

inline std::vector<double> timestamps(const std::vector<Packet>& frames) {
  std::vector<double> out;
  for (const auto& f : frames) out.push_back(f.timestamp);
  return out;
}

constexpr double T0 = 1000.0;       // the fake clock's start
constexpr double kStep = 1.0 / 32;  // exact in binary: fake times stay exact

// A buffer without a dispatch thread, driven pass by pass on a fake clock, fed
// with a stream: video every 0.125 s (pts in ms since T0), audio every 0.0625 s.
class BufferFixture : public ::testing::Test {
 protected:
  aio::FakeClock clock{T0};
  std::vector<Packet> out;  // released frames, in release order
  std::vector<double> at;   // the clock at each release
  std::function<bool()> permission;
  int permission_asks = 0;
  int live_cuts = 0;
  std::function<void()> on_cut;  // run inside the live-cut callback

  int step = 0;
  std::function<bool(int)> is_key = [](int video_index) { return video_index % 8 == 0; };  // 1 s GOP

  std::shared_ptr<MediaSyncBuffer> make(int64_t delay_ms, int64_t standby_ms = 0) {
    auto sink = [this](Packet p) {
      out.push_back(std::move(p));
      at.push_back(clock.monotonic());
    };
    auto b = MediaSyncBuffer::create({.max_duration_seconds = 300.0,
                                      .delay_ms = delay_ms,
                                      .on_video_ready = sink,
                                      .on_audio_ready = sink,
                                      .can_dispatch =
                                          [this] {
                                            ++permission_asks;
                                            return !permission || permission();
                                          },
                                      .standby_ms = standby_ms,
                                      .on_live_cut =
                                          [this] {
                                            ++live_cuts;
                                            if (on_cut) on_cut();
                                          },
                                      .clock = &clock,
                                      .run_dispatch_thread = false});
    b->start();
    return b;
  }

  // Streams up to T0 + t seconds, one dispatch pass after every step.
  void stream_until(MediaSyncBuffer& b, double t) {
    const int last = static_cast<int>(std::lround(t / kStep));
    while (step < last) {
      ++step;
      clock.advance(kStep);
      if (step % 4 == 0) {
        const int vi = step / 4;
        b.enqueue_video(frame(0.0, is_key(vi), vi * 125));
      }
      if (step % 2 == 0) b.enqueue_audio(audio(0.0));
      b.dispatch_tick();
    }
  }

  std::vector<Packet> released_since(size_t from, const std::string& media = "") const {
    std::vector<Packet> r;
    for (size_t i = from; i < out.size(); ++i) {
      if (media.empty() || out[i].media_type == media) r.push_back(out[i]);
    }
    return r;
  }
};

}  // namespace test
}  // namespace qh
