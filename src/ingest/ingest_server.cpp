// IngestServer: the listener, the registry of connections and the aggregate
// statistics.
#include "aio/errors.hpp"
#include "aio/log.hpp"
#include "aio/socket_options.hpp"
#include "aio/timeout.hpp"
#include "ingest/rtmp_server.hpp"
#include "platform/free_memory.hpp"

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

IngestServer::IngestServer(const aio::Executor& ex, IngestConfig config_, IngestCallbacks callbacks_, aio::Clock& clock)
    : config(std::move(config_)),
      callbacks(std::move(callbacks_)),
      release_memory(platform::release_free_memory),
      ex_(ex),
      clock_(clock),
      _departures(ex) {}

uint16_t IngestServer::port() const { return _listener && _listener->is_open() ? _listener->port() : 0; }

IngestConnectionPtr IngestServer::find(const StreamId& id) const {
  auto it = _by_stream.find(id);
  return it == _by_stream.end() ? nullptr : it->second;
}

void IngestServer::listen() {
  if (_listener && _listener->is_open()) return;
  // Throws the listening socket's error (address in use, access refused).
  _listener = std::make_shared<aio::Listener>(ex_, config.bind_host, config.bind_port);
}

aio::Awaitable<void> IngestServer::start() {
  listen();
  accept_task_ = aio::Task::spawn(ex_, "rtmp-accept", accept_loop(_listener));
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
      logger()->debug("Accept failed: {}", aio::describe(e));
      continue;
    }
    aio::Task task = aio::Task::spawn(ex_, "rtmp-connection", self->_handle_client(stream));
    // A task that has ended already has taken itself out (see _handle_client).
    if (!task.done()) connection_tasks_.push_back({std::move(task), std::move(stream)});
  }
}

aio::Awaitable<void> IngestServer::_handle_client(std::shared_ptr<aio::Stream> stream) {
  auto self = shared_from_this();
  // However the connection ends, its entry (its task and its socket) leaves
  // the server's list with it: nothing of a closed connection stays held until
  // the next one arrives.
  struct Forget {
    IngestServer& server;
    const aio::Stream* stream;
    ~Forget() {
      std::erase_if(server.connection_tasks_, [this](const ConnectionTask& t) { return t.stream.get() == stream; });
    }
  } forget{*this, stream.get()};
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
  conn->set_time_limits(handshake_timeout_s, payload_timeout_s);

  if (_connections.empty()) _conn_stats = rtmp::ConnectionStats{};
  _connections.push_back(conn);
  _by_stream.insert_or_assign(id, conn);

  // Whatever ends the connection, its socket is closed: a failing disconnect
  // callback leaves the connection's own closing steps unfinished.
  std::exception_ptr failure;
  try {
    co_await conn->run();
  } catch (...) {
    failure = std::current_exception();
  }
  _release_memory_soon();
  if (!failure) co_return;
  // The closing steps did not finish; the socket still goes, in bounded time.
  if (aio::classify(failure) == aio::ErrorKind::cancelled) {
    stream->abort();
  } else {
    co_await aio::close_bounded(stream, IngestConnection::CLOSE_TIMEOUT_S, clock_);
  }
  std::rethrow_exception(failure);
}

aio::Awaitable<void> IngestServer::_on_client_connect(IngestConnectionPtr conn) {
  _conn_stats.start_time = clock_.wall();
  _conn_stats.client_ip = conn->stats().client_ip;
  if (callbacks.on_connect) co_await callbacks.on_connect(conn->stream_id(), conn);
}

aio::Awaitable<void> IngestServer::_on_client_disconnect(IngestConnectionPtr conn) {
  // The connection has ended: it leaves the registry now, so that nothing
  // that reads it (a takeover's walk, the counts, the status) sees it as a
  // live one while its departure waits.
  auto it = std::find(_connections.begin(), _connections.end(), conn);
  if (it != _connections.end()) _connections.erase(it);
  if (auto found = _by_stream.find(conn->stream_id()); found != _by_stream.end() && found->second == conn) {
    _by_stream.erase(found);
  }
  _accumulate_conn_stats(*conn);
  // A thousand connections closed at once are a thousand departures: each
  // waits for its turn, so that the loop's timers and other sockets (the
  // live stream, the API) are served between them.
  co_await _departures.take();
  if (callbacks.on_disconnect) co_await callbacks.on_disconnect(conn->stream_id(), conn);
}

