// Opening and ending the TikTok live: the live is opened once, at the head of
// a relay connection, and ended on every road that stops publishing to it.
// (Alone in this file: a test binary may stand its own versions of these two
// operations in.)
#include "controller/server.hpp"

#include "aio/errors.hpp"
#include "aio/log.hpp"
#include "infra/secrets.hpp"

#include <boost/asio/this_coro.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace qh {

aio::Awaitable<void> StreamController::_provision_tiktok_if_needed() {
  if (!_has_tiktok_target()) co_return;
  auto held = co_await _tiktok_lock().acquire();
  if (_tiktok.session()) co_return;
  tiktok::AccountStatus& status = _tiktok.account();
  if (_tiktok_token.empty()) {
    status.last_error = "not_connected";
    status.last_error_code = "not_connected";
    server_log()->warn("TikTok : aucun compte connecte - destination ignoree");
    co_return;
  }
  // An end that comes while the start is under way moves this on.
  const uint64_t generation = _tiktok.end_generation();
  const auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<tiktok::TikTokLiveClient> client;
  tiktok::TikTokSession live;
  try {
    client = _tiktok_client();
    live = co_await client->start(_tiktok_title, _tiktok_category_id, _tiktok_audience_type);
  } catch (const aio::Cancelled&) {
    throw;
  } catch (const tiktok::TikTokLiveError& e) {
    status.last_error = e.what();
    status.last_error_code = e.needs_login() ? "not_eligible" : "start_failed";
    if (e.needs_login()) {
      _tiktok_token.clear();
      _tiktok_username.clear();
      _queue_settings_save();
    } else {
      _tiktok.refresh_task() = aio::Task::spawn(ex, "tiktok-refresh", _refresh_tiktok_account());
    }
    server_log()->warn("TikTok : demarrage du live refuse ({}) - destination ignoree, les autres continuent",
                       status.last_error);
    co_return;
  } catch (const std::exception& e) {
    status.last_error = aio::kind_name(e);
    status.last_error_code = "start_failed";
    server_log()->warn("TikTok : demarrage du live impossible ({}) - destination ignoree", status.last_error);
    co_return;
  }
  status.last_error.clear();
  status.last_error_code.clear();
  server_log()->info("TikTok : live demarre sur {} (cle {})", redact_url(live.rtmp), mask_stream_key(live.key));
  if (_tiktok.end_generation() != generation) {
    // The broadcast ended (a departure, a stop, a logout) while the service
    // was opening this live: it goes off air at once and is never published to.
    co_await _send_tiktok_end(*client, live, _tiktok.last_end_reason());
    co_return;
  }
  _tiktok.session() = std::move(live);
  _destination_facts_changed();
}

aio::Awaitable<void> StreamController::_end_tiktok_session(std::string reason) {
  _tiktok.note_end(reason);
  if (!_tiktok.session()) co_return;
  // Taken before the first suspension: of two overlapping ends, one calls.
  const tiktok::TikTokSession live = std::move(*_tiktok.session());
  _tiktok.session().reset();
  _destination_facts_changed();
  if (_tiktok_token.empty()) co_return;
  std::shared_ptr<tiktok::TikTokLiveClient> client;
  try {
    client = _tiktok_client();
  } catch (const std::exception& e) {
    server_log()->warn("TikTok : fin de live impossible ({})", aio::kind_name(e));
    co_return;
  }
  co_await _send_tiktok_end(*client, live, std::move(reason));
}

aio::Awaitable<void> StreamController::_send_tiktok_end(const tiktok::TikTokLiveClient& client,
                                                        tiktok::TikTokSession live, std::string reason) {
  try {
    co_await client.end(live.id);
    server_log()->info("TikTok : live termine ({})", reason);
  } catch (const aio::Cancelled&) {
    throw;
  } catch (const tiktok::TikTokLiveError& e) {
    server_log()->warn("TikTok : fin de live refusee ({})", e.what());
  } catch (const std::exception& e) {
    server_log()->warn("TikTok : fin de live impossible ({})", aio::kind_name(e));
  }
}

}  // namespace qh
