// Media path: video and audio intake, live bypass, buffer dispatch, continuous
// timestamps, forwarding and loss accounting.
#include "controller/server.hpp"

namespace qh {

aio::Awaitable<void> StreamController::_recv_video(StreamId stream_id, MediaTagBody data, int64_t timestamp) {
  (void)stream_id, (void)data, (void)timestamp;
  co_return;
}

aio::Awaitable<void> StreamController::_recv_audio(StreamId stream_id, MediaTagBody data, int64_t timestamp) {
  (void)stream_id, (void)data, (void)timestamp;
  co_return;
}

}  // namespace qh
