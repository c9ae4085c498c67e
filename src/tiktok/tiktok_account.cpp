// The TikTok account on the controller: the account read, the browser login's
// task, and the routes that link, re-read, forget and show the account.
#include "controller/server.hpp"

#include "aio/errors.hpp"
#include "aio/log.hpp"

#include <boost/asio/this_coro.hpp>

#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace qh {

// Keeps the linked TikTok account in step with the service and answers the routes around it. The
// login route opens a LoginFlow and spawns a task that waits for its token, stores it and reads
// the account. The refresh route does the same read on request, and the logout route ends the live
// and then forgets the account. They all meet in _tiktok_token, the AccountStatus and the flow
// held by _tiktok; an empty token means that no account is linked. A flow is closed before its
// token is stored, and a leftover one before the next opens.
aio::Awaitable<void> StreamController::_refresh_tiktok_account() { co_await _read_tiktok_account(); }

// Gives nullopt when there is no token, when the read succeeded and when a refusal dropped the
// link; a text means that the account is still linked but could not be read.
aio::Awaitable<std::optional<std::string>> StreamController::_read_tiktok_account() {
  if (_tiktok_token.empty()) co_return std::nullopt;
  tiktok::AccountStatus& status = _tiktok.account();
  tiktok::Account account;
  try {
    account = co_await _tiktok_client()->account();
  } catch (const tiktok::TikTokLiveError& e) {
    // Only this kind of failure unlinks: the token goes together with all that was read through
    // it, while title, category and audience stay. The error is set here because the caller gets
    // nullopt.
    if (e.needs_login()) {
      _tiktok_token.clear();
      _tiktok_username.clear();
      status.application_status.clear();
      status.can_go_live.reset();
      status.last_error = e.what();
      status.last_error_code = "not_eligible";
      _queue_settings_save();
    }
    server_log()->info("TikTok : lecture du compte impossible ({})", e.what());
    // A refusal that drops the link is an answer; any other failure kept the
    // account without reading it.
    if (e.needs_login()) co_return std::nullopt;
    co_return std::string(e.what());
  } catch (const aio::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    server_log()->info("TikTok : lecture du compte impossible ({})", aio::kind_name(e));
    co_return aio::kind_name(e);
  }
  // An answer without a name keeps the name already known. The two fields below are overwritten
  // even when the answer lacks them.
  if (!account.username.empty()) _tiktok_username = account.username;
  status.can_go_live = account.can_go_live;
  status.application_status = account.application_status;
  // An empty optional does not equal false, so this logs only when the service said no, not when
  // it said nothing.
  if (status.can_go_live == false) {
    server_log()->info("TikTok : ce compte n'est pas autorisé à passer en direct (demande : {})",
                       status.application_status.empty() ? "inconnue" : status.application_status);
  }
  _queue_settings_save();
  co_return std::nullopt;
}

// Built from memory alone, without a call to the service, so it shows what the last read or login
// left behind.
Json StreamController::_tiktok_status_payload() {
  const tiktok::AccountStatus& status = _tiktok.account();
  const aio::Task& login = _tiktok.login_task();
  Json payload = Json::object();
  payload["connected"] = !_tiktok_token.empty();
  payload["username"] = _tiktok_username;
  payload["title"] = _tiktok_title;
  payload["category_id"] = _tiktok_category_id;
  payload["category_name"] = _tiktok_category_name;
  payload["audience_type"] = _tiktok_audience_type;
  payload["live"] = _tiktok.session().has_value();
  // A finished task stays in its place until the next login, hence the test of done() as well.
  payload["login_pending"] = login && !login.done();
  payload["last_error"] = status.last_error;
  payload["last_error_code"] = status.last_error_code;
  // Three values: true, false, and null as long as the service has not said.
  payload["can_go_live"] = status.can_go_live ? Json(*status.can_go_live) : Json();
  payload["application_status"] = status.application_status;
  return payload;
}

aio::Awaitable<http::Response> StreamController::_api_tiktok_status(const http::Request& request) {
  (void)request;
  co_return http::Response::json(_tiktok_status_payload());
}

