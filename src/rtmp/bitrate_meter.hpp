#pragma once
// The real bitrate of one stream, from the stream's own timestamps: the bytes of
// whole groups of pictures (keyframe to keyframe of one lead track) divided by
// the time between those keyframes. Everything added counts: video of every
// track, audio, configuration tags. Used on the event loop only.
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

namespace qh::rtmp {

class BitrateMeter {
 public:
  static constexpr int64_t WINDOW_MS = 4000;
  static constexpr double STALE_S = 3.0;
  static constexpr size_t MAX_MARKS = 64;

  // `clock` returns monotonic seconds (the owner's clock).
  explicit BitrateMeter(std::function<double()> clock);

  void add(int64_t size, int64_t ts_ms, bool keyframe = false, int track = 0);
  // Bits per second over whole groups of pictures; absent until two lead-track
  // keyframes have passed; 0 once nothing was added for more than STALE_S.
  std::optional<int64_t> bps() const;
  void reset();

 private:
  std::function<double()> _clock;
  int64_t _total = 0;
  std::optional<int64_t> _last_ts;
  double _last_at = 0.0;
  std::optional<int> _lead_track;
  std::deque<std::pair<int64_t, int64_t>> _marks;  // (timestamp ms, bytes before the keyframe)
};

}  // namespace qh::rtmp
