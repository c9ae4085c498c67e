#pragma once
// Frames and a look inside the delay buffer for its tests.
#include "buffer/ring_buffer.hpp"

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

}  // namespace test
}  // namespace qh