// While a login's task is running, a further request gets the same address back with "pending";
// otherwise a new flow is started and the answer carries "opened".
aio::Awaitable<http::Response> StreamController::_api_tiktok_login(const http::Request& request) {
  (void)request;
  const std::shared_ptr<tiktok::LoginFlow> pending = _tiktok.login();
  if (const aio::Task& task = _tiktok.login_task(); pending && task && !task.done()) {
    co_return http::Response::json({{"success", true}, {"login_url", pending->login_url}, {"pending", true}});
  }
  // A flow whose task ended without releasing it (cancelled before it ran)
  // is closed before a new one opens.
  if (auto stale = std::exchange(_tiktok.login(), nullptr)) co_await stale->close();
  auto ex = co_await asio::this_coro::executor;
  auto flow = std::make_shared<tiktok::LoginFlow>(
      ex, _tiktok.login_host(), _tiktok.api_base().value_or(tiktok::API_BASE(_services.tiktok_api_host)),
      tiktok::LOGIN_BASE(_services.tiktok_login_host), _https_client());
  std::string url;
  // The failure is kept for later because co_await is not allowed inside a catch handler, and the
  // flow has to be closed after either kind.
  std::exception_ptr failure;
  try {
    url = co_await flow->start();
  } catch (const aio::Cancelled&) {
    failure = std::current_exception();
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await flow->close();
    // Raised again only to sort it: a cancellation goes on up, anything else becomes the 500
    // answer below.
    try {
      std::rethrow_exception(failure);
    } catch (const aio::Cancelled&) {
      throw;
    } catch (const std::exception&) {
    }
    co_return http::Response::json({{"success", false}, {"error", aio::describe(failure)}}, 500);
  }
  // Stored before the task is spawned, since _await_tiktok_login compares its own flow with this
  // one when it releases it.
  _tiktok.login() = flow;
  _tiktok.account().last_error.clear();
  _tiktok.account().last_error_code.clear();
  _tiktok.login_task() = aio::Task::spawn(ex, "tiktok-login", _await_tiktok_login(flow));
  // The opener waits for the browser without holding the loop.
  const std::shared_ptr<platform::BrowserOpener> opener = _tiktok.opener();
  // Stays false without an opener or when opening fails. The login goes on all the same, as the
  // answer carries the address.
  bool opened = false;
  try {
    opened = opener && co_await opener->open(url);
  } catch (const aio::Cancelled&) {
    throw;
  } catch (const std::exception&) {
    opened = false;
  }
  co_return http::Response::json({{"success", true}, {"login_url", url}, {"opened", opened}});
}

aio::Awaitable<void> StreamController::_await_tiktok_login(std::shared_ptr<tiktok::LoginFlow> flow) {
  std::string token;
  std::exception_ptr failure;
  bool cancelled = false;
  try {
    token = co_await flow->wait_for_token();
  } catch (const aio::Cancelled&) {
    // Only noted here, so that the flow is still closed below; it is raised again after that.
    cancelled = true;
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) {
    tiktok::AccountStatus& status = _tiktok.account();
    status.last_error_code = "login_failed";
    try {
      std::rethrow_exception(failure);
    } catch (const tiktok::TikTokLiveError& e) {
      status.last_error = e.what();
      server_log()->warn("TikTok : connexion échouée ({})", status.last_error);
    } catch (const std::exception& e) {
      status.last_error = aio::kind_name(e);
      server_log()->warn("TikTok : connexion impossible ({})", status.last_error);
    }
  }
  // The release, in every case and before anything is stored.
  co_await flow->close();
  // Other code may run during the close above, so the place is cleared only if it still holds this
  // flow and not a newer one.
  if (_tiktok.login() == flow) _tiktok.login() = nullptr;
  if (cancelled) throw aio::Cancelled();
  if (failure) co_return;

  // The token must be in place before the read, which returns at once without one. The old error
  // is cleared first too, so that an error set by the read survives.
  _tiktok_token = std::move(token);
  _tiktok.account().last_error.clear();
  _tiktok.account().last_error_code.clear();
  co_await _refresh_tiktok_account();
  // Needed besides the saves inside the read: a read that fails but keeps the link queues none,
  // and the new token would stay unsaved.
  _queue_settings_save();
  server_log()->info("TikTok : compte connecté ({})", _tiktok_username.empty() ? "nom inconnu" : _tiktok_username);
}

aio::Awaitable<http::Response> StreamController::_api_tiktok_refresh(const http::Request& request) {
  (void)request;
  const std::optional<std::string> failure = co_await _read_tiktok_account();
  if (failure) {
    // The account stays linked; the user sees why it could not be read.
    _tiktok.account().last_error = *failure;
    _tiktok.account().last_error_code.clear();
  }
  Json answer = {{"success", !failure}};
  // Taken after the error was set, so the answer shows it. A refusal that unlinked the account
  // gives success true with connected false.
  const Json status = _tiktok_status_payload();
  for (const auto& [key, value] : status.items()) answer[key] = value;
  co_return http::Response::json(answer);
}

aio::Awaitable<http::Response> StreamController::_api_tiktok_logout(const http::Request& request) {
  (void)request;
  // The live goes first: ending one at the service takes a call that carries the token, which the
  // next line clears.
  co_await _end_tiktok_session("déconnexion du compte");
  _tiktok_token.clear();
  _tiktok_username.clear();
  tiktok::AccountStatus& status = _tiktok.account();
  status.application_status.clear();
  status.last_error.clear();
  status.last_error_code.clear();
  status.can_go_live.reset();
  // Awaited rather than queued, so that success is answered only after the save was tried and its
  // result checked.
  _fail_if_not_saved(co_await _save_settings());
  co_return http::Response::json({{"success", true}});
}

}  // namespace qh