void IngestServer::_accumulate_conn_stats(const IngestConnection& conn) {
  _conn_stats.packets_received += conn.stats().packets_received;
  _conn_stats.packets_sent += conn.stats().packets_sent;
  _conn_stats.bytes_received += conn.stats().bytes_received;
  _conn_stats.bytes_sent += conn.stats().bytes_sent;
}

void IngestServer::_release_memory_soon() {
  if (release_task_ && !release_task_.done()) return;
  if (!_listener || !_listener->is_open()) return;
  release_task_ = aio::Task::spawn(ex_, "rtmp-release-memory", _release_memory_later());
}

aio::Awaitable<void> IngestServer::_release_memory_later() {
  auto self = shared_from_this();
  co_await clock_.sleep(RELEASE_MEMORY_DELAY_S);
  if (release_memory) release_memory();
}

rtmp::ConnectionStats IngestServer::stats() const {
  rtmp::ConnectionStats s;
  s.packets_received = _conn_stats.packets_received;
  s.packets_sent = _conn_stats.packets_sent;
  s.bytes_received = _conn_stats.bytes_received;
  s.bytes_sent = _conn_stats.bytes_sent;
  for (const auto& c : _connections) {
    s.packets_received += c->stats().packets_received;
    s.packets_sent += c->stats().packets_sent;
    s.bytes_received += c->stats().bytes_received;
    s.bytes_sent += c->stats().bytes_sent;
    s.video_frames += c->stats().video_frames;
    s.audio_frames += c->stats().audio_frames;
  }
  s.is_connected = is_connected();
  s.start_time = _conn_stats.start_time;
  s.client_ip = _conn_stats.client_ip;
  return s;
}

namespace {

// Waits for the end of each task in turn, however it ends.
aio::Awaitable<void> wait_all(std::vector<aio::Task> tasks) {
  for (const auto& task : tasks) co_await task.wait();
}

}  // namespace

aio::Awaitable<bool> IngestServer::wait_within(const std::vector<ConnectionTask>& tasks, double limit) {
  std::vector<aio::Task> running;
  for (const auto& t : tasks)
    if (!t.task.done()) running.push_back(t.task);
  if (running.empty()) co_return true;
  try {
    co_await aio::with_timeout(wait_all(std::move(running)), limit, clock_);
  } catch (const aio::TimeoutError&) {
    co_return false;
  }
  co_return true;
}

aio::Awaitable<void> IngestServer::stop() {
  if (_listener) {
    _listener->close();
    accept_task_.cancel();
    co_await accept_task_.wait();
  }
  // The server owns every connection it accepted: each task is cancelled and
  // runs its closing steps, which close its socket with a bounded flush.
  std::vector<ConnectionTask> tasks = std::move(connection_tasks_);
  connection_tasks_.clear();
  for (const auto& t : tasks) t.task.cancel();
  if (!co_await wait_within(tasks, STOP_TIMEOUT_S)) {
    // What is left waits in a callback: its socket goes now, and it is
    // cancelled once more, which ends the closing steps where they stand.
    for (const auto& t : tasks) {
      if (t.task.done()) continue;
      t.stream->abort();
      t.task.cancel();
    }
    if (!co_await wait_within(tasks, IngestConnection::CLOSE_TIMEOUT_S)) {
      for (const auto& t : tasks)
        if (!t.task.done()) connection_tasks_.push_back(t);
      logger()->warn("{} connection task(s) still running after the stop", connection_tasks_.size());
    }
  }
  release_task_.cancel();
  co_await release_task_.wait();
  _connections.clear();
  _by_stream.clear();
  logger()->info("RTMP server stopped");
}

}  // namespace qh
