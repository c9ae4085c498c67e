#pragma once
// One media frame of the delay buffer, and the small helpers the buffer's
// queues share (ring_buffer.hpp brings the whole buffer).
#include "aio/types.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qh {

// One media frame in the delay buffer. The payload is shared, never copied: the
// queue, the history and the send path hold the same bytes.
struct Packet {
  SharedBytes data;            // the FLV / Enhanced RTMP tag body
  double timestamp = 0.0;      // arrival time (s, monotonic); 0 = stamp at enqueue
  std::string media_type;      // "video" or "audio"; written by the buffer
  std::optional<int64_t> pts;  // RTMP timestamp (ms); groups multitrack keyframes
  std::optional<int64_t> dts;  // not read by the buffer
  bool keyframe = false;
  std::optional<int64_t> epoch;          // cut number at enqueue, then at release
  std::optional<int64_t> orphan_splice;  // splice number that marked it an orphan

  size_t size() const { return data ? data->size() : 0; }
};

using PacketCallback = std::function<void(Packet)>;

namespace ring_buffer {

// The process-wide 1 ms timer period. Windows needs it for fine-grained waits.
// Linux has no process-wide period to request (so this stays false and nothing
// is given back at exit): its layer is per thread, each dispatch thread setting
// its own timer slack low as it starts (MediaSyncBuffer::FINE_WAKE_MARGIN_S).
bool timer_resolution_set();

// Whole milliseconds of a duration in seconds, truncated toward zero (NaN and
// out-of-range values clamp instead of being undefined behaviour).
int64_t whole_ms(double seconds);

}  // namespace ring_buffer

}  // namespace qh
