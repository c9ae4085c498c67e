/*
 * Keeps a running byte total and records it at keyframes of the lead track, which is the track of
 * the first keyframe seen. bps() divides the bytes between two such marks by the time between
 * them.
 */
#include "rtmp/bitrate_meter.hpp"

#include <algorithm>

namespace qh::rtmp {

BitrateMeter::BitrateMeter(std::function<double()> clock) : _clock(std::move(clock)) {}

void BitrateMeter::reset() {
  _total = 0;
  _last_ts.reset();
  _lead_track.reset();
  _marks.clear();
}

void BitrateMeter::add(int64_t size, int64_t ts_ms, bool keyframe, int track) {
  // A jump back of more than a second starts a new measurement; smaller disorder is tolerated.
  if (_last_ts && ts_ms + 1000 < *_last_ts) reset();
  if (keyframe) {
    if (!_lead_track) _lead_track = track;
    if (track == *_lead_track && (_marks.empty() || ts_ms > _marks.back().first)) {
      _marks.emplace_back(ts_ms, _total);
      if (_marks.size() > MAX_MARKS) _marks.pop_front();
    }
  }
  _total += size;
  _last_ts = _last_ts ? std::max(*_last_ts, ts_ms) : ts_ms;
  _last_at = _clock();
}

std::optional<int64_t> BitrateMeter::bps() const {
  if (_last_at != 0.0 && _clock() - _last_at > STALE_S) return 0;
  if (_marks.size() < 2) return std::nullopt;
  const auto [end_ts, end_bytes] = _marks.back();
  auto start = _marks[_marks.size() - 2];
  // Marks at 0, 2000, 4000 and 6000 ms give a start of 2000: exactly 4000 ms still fits the
  // window.
  for (size_t i = _marks.size() - 2; i-- > 0;) {
    if (end_ts - _marks[i].first > WINDOW_MS) break;
    start = _marks[i];
  }
  if (end_ts <= start.first) return std::nullopt;
  return (end_bytes - start.second) * 8 * 1000 / (end_ts - start.first);
}

}  // namespace qh::rtmp
