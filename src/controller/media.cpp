// Media path: video and audio intake and the live bypass (buffer dispatch:
// dispatch.cpp; continuous timestamps: timeline.cpp; forwarding:
// forwarding.cpp; loss accounting: loss.cpp).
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

}  // namespace qh
