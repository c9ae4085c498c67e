// Media path: video and audio intake, live bypass, buffer dispatch, continuous
// timestamps, forwarding and loss accounting.
#include "controller/server.hpp"

namespace qh {

aio::Awaitable<void> StreamController::_recv_video(StreamId stream_id, MediaTagBody data, int64_t timestamp) {
  (void)stream_id, (void)data, (void)timestamp;
  co_return;
}

bool StreamController::_multistream_mode() const { return _multistream_enabled; }

bool StreamController::_is_twitch_direct() const { return !_use_custom_rtmp && !_multistream_mode(); }

aio::Awaitable<void> StreamController::_recv_audio(StreamId stream_id, MediaTagBody data, int64_t timestamp) {
  (void)stream_id, (void)data, (void)timestamp;
  co_return;
}

// Until the buffer dispatch lands, the permission reads the in-flight limiter
// and the frames a buffer releases go nowhere.
bool StreamController::_can_dispatch() { return _inflight_limit->has_capacity(); }

void StreamController::_send_video(const StreamId& stream_id, Packet frame) { (void)stream_id, (void)frame; }

void StreamController::_send_audio(const StreamId& stream_id, Packet frame) { (void)stream_id, (void)frame; }

}  // namespace qh
