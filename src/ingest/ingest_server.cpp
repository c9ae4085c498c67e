// IngestServer: the listener, the registry of connections and the aggregate
// statistics.
#include "aio/errors.hpp"
#include "aio/log.hpp"
#include "aio/socket_options.hpp"
#include "ingest/rtmp_server.hpp"

#include <algorithm>

namespace qh {
namespace {

const log::Logger& logger() {
  static const log::Logger l = log::get("rtmp_server");
  return l;
}

}  // namespace

std::shared_ptr<IngestServer> IngestServer::create(const aio::Executor& ex, IngestConfig config,
                                                   IngestCallbacks callbacks, aio::Clock& clock) {
  return std::make_shared<IngestServer>(ex, std::move(config), std::move(callbacks), clock);
}

IngestServer::IngestServer(const aio::Executor& ex, IngestConfig config_, IngestCallbacks callbacks_,
                           aio::Clock& clock)
    : config(std::move(config_)), callbacks(std::move(callbacks_)), ex_(ex), clock_(clock) {}

uint16_t IngestServer::port() const { return _listener && _listener->is_open() ? _listener->port() : 0; }

IngestConnectionPtr IngestServer::find(const StreamId& id) const {
  for (const auto& c : _connections)
    if (c->stream_id == id) return c;
  return nullptr;
}

aio::Awaitable<void> IngestServer::start() {
  // Throws the listening socket's error (address in use, access refused).
  auto listener = std::make_shared<aio::Listener>(ex_, config.bind_host, config.bind_port);
  _listener = listener;
  accept_task_ = aio::Task::spawn(ex_, "rtmp-accept", accept_loop(listener));
  logger()->info("RTMP server started on rtmp://{}:{}/{}", config.bind_host, config.bind_port, config.stream_app);
  co_return;
}

aio::Awaitable<void> IngestServer::accept_loop(std::shared_ptr<aio::Listener> listener) {
  auto self = shared_from_this();
  for (;;) {
    std::shared_ptr<aio::Stream> stream;
    try {
      stream = co_await listener->accept();
    } catch (const aio::Cancelled&) {
      throw;
    } catch (const aio::StreamError& e) {
      if (!listener->is_open()) co_return;  // closed by stop()
      logger()->debug("Accept failed: {}", e.what());
      continue;
    } catch (const boost::system::system_error& e) {
      if (!listener->is_open()) co_return;
      logger()->debug("Accept failed: {}", e.what());
      continue;
    }
    aio::Task::spawn(ex_, "rtmp-connection", self->_handle_client(std::move(stream)));
  }
}

aio::Awaitable<void> IngestServer::_handle_client(std::shared_ptr<aio::Stream> stream) {
  auto self = shared_from_this();
  aio::_set_tcp_nodelay(stream.get());
  const StreamId id = "stream_" + std::to_string(++_stream_counter);

  IngestConnection::Hooks hooks;
  hooks.on_video = callbacks.on_video;
  hooks.on_audio = callbacks.on_audio;
  hooks.on_stream_key = callbacks.on_stream_key;
  hooks.on_metadata = callbacks.on_metadata;
  std::weak_ptr<IngestServer> weak = self;
  hooks.on_connect = [weak](IngestConnectionPtr conn) -> aio::Awaitable<void> {
    if (auto s = weak.lock()) co_await s->_on_client_connect(std::move(conn));
  };
  hooks.on_disconnect = [weak](IngestConnectionPtr conn) -> aio::Awaitable<void> {
    if (auto s = weak.lock()) co_await s->_on_client_disconnect(std::move(conn));
  };
  auto conn = std::make_shared<IngestConnection>(stream, std::move(hooks), id, clock_, limits);
  conn->handshake_timeout_s = handshake_timeout_s;
  conn->payload_timeout_s = payload_timeout_s;

  if (_connections.empty()) _conn_stats = rtmp::ConnectionStats{};
  _connections.push_back(conn);

  // Whatever ends the connection, its socket is closed: a failing disconnect
  // callback leaves the connection's own closing steps unfinished.
  std::exception_ptr failure;
  try {
    co_await conn->run();
  } catch (...) {
    failure = std::current_exception();
  }
  stream->close();
  if (failure) std::rethrow_exception(failure);
}

aio::Awaitable<void> IngestServer::_on_client_connect(IngestConnectionPtr conn) {
  _conn_stats.start_time = clock_.wall();
  _conn_stats.client_ip = conn->stats.client_ip;
  if (callbacks.on_connect) co_await callbacks.on_connect(conn->stream_id, conn);
}

aio::Awaitable<void> IngestServer::_on_client_disconnect(IngestConnectionPtr conn) {
  auto it = std::find(_connections.begin(), _connections.end(), conn);
  if (it != _connections.end()) _connections.erase(it);
  _accumulate_conn_stats(*conn);
  if (callbacks.on_disconnect) co_await callbacks.on_disconnect(conn->stream_id, conn);
}

void IngestServer::_accumulate_conn_stats(const IngestConnection& conn) {
  _conn_stats.packets_received += conn.stats.packets_received;
  _conn_stats.packets_sent += conn.stats.packets_sent;
  _conn_stats.bytes_received += conn.stats.bytes_received;
  _conn_stats.bytes_sent += conn.stats.bytes_sent;
}

rtmp::ConnectionStats IngestServer::stats() const {
  rtmp::ConnectionStats s;
  s.packets_received = _conn_stats.packets_received;
  s.packets_sent = _conn_stats.packets_sent;
  s.bytes_received = _conn_stats.bytes_received;
  s.bytes_sent = _conn_stats.bytes_sent;
  for (const auto& c : _connections) {
    s.packets_received += c->stats.packets_received;
    s.packets_sent += c->stats.packets_sent;
    s.bytes_received += c->stats.bytes_received;
    s.bytes_sent += c->stats.bytes_sent;
    s.video_frames += c->stats.video_frames;
    s.audio_frames += c->stats.audio_frames;
  }
  s.is_connected = is_connected();
  s.start_time = _conn_stats.start_time;
  s.client_ip = _conn_stats.client_ip;
  return s;
}

aio::Awaitable<void> IngestServer::stop() {
  if (_listener) {
    _listener->close();
    if (accept_task_) {
      try {
        co_await accept_task_.join();
      } catch (const aio::Cancelled&) {
        throw;
      } catch (...) {
      }
    }
  }
  const auto registered = _connections;
  for (const auto& conn : registered) {
    conn->stream->close();
    try {
      co_await conn->stream->wait_closed();
    } catch (const aio::Cancelled&) {
      throw;
    } catch (...) {
    }
  }
  _connections.clear();
  logger()->info("RTMP server stopped");
}

}  // namespace qh
