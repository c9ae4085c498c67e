// Publisher events: a publisher connecting, sending its key and metadata, and
// leaving.
#include "controller/server.hpp"

namespace qh {

aio::Awaitable<void> StreamController::_on_connected(StreamId stream_id, IngestConnectionPtr conn) {
  (void)stream_id, (void)conn;
  co_return;
}

aio::Awaitable<void> StreamController::_on_key_received(StreamId stream_id, std::string broadcast_key) {
  (void)stream_id, (void)broadcast_key;
  co_return;
}

aio::Awaitable<void> StreamController::_on_meta_received(StreamId stream_id, MediaTagBody data, int64_t timestamp) {
  (void)stream_id, (void)data, (void)timestamp;
  co_return;
}

aio::Awaitable<void> StreamController::_on_disconnected(StreamId stream_id, IngestConnectionPtr conn) {
  (void)stream_id, (void)conn;
  co_return;
}

}  // namespace qh
