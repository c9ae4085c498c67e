// Reconnection, teardown and the graceful close.
#include "aio/cancel.hpp"
#include "aio/errors.hpp"
#include "aio/timeout.hpp"
#include "infra/pyfmt.hpp"
#include "relay/relay_forwarder.hpp"
#include "relay/relay_log.hpp"
#include "rtmp/chunk_writer.hpp"
#include "rtmp/command.hpp"

#include <algorithm>
#include <cmath>

namespace qh {

// Uses the monotonic clock, so changes of the wall clock do not move the window. Armed at 100 s,
// it lasts until 130 s.
void RelayForwarder::_arm_ghost_window() { _ghost_until = clock().monotonic() + GHOST_WINDOW_S; }

bool RelayForwarder::_retry_quickly() const { return network_unreachable_ || clock().monotonic() < _ghost_until; }

double RelayForwarder::next_retry_delay(double current) const {
  if (_retry_quickly()) return NETWORK_RETRY_DELAY;
  return std::min(current * 1.5, RECONNECT_MAX_DELAY);
}

// Waits for the task to end, so the caller may then release the streams it was reading. Called
// from the reader task itself it would wait for its own end, which is why the owner's callback
// must not wait for a teardown.
aio::Awaitable<void> RelayForwarder::_stop_reader_task() {
  if (!_reader_task || _reader_task.done()) co_return;
  aio::Task task = _reader_task;
  task.cancel();
  co_await task.wait();
  _reader_task = aio::Task();
}

aio::Awaitable<void> RelayForwarder::_end_reconnect() {
  // A reconnect() still waiting for its lock sees this and gives up.
  ++_reconnects_ended;
  if (!_reconnect_task || _reconnect_task.done()) co_return;
  aio::Task task = _reconnect_task;
  task.cancel();
  co_await task.wait();
  // Its caller resumes later: the relay is no longer reconnecting from now on.
  _is_reconnecting = false;
}

aio::Awaitable<bool> RelayForwarder::reconnect() {
  co_await _bind_executor();
  // Must be read before the lock is awaited; read afterwards, it would hide a disconnect() that
  // happened during the wait.
  const uint64_t ended = _reconnects_ended;
  auto reconnect_guard = co_await _reconnect_lock.acquire();
  if (ended != _reconnects_ended) {
    relay::logger()->debug("Reconnection to {} given up: the relay was disconnected", log_url());
    co_return false;
  }
  // An earlier holder of the lock may have restored the connection in the meantime, and that
  // counts as success for this caller too.
  if (_connected) {
    relay::logger()->debug("Already connected after acquiring lock");
    co_return true;
  }
  if (_is_reconnecting) {
    relay::logger()->debug("Reconnection already in progress, skipping");
    co_return false;
  }
  _is_reconnecting = true;
  _reconnect_attempts = 0;
  // Clears the flag on each way out, exceptions and cancellation included.
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{_is_reconnecting};

  // The attempts run as a task of the relay, so that disconnect() and
  // teardown() can end them.
  _reconnect_succeeded = false;
  aio::Task task = spawn("RTMPForwarder-reconnect", &RelayForwarder::_reconnect_cycle);
  _reconnect_task = task;
  std::exception_ptr cancelled;
  try {
    co_await task.wait();
  } catch (const aio::Cancelled&) {
    cancelled = std::current_exception();
  }
  if (cancelled) {
    // The caller was cancelled: its attempts end with it.
    task.cancel();
    // Waiting keeps _reconnect_lock held until the attempts have really stopped, so the next
    // reconnect() cannot overlap them.
    co_await task.wait();
    std::rethrow_exception(cancelled);
  }
  _reconnect_task = aio::Task();
  if (task.cancelled()) co_return false;  // ended by disconnect() or teardown()
  if (auto failure = task.exception()) std::rethrow_exception(failure);
  co_return _reconnect_succeeded;
}

aio::Awaitable<void> RelayForwarder::_reconnect_cycle() {
  // The reader stops before the transport is aborted; otherwise it would take the abort for a
  // network failure and report it.
  co_await _stop_reader_task();
  {
    // Under the write lock, a send that holds it finishes before writer disappears.
    auto write_guard = co_await _write_lock.acquire();
    _abort_transport();
    _connected = false;
    writer.reset();
    reader.reset();
  }

  while (_reconnect_attempts < MAX_RECONNECT_ATTEMPTS) {
    const int n = ++_reconnect_attempts;
    double pause = 0.0;
    if (n > 1) {
      // The first attempt starts at once. The pauses before attempts 2 to 5 are then 2, 4, 8 and
      // 16 s, or 2 s each in the quick case. The choice is made anew each time because a failed
      // connect() can change network_unreachable_.
      pause = _retry_quickly() ? NETWORK_RETRY_DELAY
                               : std::min(RECONNECT_BASE_DELAY * std::pow(2.0, n - 2), RECONNECT_MAX_DELAY);
    }
    relay::logger()->info("Reconnection attempt {}/{} to {} in {}s...", n, MAX_RECONNECT_ATTEMPTS, log_url(),
                          pyfmt::fmt_float1(pause));
    if (pause > 0) co_await clock().sleep(pause);
    if (co_await connect()) {
      relay::logger()->info("Reconnection successful after {} attempts", n);
      _reconnect_succeeded = true;
      co_return;
    }
    relay::logger()->warn("Reconnection attempt {} to {} failed: {}", n, log_url(),
                          _last_connection_error.value_or(""));
  }
  // The task ends normally here; reconnect() learns of the failure from _reconnect_succeeded,
  // still false.
  relay::logger()->error("Failed to reconnect to {} after {} attempts", log_url(), MAX_RECONNECT_ATTEMPTS);
}

// Closes at once, without telling the server. Reconnection ends first so that no attempt can open
// a new connection behind the steps that follow.
aio::Awaitable<void> RelayForwarder::teardown() {
  co_await _end_reconnect();
  co_await _stop_reader_task();
  // _stop_reader_task() returns early for a finished task and leaves its handle in place, so it is
  // cleared here.
  _reader_task = aio::Task();
  _abort_transport();
  _connected = false;
  stats_.is_connected = false;
  writer.reset();
  reader.reset();
}

// Ordinary errors are logged and swallowed, so a failed FCUnpublish does not keep deleteStream
// from being tried. The name is kept as a bare pointer across the suspension, so it must outlive
// the call, as string literals do.
aio::Awaitable<void> RelayForwarder::_send_close_command(const char* name, Bytes body) {
  try {
    // Continuation chunks when a long key pushes the body past the chunk size.
    writer->write(rtmp::frame_message(rtmp::CS_COMMAND, 0, rtmp::MSG_COMMAND_AMF0, 0, body, _chunk_size));
    co_await _drain();
    relay::logger()->debug("Sent {}", name);
  } catch (const aio::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    relay::logger()->debug("Error sending {}: {}", name, aio::describe(e));
  }
}

aio::Awaitable<void> RelayForwarder::_send_fcunpublish() {
  Bytes body;
  try {
    body = rtmp::key_command("FCUnpublish", 0, broadcast_key_);
  } catch (const std::exception& e) {
    relay::logger()->debug("Error sending FCUnpublish: {}", aio::describe(e));
    co_return;
  }
  co_await _send_close_command("FCUnpublish", std::move(body));
}

aio::Awaitable<void> RelayForwarder::_send_delete_stream() {
  co_await _send_close_command("deleteStream", rtmp::delete_stream_command(stream_id_));
}

// Holding the write lock keeps media from being written between the two commands. The wait for the
// lock and the final pause both count towards the limit set by disconnect().
aio::Awaitable<void> RelayForwarder::_graceful() {
  auto guard = co_await _write_lock.acquire();
  co_await _send_fcunpublish();
  co_await _send_delete_stream();
  co_await clock().sleep(0.1);
}

aio::Awaitable<void> RelayForwarder::disconnect() {
  co_await _end_reconnect();
  co_await _stop_reader_task();
  if (!writer || !_connected) {
    _connected = false;
    stats_.is_connected = false;
    // A connection already found lost may still be open, with media queued and
    // a flush task writing: the owner is done with it, so close it now.
    if (writer) {
      _abort_transport();
      writer.reset();
      reader.reset();
    }
    co_return;
  }
  _closing = true;
  // However this ends (a cancellation included), sends stop answering "closing".
  struct ClearClosing {
    bool& flag;
    ~ClearClosing() { flag = false; }
  } clear_closing{_closing};
  _connected = false;
  stats_.is_connected = false;
  // Media still queued is given up rather than sent ahead of the closing commands.
  _reset_outq();

  try {
    // A time-out or an error here does not end the function: the transport is closed below either
    // way. Only cancellation leaves early.
    co_await aio::with_timeout(_graceful(), GRACEFUL_DISCONNECT_TIMEOUT_S, clock());
  } catch (const aio::Cancelled&) {
    throw;
  } catch (const aio::TimeoutError&) {
    relay::logger()->info("{} ne répond plus : fermeture sans FCUnpublish", log_url());
  } catch (const std::exception& e) {
    relay::logger()->debug("Error during graceful disconnect: {}", aio::describe(e));
  }

  _connected = false;
  stats_.is_connected = false;
  // The local copy keeps the stream alive while the close is awaited. If it does not finish within
  // 1 s the transport is aborted, so the farewell and the close together are limited to about 3 s.
  if (auto w = writer) {
    if (!co_await aio::close_bounded(w, TRANSPORT_CLOSE_TIMEOUT_S, clock())) _abort_transport();
  }
  relay::logger()->info("Disconnected from {} (graceful)", log_url());
}

}  // namespace qh
