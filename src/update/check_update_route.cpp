// The controller's GET /api/check_update: the manual update check of the UI.
#include "controller/server.hpp"
#include "update/updater.hpp"

namespace qh {

// The check runs as one task on the loop that every concurrent request
// shares; the loop goes on serving while the manifest is fetched. A
// "version" that is not text fails the request (the server's generic 500).
aio::Awaitable<http::Response> StreamController::_api_check_update(const http::Request&) {
  const aio::Executor ex = co_await asio::this_coro::executor;
  const std::string url = _manifest_url.empty() ? std::string(update::DEFAULT_MANIFEST_URL) : _manifest_url;
  update::SharedCheck::Check check = [client = _https_client(), url, version = _version]() {
    return update::check_for_update(client, url, version);
  };
  std::optional<update::UpdateInfo> info = co_await _update.manual_check().run(ex, check);
  if (!info) co_return http::Response::json(Json{{"update_available", false}});
  auto record = std::make_shared<const update::PendingUpdate>(update::offer_record(*info));
  set_pending_update(record);
  Json answer = Json::object();
  answer["update_available"] = true;
  for (const auto& [key, value] : record->items()) answer[key] = value;
  co_return http::Response::json(answer);
}

}  // namespace qh
